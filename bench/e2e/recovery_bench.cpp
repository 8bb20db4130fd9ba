// Crash recovery through the journal: 300 friends' texts are taken from
// WeChat while the platform refuses the link, so each stays unfinished in the
// journal; the robot is stopped, the platform comes back and a fresh process
// state starts the robot again in the same folder. Printed: the time from
// that start to the last replayed text relayed (goal at most 10 s for 300
// pending), how many were relayed, and the journal's size on the way.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.h"
#include "core/config_files.h"
#include "core/journal.h"
#include "tests/e2e/harness.h"

namespace {

using namespace mirvo;
using Steady = std::chrono::steady_clock;
constexpr int kPending = 300;
constexpr double kGoalMs = 10000;

// The process state of a fresh start in `dir`.
void fresh_start(const std::filesystem::path& dir) {
  AppState& s = reset_app();
  std::filesystem::current_path(dir);
  s.settings.program_dir = dir.string();
  s.settings.download_dir = (dir / "downloads").string();
  apply_settings_to_process();
}

void run_robot(e2e::RobotHarness& h) {
  cli::Options o;
  o.headless = true;
  o.reply_all = true;
  h.start_robot(o);
}

std::size_t relayed(const std::set<std::string>& texts, e2e::RobotHarness& h) {
  std::set<std::string> seen;
  for (const standin::VisitorMessage& m : h.standin().visitor_messages())
    if (texts.count(m.content)) seen.insert(m.content);
  return seen.size();
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/mirvo-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  fresh_start(dir);
  e2e::RobotHarness h;
  std::string err;
  if (!h.start(&err)) {
    std::fprintf(stderr, "stand-in: %s\n", err.c_str());
    return 1;
  }
  h.standin().set_robot(standin::RobotScript{});
  run_robot(h);
  if (!h.wait_running(120000)) {
    std::fprintf(stderr, "the robot did not come up\n");
    return 1;
  }
  const std::vector<std::string> friends = {h.user_name("张三"), h.user_name("Anna \"A\" O'Neil"),
                                            h.user_name("김민수🙂")};
  h.standin().add_fault({standin::Side::platform, standin::Fault::refuse, "", -1});
  h.standin().close_websockets();
  std::set<std::string> texts;
  for (int i = 0; i < kPending; ++i) {
    const std::string text = "pending " + std::to_string(i);
    texts.insert(text);
    h.standin().inject_text(friends[static_cast<std::size_t>(i) % friends.size()], text);
  }
  if (!h.wait_line("pending " + std::to_string(kPending - 1), 120000)) {
    std::fprintf(stderr, "the texts were not all taken\n");
    return 1;
  }
  // Every text taken: the kept frames and the rings are what a crash loses.
  h.stop_robot();
  const auto journal_bytes = std::filesystem::file_size(dir / "journal_0");
  h.standin().clear_faults();

  fresh_start(dir);
  e2e::RobotHarness::use_settings(h.standin().settings_ini());
  const auto t0 = Steady::now();
  run_robot(h);
  while (relayed(texts, h) < texts.size() && Steady::now() - t0 < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
  const std::size_t got = relayed(texts, h);
  std::printf("recovery: journal of %d pending texts: %ju bytes\n", kPending,
              static_cast<std::uintmax_t>(journal_bytes));
  std::ifstream log(dir / "log_0.txt");
  for (std::string line; std::getline(log, line);)
    if (line.rfind("replayed ", 0) == 0) std::printf("recovery: %s\n", line.c_str());
  std::printf(
      "recovery: start to the last of %d replayed texts relayed: %.0f ms (%zu relayed; "
      "goal <= %.0f ms, all relayed) %s\n",
      kPending, ms, got, kGoalMs, got == texts.size() && ms <= kGoalMs ? "met" : "MISSED");
  h.shutdown();
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
  return got == texts.size() ? 0 : 1;
}
