// mirvo-robot: the desktop UI when a display is there (and the UI was built),
// the headless runner otherwise or with --headless.
#include <curl/curl.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/headless.h"
#include "app/journal_stream.h"
#include "app/options.h"
#include "app/records.h"
#include "app/status.h"
#include "core/app_state.h"
#include "core/config_files.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "core/threads.h"
#include "robot/metrics_server.h"
#include "wechat/session_store.h"
#ifdef MIRVO_GUI_MODULE
#include "ui/module/gui_module.h"
#endif

namespace {

#ifdef MIRVO_GUI_MODULE
bool display_available() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

// The desktop UI's entry from its module: beside the executable in the build
// tree, in the lib folder of an installed one. Null, with the reason in `why`,
// when it cannot be loaded.
mirvo::ui::GuiEntry load_gui(std::string& why) {
  const std::string exe_dir = mirvo::executable_dir();
  std::string path;
  for (const char* dir : {"", "../" MIRVO_MODULE_DIR "/"}) {
    path = exe_dir + dir + MIRVO_GUI_MODULE;
    if (access(path.c_str(), F_OK) == 0) break;
    path.clear();
  }
  if (path.empty()) {
    why = "the desktop UI (" MIRVO_GUI_MODULE ") is not installed";
    return nullptr;
  }
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  void* entry = module ? dlsym(module, mirvo::ui::kGuiEntryName) : nullptr;
  if (!entry) {
    why = std::string("the desktop UI cannot be loaded: ") + dlerror();
    return nullptr;
  }
  return reinterpret_cast<mirvo::ui::GuiEntry>(entry);
}
#endif

// Started by systemd as a notify service: its notices go to the manager, the
// keep-alives only when it watches the robot. Otherwise nothing is sent.
mirvo::cli::RunnerConfig service_config() {
  mirvo::cli::RunnerConfig config;
  if (!std::getenv("NOTIFY_SOCKET")) return config;
  std::uint64_t watchdog_usec = 0;
  const bool watchdog = sd_watchdog_enabled(0, &watchdog_usec) > 0;
  config.notify = [watchdog](const std::string& state) {
    if (state == "WATCHDOG=1" && !watchdog) return;
    sd_notify(0, state.c_str());
  };
  return config;
}

[[noreturn]] void end_process(int code) {
  if (code == mirvo::cli::kExitOk) mirvo::shutdown_and_exit();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mirvo;
  using namespace mirvo::cli;
  // Reading chat records needs neither a sign-in nor a display.
  if (argc > 1 && std::string(argv[1]) == "records")
    return run_records(std::vector<std::string>(argv + 2, argv + argc), std::cout, std::cerr,
                       isatty(STDOUT_FILENO) && !std::getenv("NO_COLOR"));
  if (argc > 1 && std::string(argv[1]) == "status")
    return run_status(std::vector<std::string>(argv + 2, argv + argc), std::cout, std::cerr);
  std::string error;
  std::optional<Options> options =
      parse_options(std::vector<std::string>(argv + 1, argv + argc), error);
  // Under systemd the journal takes each line's level from its prefix.
  const bool journal = is_journal_stream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
  const std::string error_tag = journal ? SD_ERR "mirvo-robot: " : "mirvo-robot: ";
  const std::string warning_tag = journal ? SD_WARNING "mirvo-robot: " : "mirvo-robot: ";
  if (!options) {
    std::cerr << error_tag << error << "\n" << (journal ? SD_ERR : "") << kTryHelp << "\n";
    return kExitBadInput;
  }
  if (options->help || options->version) {
    std::cout << (options->help ? usage_text() : version_text());
    return kExitOk;
  }
  echo_log_to_stderr(options->verbose, journal ? SD_DEBUG : "");
  const bool named = !options->settings_file.empty();
  std::optional<Settings> settings =
      load_settings_file(named ? options->settings_file : "settings.ini", named, error);
  if (!settings) {
    std::cerr << error_tag << error << "\n";
    return kExitBadInput;
  }
  if (options->keep_session) settings->session_keep = true;
  if (options->metrics) settings->metrics_listen = *options->metrics;
  app().settings = *settings;
  apply_settings_to_process();
  // Customers' messages matter more than the robot's figures: it runs on without them.
  if (std::string page_off; !robot::start_metrics_server(error, &page_off)) {
    std::cerr << warning_tag << error << "\n";
  } else if (!page_off.empty()) {
    std::cerr << warning_tag << page_off << "\n";
  }
  if (options->fresh_login) wechat::forget_stored_session();
  curl_global_init(CURL_GLOBAL_ALL);

  if (!options->headless) {
#ifdef MIRVO_GUI_MODULE
    std::string why = "no display";
    if (display_available()) {
      if (ui::GuiEntry run_gui = load_gui(why))
        return run_gui(argc, argv, options->site ? options->site->c_str() : nullptr,
                       options->account ? options->account->c_str() : nullptr);
    }
    std::cerr << "mirvo-robot: " << why << "; running headless\n";
#else
    std::cerr << "mirvo-robot: built without the desktop UI; running headless\n";
#endif
  }

  std::optional<std::string> password = read_password(*options, error);
  if (!password) {
    std::cerr << error_tag << error << "\n";
    return kExitBadInput;
  }

  // Stop signals are taken by one watcher thread; every other thread keeps
  // them blocked (they inherit this mask). SIGHUP (the terminal or the SSH
  // session closed) is a stop like the others, unless the robot was started
  // to outlive it (nohup).
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP})
    if (!ignored_at_start(sig)) sigaddset(&stop_signals, sig);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  static std::mutex out_mu;
  auto to_stderr = [](std::string tag) {
    return [tag](const std::string& line) {
      std::lock_guard g(out_mu);
      std::fprintf(stderr, "%s%s\n", tag.c_str(), line.c_str());
      std::fflush(stderr);
    };
  };
  Output output{[](const std::string& line) {
                  std::lock_guard g(out_mu);
                  std::fwrite(line.data(), 1, line.size(), stdout);
                  std::fputc('\n', stdout);
                  std::fflush(stdout);
                },
                to_stderr(warning_tag), to_stderr(error_tag)};
  // Never destroyed: the process ends while workers may still run.
  auto* runner =
      new HeadlessRunner(std::move(*options), std::move(*password), output, service_config());
  std::thread([runner, stop_signals] {
    pthread_setname_np(pthread_self(), "signals");
    int sig = 0;
    sigwait(&stop_signals, &sig);
    runner->request_stop();
    // A second one during the exit path ends the process at once, with what
    // is on disk by then.
    sigwait(&stop_signals, &sig);
    std::_Exit(128 + sig);
  }).detach();
  end_process(runner->run());
}
