// Resident memory of a headless process after it logged in to the stand-in's
// full-capacity account (5,000 friends, 500 groups of 510 members), and the
// CPU time that login took. The stand-in runs in a forked child so only the
// client's memory is counted; the client's pauses go through a fake clock.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/proc_status.h"
#include "core/app_state.h"
#include "core/settings.h"
#include "standin/standin.h"
#include "wechat/login.h"
#include "wechat/tables.h"

using namespace mirvo;
using bench::status_kb;

namespace {

// Adds user and system time of all threads in this process: 1 s and 250,000 us give 1250 ms.
// RUSAGE_SELF leaves the child out, so the server's work is not counted.
double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

}  // namespace

int main() {
  int fds[2];
  if (pipe(fds) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    standin::Options o;
    o.scan_after_ms = 0;
    o.confirm_after_ms = 0;
    standin::Standin sa(o, standin::Scenario::full_capacity());
    std::string error;
    if (!sa.start(&error)) {
      std::fprintf(stderr, "stand-in: %s\n", error.c_str());
      _exit(1);
    }
    std::string ini = sa.settings_ini();
    if (write(fds[1], ini.data(), ini.size()) < 0) _exit(1);
    close(fds[1]);
    pause();
    _exit(0);
  }
  // End of file reaches the loop below only when both processes have closed their write ends.
  close(fds[1]);
  std::string ini;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) ini.append(buf, n);
  close(fds[0]);

  char dir[] = "/tmp/mirvo-wxmem-XXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0) return 1;
  std::string error;
  auto settings = parse_settings(ini, "standin", error);
  if (!settings) {
    std::fprintf(stderr, "%s\n", error.c_str());
    kill(child, SIGKILL);
    return 1;
  }
  app().settings = *settings;
  set_clock(std::make_shared<FakeClock>());
  // Taken before login, so the growth caused by loading the account can be told from what the
  // process used already.
  long rss_start = status_kb("VmRSS:");

  double cpu0 = cpu_ms();
  auto t0 = std::chrono::steady_clock::now();
  bool ok = wechat::start_qr_login();
  while (ok && wechat::watch_step() != wechat::WatchResult::kLoginStarted) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Sleeping costs almost no CPU, so this polling hardly touches the CPU figure but can add up to
  // 20 ms to the wall time.
  while (ok && app().login_stage.load() != 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  double cpu1 = cpu_ms();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  std::size_t members = 0;
  {
    // Keeps the group table from changing while the members are counted.
    wechat::TableLock lock;
    for (const auto& g : wechat::wx().groups) members += g.members.size();
  }
  long rss = status_kb("VmRSS:");
  // VmHWM is the highest resident size since the process started, so it also shows a peak that was
  // freed again before this point.
  long hwm = status_kb("VmHWM:");
  std::printf("loaded: %zu friends, %zu groups, %zu members\n", wechat::wx().friends.size(),
              wechat::wx().groups.size(), members);
  std::printf(
      "resident memory: %.1f MB after loading (goal <= 40 MB), peak %.1f MB while loading (goal "
      "<= 60 MB), %.1f MB at start\n",
      rss / 1024.0, hwm / 1024.0, rss_start / 1024.0);
  std::printf(
      "login CPU: %.0f ms (goal <= 1500 ms; requests, TLS, parsing and applying; pauses "
      "skipped), %.1f s wall\n",
      cpu1 - cpu0, wall);

  app().stop_threads(30000);
  kill(child, SIGTERM);
  // Collects the child's exit status, so it does not stay behind as a zombie.
  waitpid(child, nullptr, 0);
  return 0;
}
