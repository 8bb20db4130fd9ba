// Soak of the headless robot against the in-process stand-ins on the real
// clock: steady traffic from many friends and groups (at a rate the link's
// pacing can answer, drops included), the platform link dropped every 30 s
// and the groups rebuilt every 90 s. The robot runs in a forked process of
// its own, so its figures are not the stand-in's. At the end it prints the
// messages sent, relayed, answered and recorded (goal: all equal), the
// robot's resident memory at the start and the end (goal: under 10 % growth),
// and its open file descriptors (idle kept connections closed first) and
// threads at the start and the end (goal: equal). The robot's heap (in use,
// free, arenas, mapped) at the start and the end tells growth in use from
// memory freed but kept.
// With --kill-every M (the default of e2e_crash_soak_bench) the robot is the
// robot program instead, killed by SIGKILL every M minutes and started again
// (see crash_soak).
//   e2e_soak_bench [--minutes N] [--kill-every M]   (default 10, 0: no kills)
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "automation/chat_records.h"
#include "core/app_state.h"
#include "core/config_files.h"
#include "core/text_util.h"
#include "net/connections.h"
#include "tests/e2e/harness.h"
#include "wechat/tables.h"

extern char** environ;

namespace {

using namespace mirvo;
using SteadyClock = std::chrono::steady_clock;

#ifndef MIRVO_SOAK_KILL_EVERY
#define MIRVO_SOAK_KILL_EVERY 0
#endif
constexpr double kKillEveryMinutes = MIRVO_SOAK_KILL_EVERY;

struct ProcessFigures {
  long rss_kib = 0;
  int fds = 0;
  int threads = 0;
  std::multiset<std::string> fd_kinds;  // what each descriptor is ("socket", a path …)
};

ProcessFigures process_figures(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  ProcessFigures f;
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) f.rss_kib = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) f.threads = std::atoi(line.c_str() + 8);
  }
  for (const auto& e : std::filesystem::directory_iterator(proc / "fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    f.fd_kinds.insert(target.substr(0, target.find(':')));
    ++f.fds;
  }
  return f;
}

// The history rings: the robot's one store that grows with the traffic, each
// up to kHistorySize entries before it is written out and released. With them
// the robot's heap, in KiB.
struct RobotFigures {
  long entries = 0;
  long bytes = 0;  // the entries' texts and the rings' room
  long heap_in_use = 0, heap_free = 0, heap_arena = 0, heap_mapped = 0;
};

RobotFigures robot_figures() {
  RobotFigures r;
  const struct mallinfo2 mi = mallinfo2();
  r.heap_in_use = static_cast<long>(mi.uordblks / 1024);
  r.heap_free = static_cast<long>(mi.fordblks / 1024);
  r.heap_arena = static_cast<long>(mi.arena / 1024);
  r.heap_mapped = static_cast<long>(mi.hblkhd / 1024);
  wechat::RecordsReadLock records;
  wechat::HistoryLock history;
  auto add = [&](const wechat::ContactCommon& c) {
    r.entries += c.history_count;
    r.bytes += static_cast<long>(c.history.capacity() * sizeof(wechat::HistoryEntry));
    for (const wechat::HistoryEntry& e : c.history)
      for (const std::u16string* t : {&e.text, &e.time, &e.sender})
        if (t->capacity() > std::u16string().capacity())
          r.bytes += static_cast<long>((t->capacity() + 1) * sizeof(char16_t));
  };
  for (const auto& f : wechat::wx().friends) add(f);
  for (const auto& g : wechat::wx().groups) add(g);
  return r;
}

// The robot's ring and heap figures, asked over its pipes; with
// `close_idle` it first closes its idle kept connections, so the descriptors
// counted next are the ones it needs (how many connections it keeps depends on
// which requests last ran side by side).
RobotFigures ask_robot_figures(int to_robot, int from_robot, bool close_idle = false) {
  RobotFigures r;
  const char ask = close_idle ? 'c' : 'h';
  if (::write(to_robot, &ask, 1) != 1 ||
      ::read(from_robot, &r, sizeof r) != static_cast<ssize_t>(sizeof r))
    std::fprintf(stderr, "the robot did not tell its figures\n");
  return r;
}

