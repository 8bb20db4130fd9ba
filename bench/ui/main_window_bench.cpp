// The main window with the full-capacity account (5,000 friends, 500 groups
// of 510 members) logged in from the stand-in: the rebuild of both lists, the
// message-column refresh of all 5,500 rows, and the GUI's resident memory.
// The stand-in runs in a forked child so only the robot's memory is counted.
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "automation/floor_hooks.h"
#include "bench/ui/median.h"
#include "core/app_state.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "platform/sign_in.h"
#include "standin/standin.h"
#include "ui/main_window.h"
#include "ui/skin.h"
#include "ui/ui_state.h"
#include "wechat/login.h"
#include "wechat/tables.h"

using namespace mirvo;

namespace {

// Forks a child that serves the account, logs this process in to it, and measures the window once
// the contacts are loaded. The child's settings text comes first, since sign-in and login need to
// know where to connect. The fork also comes before QApplication and the login, because a forked
// child gets a copy of the calling thread only. After the measurements the window goes first, then
// the threads, and last the child they were talking to.
constexpr int kRuns = 9;

// Matches the key at the start of a line and lets strtol skip the blanks and stop at the unit:
// "VmRSS:   51200 kB" gives 51200. Without a matching line the result is -1.
long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0)
      return std::strtol(line.c_str() + std::string(key).size(), nullptr, 10);
  return -1;
}

// Starts the stand-in in a child; its settings text comes back through a pipe.
pid_t start_standin(std::string& ini) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    standin::Options o;
    o.scan_after_ms = 0;
    o.confirm_after_ms = 0;
    o.password = "secret";
    o.ws_ping_interval_ms = 60000;
    standin::Standin sa(o, standin::Scenario::full_capacity());
    std::string error;
    if (!sa.start(&error)) {
      std::fprintf(stderr, "stand-in: %s\n", error.c_str());
      // _exit skips the exit handlers and stdio buffers that the child copied from its parent.
      _exit(1);
    }
    const std::string text = sa.settings_ini();
    if (write(fds[1], text.data(), text.size()) < 0) _exit(1);
    close(fds[1]);
    // Keeps the server alive until a signal arrives; the SIGTERM at the end of main ends the child
    // here.
    pause();
    _exit(0);
  }
  // The parent has to drop its own write end, or the read loop below would never see end of file
  // and would hang. If the child fails before writing, ini stays empty and main gives up.
  close(fds[1]);
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) ini.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return child;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  std::string ini;
  const pid_t child = start_standin(ini);
  if (child < 0 || ini.empty()) return 1;
  char dir[] = "/tmp/mirvo-mainbench-XXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0) return 1;
  std::string error;
  std::optional<Settings> settings = parse_settings(ini, "standin", error);
  if (!settings) {
    std::fprintf(stderr, "%s\n", error.c_str());
    kill(child, SIGKILL);
    return 1;
  }
  settings->program_dir = dir;
  app().settings = *settings;

  QApplication qt(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ui::map_cjk_fonts();
  ui::ui_state().exit_process = [] {};

  install_automation_hooks();
  bool ok = platform_sign_in(u"mirvo", u"agent", u"secret").ok && wechat::start_qr_login();
  while (ok && wechat::watch_step() != wechat::WatchResult::kLoginStarted)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  while (ok && app().login_stage.load() != 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!ok) {
    std::fprintf(stderr, "login to the stand-in failed\n");
    kill(child, SIGKILL);
    return 1;
  }

  auto* w = new ui::MainWindow();
  w->show();
  w->start();
  w->tick_timer().stop();
  w->tick();
  QApplication::processEvents();
  wechat::WechatState& x = wechat::wx();
  std::printf("loaded: %zu friends, %zu groups\n", x.friends.size(), x.groups.size());

  // Rebuild of both lists, shown (what the tick does when ContactsChanged is 2).
  const double rebuild = bench::median_ms(kRuns, [&](int) {
    w->rebuild_lists();
    QApplication::processEvents();
  });
  // Message columns: every contact has a new message each run.
  const double refresh = bench::median_ms(kRuns, [&](int run) {
    {
      wechat::RecordsReadLock records;
      wechat::HistoryLock history;
      const std::u16string text = u"第" + utf8_to_wide(std::to_string(run)) + u"条消息 é°🙂";
      for (auto& f : x.friends) f.last_msg = text, f.last_time = u"12:00:00";
      for (auto& g : x.groups) g.last_msg = text, g.last_time = u"12:00:00";
    }
    w->refresh_messages();
    QApplication::processEvents();
  });
  for (int i = 0; i < 4; ++i) {
    w->tick();
    QApplication::processEvents();
  }
  const long rss = status_kb("VmRSS:");
  std::printf("list rebuild (5,000 friends + 500 groups): %.1f ms median of %d; goal <= 100 ms\n",
              rebuild, kRuns);
  std::printf("message-column refresh (5,500 rows): %.1f ms median of %d; goal <= 20 ms\n", refresh,
              kRuns);
  std::printf("resident memory with the main window: %.1f MB; goal <= 80 MB\n", rss / 1024.0);

  delete w;
  app().stop_threads(30000);
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return 0;
}
