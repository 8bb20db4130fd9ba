// Soak of the headless robot against the in-process stand-ins on the real
// clock: steady traffic from many friends and groups, the platform link
// dropped every 30 s and the groups rebuilt every 90 s. At the end it prints
// the messages sent, relayed, answered and recorded (goal: all equal), the
// resident memory at the start and the end (goal: under 10 % growth), and
// the open file descriptors and threads at the start and the end (goal: equal).
//   e2e_soak_bench [--minutes N]   (default 10)
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "automation/chat_records.h"
#include "core/app_state.h"
#include "core/config_files.h"
#include "core/text_util.h"
#include "tests/e2e/harness.h"

namespace {

using namespace mirvo;
using SteadyClock = std::chrono::steady_clock;

struct ProcessFigures {
  long rss_kib = 0;
  int fds = 0;
  int threads = 0;
};

ProcessFigures process_figures() {
  ProcessFigures f;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) f.rss_kib = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) f.threads = std::atoi(line.c_str() + 8);
  }
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++f.fds;
  }
  return f;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 10;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--minutes") == 0) minutes = std::atof(argv[i + 1]);

  AppState& s = reset_app();
  char tmpl[] = "/tmp/mirvo-soak-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  std::filesystem::current_path(dir);
  s.settings.program_dir = dir.string();
  s.settings.download_dir = (dir / "downloads").string();
  apply_settings_to_process();

  standin::Options o = e2e::RobotHarness::fast_options();
  o.synccheck_hold_ms = 25000;
  o.record_limit = 200;  // the stand-in's own records must not pass for growth
  e2e::RobotHarness h(o, standin::Scenario::full_capacity(40, 8, 20));
  std::string err;
  if (!h.start(&err)) {
    std::fprintf(stderr, "stand-in: %s\n", err.c_str());
    return 1;
  }
  standin::Standin& st = h.standin();
  st.set_robot(standin::RobotScript{});  // echo at once, no limits
  cli::Options run;
  run.headless = true;
  run.reply_all = true;
  h.start_robot(run);
  if (!h.wait_running(60000)) {
    std::fprintf(stderr, "the robot did not start\n");
    return 1;
  }
  const standin::Scenario sc = st.scenario();
  std::vector<std::string> friends, groups, members;
  for (const standin::Person& p : sc.contacts)
    if (p.verify_flag < 8 && p.user_name.rfind("@", 0) == 0 && p.user_name.size() == 33)
      friends.push_back(p.user_name);
  for (const standin::Group& g : sc.groups) {
    groups.push_back(g.user_name);
    members.push_back(g.members.back().user_name);
  }

  std::set<std::string> texts;
  long sent = 0;
  auto send_one = [&](long n) {
    const std::string text = "soak#" + std::to_string(n) + "# é°© 運誠";
    if (n % 4 == 3) {
      std::size_t g = n % groups.size();
      st.inject_group_text(groups[g], members[g], text);
    } else {
      st.inject_text(friends[n % friends.size()], text);
    }
    texts.insert(text);
    ++sent;
  };
  // Warm-up, so the start figures hold the session's working set.
  for (int i = 0; i < 100; ++i) {
    send_one(sent);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const ProcessFigures start = process_figures();

  const auto begin = SteadyClock::now();
  const auto end = begin + std::chrono::milliseconds(static_cast<long>(minutes * 60000));
  auto next_drop = begin + std::chrono::seconds(30);
  auto next_rebuild = begin + std::chrono::seconds(90);
  int drops = 0, rebuilds = 0;
  while (SteadyClock::now() < end) {
    send_one(sent);
    if (SteadyClock::now() >= next_drop) {
      st.close_websockets(drops % 2 == 0);
      ++drops;
      next_drop += std::chrono::seconds(30);
    }
    if (SteadyClock::now() >= next_rebuild) {
      st.inject_status_notify();
      ++rebuilds;
      next_rebuild += std::chrono::seconds(90);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Let the last messages through before the figures are taken.
  // The soak text a relayed or answered content carries (a group's carries
  // its sender too), or empty.
  auto text_in = [&](const std::string& content) -> std::string {
    std::size_t at = content.find("soak#");
    if (at == std::string::npos) return {};
    std::size_t end = content.find('#', at + 5);
    if (end == std::string::npos) return {};
    std::string text = "soak#" + content.substr(at + 5, end - at - 5) + "# é°© 運誠";
    return texts.count(text) && content.find(text) != std::string::npos ? text : std::string();
  };
  auto relayed_all = [&] {
    std::set<std::string> seen;
    for (const standin::VisitorMessage& m : st.visitor_messages())
      if (std::string t = text_in(m.content); !t.empty()) seen.insert(t);
    return seen;
  };
  auto answered_all = [&] {
    std::set<std::string> seen;
    for (const standin::SentText& t : st.sent_texts())
      if (t.content.rfind("收到：", 0) == 0)
        if (std::string x = text_in(t.content); !x.empty()) seen.insert(x);
    return seen;
  };
  st.wait_for([&] { return answered_all().size() == texts.size(); }, 60000);
  const ProcessFigures finish = process_figures();
  const std::size_t relayed = relayed_all().size(), answered = answered_all().size();
  h.stop_robot();

  // Recorded: each text found in some chat-record file of the account.
  std::string records;
  if (auto values = st.session())
    for (const auto& e :
         std::filesystem::directory_iterator(dir / chat_record_folder(values->wxuin)))
      records += slurp(e.path());
  long recorded = 0;
  for (const std::string& t : texts) recorded += records.find(utf8_to_ansi(t)) != std::string::npos;
  h.shutdown();

  const double growth =
      start.rss_kib ? 100.0 * (finish.rss_kib - start.rss_kib) / start.rss_kib : 0;
  std::printf("soak: %.1f minutes, %d link drops, %d group rebuilds\n", minutes, drops, rebuilds);
  std::printf("messages sent %ld, relayed %zu, answered %zu, recorded %ld (goal: all equal)\n",
              sent, relayed, answered, recorded);
  std::printf("resident memory %ld KiB at start, %ld KiB at end, %+.1f %% (goal: under 10 %%)\n",
              start.rss_kib, finish.rss_kib, growth);
  std::printf(
      "file descriptors %d at start, %d at end; threads %d at start, %d at end (goal: equal)\n",
      start.fds, finish.fds, start.threads, finish.threads);
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
  const bool ok = sent == static_cast<long>(relayed) && sent == static_cast<long>(answered) &&
                  sent == recorded && growth < 10 && start.fds == finish.fds &&
                  start.threads == finish.threads;
  return ok ? 0 : 1;
}