// The robot's own process: it takes the stand-in's settings (a text ended by a
// zero byte) from `in`, writes 'r' to `out` once running ('f' when it did not
// start), answers each 'h' from `in` with its ring and heap figures ('c': the
// same after closing its idle kept connections), and stops at any other byte
// from `in`.
int robot_process(int in, int out, const standin::Options& o) {
  std::string ini;
  char c = 0;
  while (::read(in, &c, 1) == 1 && c != '\0') ini += c;
  std::string err;
  if (!e2e::RobotHarness::use_settings(ini, &err)) {
    std::fprintf(stderr, "robot settings: %s\n", err.c_str());
    return 1;
  }
  // Output lines are watched for the running line only, not kept: a record of
  // every event would grow with the traffic and pass for the robot's growth.
  std::mutex mu;
  std::condition_variable cv;
  bool running = false, ended = false;
  cli::Output output{[&](const std::string& line) {
                       if (line.find(e2e::RobotHarness::kRunningLine) == std::string::npos) return;
                       std::lock_guard g(mu);
                       running = true;
                       cv.notify_all();
                     },
                     [](const std::string&) {}};
  cli::Options run;
  run.headless = true;
  run.reply_all = true;
  run.site = o.site_name;
  run.account = o.account;
  cli::HeadlessRunner runner(run, o.password, output);
  int code = -1;
  std::thread robot([&] {
    code = runner.run();
    std::lock_guard g(mu);
    ended = true;
    cv.notify_all();
  });
  {
    std::unique_lock g(mu);
    cv.wait_for(g, std::chrono::seconds(60), [&] { return running || ended; });
  }
  const char up = running ? 'r' : 'f';
  if (::write(out, &up, 1) == 1 && up == 'r') {
    while (::read(in, &c, 1) == 1 && (c == 'h' || c == 'c')) {
      if (c == 'c') net_detail::close_idle_connections();
      const RobotFigures r = robot_figures();
      if (::write(out, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) break;
    }
  }
  runner.request_stop();
  robot.join();
  return code == cli::kExitOk ? 0 : 1;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The soak's folder, the process's working directory and program folder.
std::filesystem::path soak_folder() {
  AppState& s = reset_app();
  char tmpl[] = "/tmp/mirvo-soak-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  std::filesystem::current_path(dir);
  s.settings.program_dir = dir.string();
  s.settings.download_dir = (dir / "downloads").string();
  apply_settings_to_process();
  return dir;
}

standin::Options soak_options() {
  standin::Options o = e2e::RobotHarness::fast_options();
  o.synccheck_hold_ms = 25000;
  return o;
}

// The soak's texts, sent by the stand-in's friends and group members in
// turn, and what the stand-in saw of them.
struct Traffic {
  Traffic(standin::Standin& standin, const standin::Scenario& sc) : st(standin) {
    for (const standin::Person& p : sc.contacts)
      if (p.verify_flag < 8 && p.user_name.rfind("@", 0) == 0 && p.user_name.size() == 33)
        friends.push_back(p.user_name);
    for (const standin::Group& g : sc.groups) {
      groups.push_back(g.user_name);
      members.push_back(g.members.back().user_name);
    }
  }
  static std::string text(long n) { return "soak#" + std::to_string(n) + "# é°© 運誠"; }
  static bool from_group(long n) { return n % 4 == 3; }
  void send_one() {
    const long n = sent;
    if (from_group(n)) {
      std::size_t g = static_cast<std::size_t>(n) % groups.size();
      st.inject_group_text(groups[g], members[g], text(n));
    } else {
      st.inject_text(friends[static_cast<std::size_t>(n) % friends.size()], text(n));
    }
    texts.insert(text(n));
    sent_at.push_back(SteadyClock::now());
    ++sent;
  }
  // The soak text a relayed or answered content carries (a group's carries
  // its sender too), or empty.
  std::string text_in(const std::string& content) const {
    std::size_t at = content.find("soak#");
    if (at == std::string::npos) return {};
    std::size_t end = content.find('#', at + 5);
    if (end == std::string::npos) return {};
    std::string t = "soak#" + content.substr(at + 5, end - at - 5) + "# é°© 運誠";
    return texts.count(t) && content.find(t) != std::string::npos ? t : std::string();
  }
  // How often each text was relayed to the platform, and its answer sent into WeChat.
  std::map<std::string, int> relays() const {
    std::map<std::string, int> seen;
    for (const standin::VisitorMessage& m : st.visitor_messages())
      if (std::string t = text_in(m.content); !t.empty()) ++seen[t];
    return seen;
  }
  std::map<std::string, int> answers() const {
    std::map<std::string, int> seen;
    for (const standin::SentText& t : st.sent_texts())
      if (t.content.rfind("收到：", 0) == 0)
        if (std::string x = text_in(t.content); !x.empty()) ++seen[x];
    return seen;
  }
  bool all_answered() const { return answers().size() == texts.size(); }
  // Every chat-record file of the account, one after the other.
  std::string records(const std::filesystem::path& dir) const {
    std::string all;
    if (auto values = st.session())
      for (const auto& e :
           std::filesystem::directory_iterator(dir / chat_record_folder(values->wxuin)))
        all += slurp(e.path());
    return all;
  }

  standin::Standin& st;
  std::vector<std::string> friends, groups, members;
  std::set<std::string> texts;
  std::vector<SteadyClock::time_point> sent_at;
  long sent = 0;
};

int extra(const std::map<std::string, int>& counts) {
  int n = 0;
  for (const auto& [text, times] : counts) n += times - 1;
  return n;
}

// The crash soak: the robot program as a service runs it (its session kept),
// killed by SIGKILL every `kill_every` minutes and started again at once, as
// a service manager's restart would, besides the link drops every 30 s and
// the group rebuilds every 90 s. The stand-in takes and counts repeats
// instead of dropping them. Printed: the messages sent, relayed, answered and
// recorded once (goal: all equal), the repeats, and the journal's size
// sampled every 10 s (goal: bounded and flat).
int crash_soak(double minutes, double kill_every) {
  const std::filesystem::path dir = soak_folder();
  standin::Options o = soak_options();
  o.drop_repeats = false;
  e2e::RobotHarness h(o, standin::Scenario::full_capacity(40, 8, 20));
  std::string err;
  if (!h.start(&err)) {
    std::fprintf(stderr, "stand-in: %s\n", err.c_str());
    return 1;
  }
  standin::Standin& st = h.standin();
  st.set_robot(standin::RobotScript{});  // echo at once, no limits
  replace_file((dir / "settings.ini").string(),
               st.settings_ini() + "\n[files]\nprogram_dir = " + dir.string() + "\n");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (v.rfind("NOTIFY_SOCKET=", 0) != 0 && v.rfind("WATCHDOG_", 0) != 0 &&
        v.rfind("MIRVO_", 0) != 0)
      env.emplace_back(v);
  }
  env.push_back("MIRVO_PASSWORD=" + o.password);
  int runs = 0;
  pid_t pid = -1;
  auto start = [&] {
    const std::string name = (dir / ("robot-" + std::to_string(runs++))).string();
    pid = e2e::spawn_program({MIRVO_ROBOT_EXE, "--headless", "--settings", "settings.ini", "--site",
                              o.site_name, "--account", o.account, "--reply-all", "--keep-session"},
                             env, dir.string(), name + ".out", name + ".err");
    return pid > 0;
  };
  if (!start()) return 1;
  Traffic traffic(st, h.standin().scenario());

  constexpr auto kSendEvery = std::chrono::milliseconds(200);
  const auto begin = SteadyClock::now();
  const auto end = begin + std::chrono::milliseconds(static_cast<long>(minutes * 60000));
  const auto kill_step = std::chrono::milliseconds(static_cast<long>(kill_every * 60000));
  auto next_drop = begin + std::chrono::seconds(30);
  auto next_rebuild = begin + std::chrono::seconds(90);
  auto next_kill = begin + kill_step;
  auto next_sample = begin;
  int drops = 0, kills = 0;
  std::vector<std::uintmax_t> samples;  // journal_0's bytes every 10 s
  auto seconds = [&] {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - begin).count());
  };
  while (SteadyClock::now() < end) {
    traffic.send_one();
    const auto now = SteadyClock::now();
    if (now >= next_drop) {
      st.close_websockets(drops % 2 == 0);
      ++drops;
      next_drop += std::chrono::seconds(30);
    }
    if (now >= next_rebuild) {
      st.inject_status_notify();
      next_rebuild += std::chrono::seconds(90);
    }
    if (now >= next_sample) {
      std::error_code ec;
      const std::uintmax_t bytes = std::filesystem::file_size(dir / "journal_0", ec);
      samples.push_back(ec ? 0 : bytes);
      if (samples.size() % 9 == 0) {
        std::printf("at %3lld s: journal_0 %ju bytes, %ld sent, %d kills\n", seconds(),
                    samples.back(), traffic.sent, kills);
        std::fflush(stdout);
      }
      next_sample += std::chrono::seconds(10);
    }
    if (now >= next_kill) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ++kills;
      if (!start()) return 1;
      next_kill += kill_step;
    }
    std::this_thread::sleep_for(kSendEvery);
  }
  const auto wait_from = SteadyClock::now();
  st.wait_for([&] { return traffic.all_answered(); }, 180000);
  const double waited = std::chrono::duration<double>(SteadyClock::now() - wait_from).count();
  int status = 0;
  const bool stopped = ::kill(pid, SIGTERM) == 0 && ::waitpid(pid, &status, 0) == pid &&
                       WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!stopped) std::fprintf(stderr, "the robot did not stop cleanly\n");

  const std::map<std::string, int> relays = traffic.relays(), answers = traffic.answers();
  const std::string records = traffic.records(dir);
  long recorded_once = 0, recorded_more = 0;
  for (const std::string& t : traffic.texts) {
    const std::string entry = ")\r\n" + utf8_to_ansi(t) + "#]#";
    std::size_t times = 0;
    for (std::size_t at = records.find(entry); at != std::string::npos;
         at = records.find(entry, at + 1))
      ++times;
    recorded_once += times == 1;
    recorded_more += times > 1;
  }
  for (long n = 0; n < traffic.sent; ++n)
    if (!relays.count(Traffic::text(n)))
      std::printf("not relayed: #%ld from a %s\n", n, Traffic::from_group(n) ? "group" : "friend");
  std::uintmax_t first_half = 0, second_half = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::uintmax_t& half = i < samples.size() / 2 ? first_half : second_half;
    half = std::max(half, samples[i]);
  }
  const std::uintmax_t largest = std::max(first_half, second_half);
  h.shutdown();

  const long relayed = static_cast<long>(relays.size()),
             answered = static_cast<long>(answers.size());
  std::printf(
      "crash soak: %.1f minutes, %d SIGKILLs and restarts (every %.1f minutes), %d link drops\n",
      minutes, kills, kill_every, drops);
  std::printf(
      "messages sent %ld, relayed %ld, answered %ld, recorded once %ld (goal: all equal); "
      "recorded more than once %ld\n",
      traffic.sent, relayed, answered, recorded_once, recorded_more);
  std::printf(
      "repeats: %d relays of texts relayed before (%zu frames taken twice byte for byte), %d "
      "answers sent again; the last answers came %.1f s after the traffic ended\n",
      extra(relays), st.platform_repeats(), extra(answers), waited);
  std::printf(
      "journal_0: %zu samples, largest %ju bytes, largest in the first half %ju, in the second "
      "%ju (goal: bounded, under 4 MiB all through, and flat, the second half no larger than "
      "twice the first)\n",
      samples.size(), largest, first_half, second_half);
  std::filesystem::current_path("/");
  const bool ok = stopped && traffic.sent == relayed && traffic.sent == answered &&
                  traffic.sent == recorded_once && largest < (4u << 20) &&
                  second_half <= 2 * first_half;
  if (ok)
    std::filesystem::remove_all(dir);
  else
    std::printf("folder kept: %s\n", dir.c_str());
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 10, kill_every = kKillEveryMinutes;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--minutes") == 0) minutes = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--kill-every") == 0) kill_every = std::atof(argv[i + 1]);
  }
  if (kill_every > 0) return crash_soak(minutes, kill_every);

  const std::filesystem::path dir = soak_folder();
  const standin::Options o = soak_options();
  const standin::Scenario sc = standin::Scenario::full_capacity(40, 8, 20);
  // The robot runs in a process of its own, forked before any thread starts,
  // so the figures are the robot's alone: the stand-in keeps every message and
  // answer it saw, for the counts.
  int to_robot[2], from_robot[2];
  if (::pipe(to_robot) != 0 || ::pipe(from_robot) != 0) return 1;
  const pid_t robot_pid = ::fork();
  if (robot_pid < 0) return 1;
  if (robot_pid == 0) std::_Exit(robot_process(to_robot[0], from_robot[1], o));

  e2e::RobotHarness h(o, sc);
  std::string err;
  if (!h.start(&err)) {
    std::fprintf(stderr, "stand-in: %s\n", err.c_str());
    ::kill(robot_pid, SIGKILL);
    return 1;
  }
  standin::Standin& st = h.standin();
  st.set_robot(standin::RobotScript{});  // echo at once, no limits
  const std::string ini = st.settings_ini();
  char up = 0;
  if (::write(to_robot[1], ini.c_str(), ini.size() + 1) != static_cast<ssize_t>(ini.size() + 1) ||
      ::read(from_robot[0], &up, 1) != 1 || up != 'r') {
    std::fprintf(stderr, "the robot did not start\n");
    ::kill(robot_pid, SIGKILL);
    return 1;
  }
  Traffic traffic(st, sc);
  const std::set<std::string>& texts = traffic.texts;
  auto relayed_all = [&] {
    std::set<std::string> seen;
    for (const auto& [text, times] : traffic.relays()) seen.insert(text);
    return seen;
  };
  // Warm-up, so the start figures hold the session's working set: traffic, a
  // group rebuild and a link drop with its reconnect 6 s later. The figures
  // wait for the warm-up's last answer, as the end's do for the soak's: a
  // webwxsendmsg still on its way holds connections that are not kept.
  for (int i = 0; i < 100; ++i) {
    traffic.send_one();
    if (i == 20) st.inject_status_notify();
    if (i == 40) st.close_websockets(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  st.wait_for([&] { return traffic.all_answered(); }, 120000);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const RobotFigures robot_start = ask_robot_figures(to_robot[1], from_robot[0], true);
  const ProcessFigures start = process_figures(robot_pid);

  // The link reads one frame per 100 ms, so it answers at most 10 a second,
  // and none in the 6 s of each drop every 30 s: 8 a second on average.
  // Traffic at 5 a second leaves room for the answers kept through a drop to
  // catch up well before the next one.
  constexpr auto kSendEvery = std::chrono::milliseconds(200);
  const auto begin = SteadyClock::now();
  const auto end = begin + std::chrono::milliseconds(static_cast<long>(minutes * 60000));
  auto next_drop = begin + std::chrono::seconds(30);
  auto next_rebuild = begin + std::chrono::seconds(90);
  int drops = 0, rebuilds = 0;
  std::vector<SteadyClock::time_point> drop_at, rebuild_at;
  while (SteadyClock::now() < end) {
    traffic.send_one();
    if (SteadyClock::now() >= next_drop) {
      st.close_websockets(drops % 2 == 0);
      drop_at.push_back(SteadyClock::now());
      ++drops;
      next_drop += std::chrono::seconds(30);
    }
    if (SteadyClock::now() >= next_rebuild) {
      // The growth's course: a step that stays is a pool filled once, a climb
      // is a store without a bound.
      const RobotFigures now = ask_robot_figures(to_robot[1], from_robot[0]);
      std::printf(
          "at %3lld s: resident %ld KiB, heap in use %ld KiB (rings %ld KiB), free %ld KiB\n",
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - begin).count()),
          process_figures(robot_pid).rss_kib, now.heap_in_use, now.bytes / 1024, now.heap_free);
      std::fflush(stdout);
      st.inject_status_notify();
      rebuild_at.push_back(SteadyClock::now());
      ++rebuilds;
      next_rebuild += std::chrono::seconds(90);
    }
    std::this_thread::sleep_for(kSendEvery);
  }
  // Let the last answers through before the figures are taken.
  const auto wait_from = SteadyClock::now();
  st.wait_for([&] { return traffic.all_answered(); }, 120000);
  const double waited = std::chrono::duration<double>(SteadyClock::now() - wait_from).count();
  // Each answer the platform sent, to tell an answer lost on the way from one
  // never sent.
  std::set<std::string> platform_answered;
  for (const std::string& frame : st.frames_sent())
    if (frame.find("收到：") != std::string::npos)
      if (std::string x = traffic.text_in(frame); !x.empty()) platform_answered.insert(x);
  const RobotFigures robot_end = ask_robot_figures(to_robot[1], from_robot[0], true);
  const ProcessFigures finish = process_figures(robot_pid);
  const std::set<std::string> relayed_set = relayed_all();
  const std::size_t relayed = relayed_set.size(), answered = traffic.answers().size();
  // Each lost message with its kind and how long after the last link drop and
  // group rebuild it was sent, so a loss can be put down to its cause.
  auto since = [](const std::vector<SteadyClock::time_point>& events, SteadyClock::time_point t) {
    long ms = -1;
    for (auto e : events)
      if (e <= t) ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - e).count();
    return ms;
  };
  for (long n = 0; n < traffic.sent; ++n) {
    const std::string text = Traffic::text(n);
    if (relayed_set.count(text)) continue;
    std::printf("not relayed: #%ld from a %s, %ld ms after a link drop, %ld ms after a rebuild\n",
                n, Traffic::from_group(n) ? "group" : "friend", since(drop_at, traffic.sent_at[n]),
                since(rebuild_at, traffic.sent_at[n]));
  }
  int robot_status = 0;
  const char stop = 's';
  if (::write(to_robot[1], &stop, 1) != 1 || ::waitpid(robot_pid, &robot_status, 0) != robot_pid ||
      !WIFEXITED(robot_status) || WEXITSTATUS(robot_status) != 0)
    std::fprintf(stderr, "the robot did not stop cleanly\n");

  // Recorded: each text found in some chat-record file of the account.
  const std::string records = traffic.records(dir);
  long recorded = 0;
  for (const std::string& t : texts) recorded += records.find(utf8_to_ansi(t)) != std::string::npos;
  h.shutdown();

  const double growth =
      start.rss_kib ? 100.0 * (finish.rss_kib - start.rss_kib) / start.rss_kib : 0;
  // The rings' growth is expected and bounded: measured apart, with its bound.
  const long ring_growth_kib = (robot_end.bytes - robot_start.bytes) / 1024;
  const double other_growth =
      start.rss_kib ? 100.0 * (finish.rss_kib - start.rss_kib - ring_growth_kib) / start.rss_kib
                    : 0;
  const long contacts = static_cast<long>(traffic.friends.size() + traffic.groups.size());
  std::printf("soak: %.1f minutes, %d link drops, %d group rebuilds\n", minutes, drops, rebuilds);
  std::printf(
      "traffic: one message every %lld ms; the link answers at most 10 a second, none while a "
      "drop lasts (6 s of every 30 s)\n",
      static_cast<long long>(kSendEvery.count()));
  std::printf("messages sent %ld, relayed %zu, answered %zu, recorded %ld (goal: all equal)\n",
              traffic.sent, relayed, answered, recorded);
  std::printf("answers the platform sent %zu; the last ones came %.1f s after the traffic ended\n",
              platform_answered.size(), waited);
  std::printf(
      "robot's heap, KiB: in use %ld -> %ld, free %ld -> %ld, arenas %ld -> %ld, mapped %ld -> "
      "%ld\n",
      robot_start.heap_in_use, robot_end.heap_in_use, robot_start.heap_free, robot_end.heap_free,
      robot_start.heap_arena, robot_end.heap_arena, robot_start.heap_mapped, robot_end.heap_mapped);
  std::printf(
      "history rings %ld entries (%ld KiB) at start, %ld entries (%ld KiB) at end; bound: %d "
      "entries for each of %ld contacts, written out and released when full\n",
      robot_start.entries, robot_start.bytes / 1024, robot_end.entries, robot_end.bytes / 1024,
      wechat::kHistorySize, contacts);
  std::printf(
      "resident memory %ld KiB at start, %ld KiB at end, %+.1f %%; %+.1f %% beside the rings' "
      "growth (goal: under 10 %%)\n",
      start.rss_kib, finish.rss_kib, growth, other_growth);
  std::printf(
      "file descriptors %d at start, %d at end; threads %d at start, %d at end (goal: equal)\n",
      start.fds, finish.fds, start.threads, finish.threads);
  // What the unequal descriptors were, so the difference can be put down to
  // its owner.
  for (const auto& [from, to, when] : {std::tuple{&start.fd_kinds, &finish.fd_kinds, "start"},
                                       std::tuple{&finish.fd_kinds, &start.fd_kinds, "end"}})
    for (const std::string& kind : std::set<std::string>(from->begin(), from->end()))
      if (from->count(kind) > to->count(kind))
        std::printf("descriptors at the %s: %zu x %s, %zu at the other\n", when, from->count(kind),
                    kind.c_str(), to->count(kind));
  std::filesystem::current_path("/");
  const long sent = traffic.sent;
  const bool ok = sent == static_cast<long>(relayed) && sent == static_cast<long>(answered) &&
                  sent == recorded && other_growth < 10 && start.fds == finish.fds &&
                  start.threads == finish.threads;
  // The robot's log and records stay for a look when a goal was missed.
  if (ok)
    std::filesystem::remove_all(dir);
  else
    std::printf("folder kept: %s\n", dir.c_str());
  return ok ? 0 : 1;
}
