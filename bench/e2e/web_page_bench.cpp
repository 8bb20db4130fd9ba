// What the login page costs an idle robot: the robot process (logged in
// against the in-process stand-ins, whose long polls are held as the real
// service holds them) is left alone for N seconds, then N seconds more with
// its page open in a headless Chromium. It prints the wake-ups of each of its
// threads (voluntary context switches, by thread name) in both spans; the
// goal is no more with the page than without it but the page server's own,
// two for each of the page's updates (one a second).
//   e2e_web_page_bench [--seconds N]   (default 60)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "tests/e2e/browser.h"
#include "tests/e2e/harness.h"

extern char** environ;

namespace {

using namespace mirvo;

// Voluntary context switches per thread name, summed over the threads.
std::map<std::string, long> wake_ups(pid_t pid) {
  std::map<std::string, long> out;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream status(task.path() / "status");
    std::string name;
    long switches = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) switches = std::atol(line.c_str() + 24);
    }
    out[name] += switches;
  }
  return out;
}

std::map<std::string, long> over(pid_t pid, int seconds) {
  std::map<std::string, long> before = wake_ups(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::map<std::string, long> after = wake_ups(pid);
  for (auto& [name, n] : after) n -= before[name];
  return after;
}

constexpr const char* kServerThread = "MHD-single";

long total(const std::map<std::string, long>& m) {
  long t = 0;
  for (const auto& [name, n] : m) t += n;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
  if (!e2e::Browser::available()) {
    std::printf("no chromium, chromedriver or zbarimg: nothing measured\n");
    return 0;
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("mirvo-web-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "browser");
  const std::string folder = dir.string() + "/";

  standin::Options o = e2e::RobotHarness::fast_options();
  o.synccheck_hold_ms = 25000;
  o.login_hold_ms = 25000;
  standin::Standin st(o);
  std::string err;
  if (!st.start(&err)) {
    std::fprintf(stderr, "stand-in: %s\n", err.c_str());
    return 1;
  }
  std::ofstream(folder + "settings.ini")
      << st.settings_ini() << "\n[files]\nprogram_dir = " << folder << "\n";
  const std::string address = "127.0.0.1:" + std::to_string(e2e::free_loopback_port());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("MIRVO_PASSWORD=" + o.password);
  const pid_t robot =
      e2e::spawn_program({MIRVO_ROBOT_EXE, "--headless", "--settings", "settings.ini", "--site",
                          o.site_name, "--account", o.account, "--reply-all", "--metrics", address},
                         env, folder, folder + "out", folder + "err");
  auto running = [&] {
    std::ifstream out(folder + "out");
    std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    return text.find("running;") != std::string::npos;
  };
  for (int i = 0; i < 600 && !running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!running()) {
    std::fprintf(stderr, "the robot did not log in\n");
    kill(robot, SIGKILL);
    return 1;
  }
  // Settled: the contacts loaded, the first polls held.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const std::map<std::string, long> alone = over(robot, seconds);
  {
    e2e::Browser browser;
    if (!browser.start(folder + "browser/", &err) || !browser.open("http://" + address + "/")) {
      std::fprintf(stderr, "browser: %s\n", err.c_str());
    } else {
      browser.wait_for("return document.getElementById('state').textContent === '运行中'", 10000);
      std::map<std::string, long> with_page = over(robot, seconds);
      std::printf("robot wake-ups in %d s, by thread: alone / with the page open\n", seconds);
      for (const auto& [name, n] : with_page) {
        const auto a = alone.find(name);
        std::printf("  %-16s %6ld / %6ld\n", name.c_str(), a == alone.end() ? 0 : a->second, n);
      }
      // The server's own thread (libmicrohttpd names it) wakes for each update.
      const long server = with_page[kServerThread];
      with_page.erase(kServerThread);
      std::map<std::string, long> others = alone;
      others.erase(kServerThread);
      std::printf(
          "robot wake-ups in %d s but the page server's: %ld alone, %ld with the page "
          "open (goal: no more)\n",
          seconds, total(others), total(with_page));
      std::printf(
          "the page server's wake-ups: %ld for %d updates, %.1f each (goal: 2, reading "
          "the request and sending the answer)\n",
          server, seconds, static_cast<double>(server) / seconds);
    }
  }
  kill(robot, SIGTERM);
  waitpid(robot, nullptr, 0);
  st.stop();
  std::filesystem::remove_all(dir);
  return 0;
}
