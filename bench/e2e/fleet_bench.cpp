// A fleet of headless robots against one stand-in of as many accounts (in
// this process), each robot a process of its own in a folder of its own:
//   1. the time until every robot is running (logged in and its platform link
//      up), with the time of each step of the start across the fleet;
//   2. idle for MIRVO_FLEET_IDLE_S seconds (default 60): wake-ups per robot
//      per second (voluntary context switches summed over its threads, and
//      per thread name), CPU per robot, resident and proportional memory per
//      robot;
//   3. one friend's text a second to every robot for MIRVO_FLEET_LOAD_S
//      seconds (default 60): relay latency p50/p99 across the fleet, from the
//      stand-in taking the text to the platform taking its frame, and the
//      texts lost.
// MIRVO_FLEET sets the number of robots (default 100); `taskset -c 0,1` runs
// the whole fleet, stand-in included, on two CPUs. Every robot gets
// SIGTERM at the end; those that do not end in time are named and killed, as
// are all of them when the benchmark fails or is stopped.
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/proc_status.h"
#include "tests/e2e/harness.h"

extern char** environ;

namespace {

using namespace mirvo;
using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  const int n = std::atoi(v);
  return n > 0 ? n : fallback;
}

// Robots still to be ended, for the stop signals' handler.
constexpr int kMaxRobots = 5000;
pid_t g_pids[kMaxRobots];
std::atomic<int> g_count{0};

void kill_all(int sig) {
  for (int i = 0; i < g_count.load(); ++i)
    if (g_pids[i] > 0) kill(g_pids[i], sig);
}

void on_stop_signal(int sig) {
  kill_all(SIGKILL);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Steps of a robot's start, as its event lines show them.
constexpr const char* kSteps[] = {"signed-in", "qr-shown", "logged-in", "running;"};
constexpr int kStepCount = 4;

struct Robot {
  int index = 0;
  pid_t pid = -1;
  std::string folder;
  Clock::time_point step_at[kStepCount];
  bool step_seen[kStepCount] = {};
  bool linked = false;
  Clock::time_point running_at;  // running and linked
  bool running = false;
  int exit_status = -1;  // from waitpid, once ended
  bool ended = false;
};

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Voluntary context switches per thread name and the CPU time (ticks) of a process.
struct Sample {
  long long wakes = 0;
  long long ticks = 0;
  std::map<std::string, long long> wakes_by_thread;
};

long long cpu_ticks(const std::string& stat_path) {
  const std::string s = read_text(stat_path);
  const std::size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // Fields from the third (state): utime is the 14th, stime the 15th.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return utime + stime;
}

Sample sample(pid_t pid) {
  Sample s;
  const std::string base = "/proc/" + std::to_string(pid);
  s.ticks = cpu_ticks(base + "/stat");
  DIR* d = opendir((base + "/task").c_str());
  if (!d) return s;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = base + "/task/" + e->d_name;
    const long n = bench::proc_figure(task + "/status", "voluntary_ctxt_switches:");
    if (n < 0) continue;
    std::string name = read_text(task + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    s.wakes += n;
    s.wakes_by_thread[name] += n;
  }
  closedir(d);
  return s;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

double max_of(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

class Fleet {
 public:
  Fleet(int n, standin::Standin& standin, std::string work)
      : n_(n), standin_(standin), work_(std::move(work)) {}
  ~Fleet() { kill_remaining(); }

  bool spawn_all() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      // The robots see only their own password and no service manager.
      if (v.rfind("MIRVO_PASSWORD=", 0) == 0 || v.rfind("NOTIFY_SOCKET=", 0) == 0 ||
          v.rfind("WATCHDOG_", 0) == 0)
        continue;
      env.emplace_back(v);
    }
    env.push_back("MIRVO_PASSWORD=" + standin_.options().password);
    robots_.resize(static_cast<std::size_t>(n_));
    start_ = Clock::now();
    for (int i = 1; i <= n_; ++i) {
      Robot& r = robots_[static_cast<std::size_t>(i - 1)];
      r.index = i;
      r.folder = work_ + "/robot" + std::to_string(i) + "/";
      std::filesystem::create_directories(r.folder);
      {
        std::ofstream out(r.folder + "settings.ini", std::ios::binary | std::ios::trunc);
        out << standin_.account(i).settings_ini() << "\n[files]\nprogram_dir = " << r.folder
            << "\n";
      }
      const standin::Options& o = standin_.account(i).options();
      r.pid = e2e::spawn_program(
          {MIRVO_ROBOT_EXE, "--headless", "--settings", r.folder + "settings.ini", "--site",
           o.site_name, "--account", o.account, "--reply-all"},
          env, r.folder, r.folder + "robot.out", r.folder + "robot.err");
      if (r.pid <= 0) {
        std::fprintf(stderr, "robot %d could not be started\n", i);
        return false;
      }
      g_pids[g_count.load()] = r.pid;
      g_count.fetch_add(1);
    }
    return true;
  }

  // Follows every robot's event lines until all run with their link up.
  bool wait_running(int timeout_s) {
    const auto deadline = start_ + std::chrono::seconds(timeout_s);
    int running = 0;
    while (running < n_) {
      const auto now = Clock::now();
      if (now > deadline) {
        std::fprintf(stderr, "%d of %d robots running after %d s; not running:", running, n_,
                     timeout_s);
        for (const Robot& r : robots_)
          if (!r.running) std::fprintf(stderr, " %d", r.index);
        std::fprintf(stderr, "\n");
        return false;
      }
      for (Robot& r : robots_) {
        if (r.running) continue;
        if (reap(r)) {
          std::fprintf(stderr, "robot %d ended before it ran (status %d):\n%s", r.index,
                       r.exit_status, read_text(r.folder + "robot.err").c_str());
          return false;
        }
        const std::string out = read_text(r.folder + "robot.out");
        for (int k = 0; k < kStepCount; ++k)
          if (!r.step_seen[k] && out.find(kSteps[k]) != std::string::npos) {
            r.step_seen[k] = true;
            r.step_at[k] = now;
          }
        standin::Standin& a = standin_.account(r.index);
        if (r.step_seen[kStepCount - 1] && a.websocket_count() > 0 && a.logged_in()) {
          r.running = true;
          r.running_at = now;
          ++running;
        }
      }
      // The robots' event lines come as files: read every 20 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  void print_start() const {
    std::vector<double> at[kStepCount], running;
    for (const Robot& r : robots_) {
      for (int k = 0; k < kStepCount; ++k)
        if (r.step_seen[k]) at[k].push_back(seconds_between(start_, r.step_at[k]));
      running.push_back(seconds_between(start_, r.running_at));
    }
    std::printf(
        "fleet start: %d robots running (logged in, platform link up) %.1f s after the first "
        "was started (goal <= 30 s)\n",
        n_, max_of(running));
    for (int k = 0; k < kStepCount; ++k)
      std::printf("  \"%s\" line: first %.1f s, median %.1f s, last %.1f s\n", kSteps[k],
                  at[k].empty() ? 0 : *std::min_element(at[k].begin(), at[k].end()),
                  percentile(at[k], 0.5), max_of(at[k]));
  }

  std::vector<Sample> sample_all() const {
    std::vector<Sample> out;
    for (const Robot& r : robots_) out.push_back(sample(r.pid));
    return out;
  }

  void idle(int seconds) {
    const long hz = sysconf(_SC_CLK_TCK);
    const long long self_before = cpu_ticks("/proc/self/stat");
    const std::vector<Sample> before = sample_all();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const std::vector<Sample> after = sample_all();
    const double secs = seconds_between(t0, Clock::now());
    const long long self_after = cpu_ticks("/proc/self/stat");
    std::vector<double> wakes, cpu, rss, pss;
    std::map<std::string, double> by_thread;
    for (std::size_t i = 0; i < robots_.size(); ++i) {
      wakes.push_back(static_cast<double>(after[i].wakes - before[i].wakes) / secs);
      cpu.push_back(100.0 * static_cast<double>(after[i].ticks - before[i].ticks) /
                    static_cast<double>(hz) / secs);
      for (const auto& [name, n] : after[i].wakes_by_thread) {
        auto was = before[i].wakes_by_thread.find(name);
        by_thread[name] +=
            static_cast<double>(n - (was == before[i].wakes_by_thread.end() ? 0 : was->second));
      }
      const std::string base = "/proc/" + std::to_string(robots_[i].pid);
      rss.push_back(static_cast<double>(bench::proc_figure(base + "/status", "VmRSS:")) / 1024);
      pss.push_back(static_cast<double>(bench::proc_figure(base + "/smaps_rollup", "Pss:")) / 1024);
    }
    std::printf(
        "fleet idle over %.0f s: wake-ups per robot %.1f /s (goal <= 2 /s; most %.1f), CPU per "
        "robot %.3f %% of a core (goal <= 0.02 %%; most %.3f %%)\n",
        secs, mean(wakes), max_of(wakes), mean(cpu), max_of(cpu));
    std::vector<std::pair<double, std::string>> threads;
    for (const auto& [name, n] : by_thread)
      threads.emplace_back(n / secs / static_cast<double>(robots_.size()), name);
    std::sort(threads.rbegin(), threads.rend());
    std::printf("  wake-ups per robot per second by thread name:");
    for (const auto& [rate, name] : threads)
      if (rate >= 0.05) std::printf(" %s %.1f,", name.c_str(), rate);
    std::printf("\n");
    std::printf(
        "fleet memory per robot: resident %.1f MB (most %.1f), proportional %.1f MB (goal <= 4 "
        "MB; most %.1f)\n",
        mean(rss), max_of(rss), mean(pss), max_of(pss));
    std::printf(
        "  the stand-in (this process) used %.2f %% of a core while the fleet idled\n",
        100.0 * static_cast<double>(self_after - self_before) / static_cast<double>(hz) / secs);
  }

  // One text a second to every robot, spread over the second.
  void load(int seconds) {
    struct Sent {
      int account;
      std::string text;
      Clock::time_point at;
    };
    std::vector<Sent> sent;
    sent.reserve(static_cast<std::size_t>(seconds * n_));
    std::vector<std::string> friends;
    for (int i = 1; i <= n_; ++i) {
      standin::Standin& a = standin_.account(i);
      friends.push_back(a.scenario().resolve("张三-" + std::to_string(i)));
    }
    const long hz = sysconf(_SC_CLK_TCK);
    const std::vector<Sample> before = sample_all();
    const auto t0 = Clock::now();
    for (int s = 0; s < seconds; ++s)
      for (int i = 1; i <= n_; ++i) {
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(1000LL * s) +
                                      std::chrono::microseconds(1000000LL * (i - 1) / n_));
        const std::string text = "fleet " + std::to_string(i) + " " + std::to_string(s) + " 運誠";
        const auto at = Clock::now();
        standin_.account(i).inject_text(friends[static_cast<std::size_t>(i - 1)], text);
        sent.push_back({i, text, at});
      }
    const double secs = seconds_between(t0, Clock::now());
    const std::vector<Sample> after = sample_all();
    // Every text has its time to arrive; those still missing after it are lost.
    const auto grace = Clock::now() + std::chrono::seconds(10);
    for (int i = 1; i <= n_; ++i) {
      standin::Standin& a = standin_.account(i);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(grace - Clock::now());
      a.wait_for(
          [&] {
            return a.visitor_messages().size() >= static_cast<std::size_t>(seconds) &&
                   a.sent_text_count() >= static_cast<std::size_t>(seconds);
          },
          static_cast<int>(std::max<long long>(0, left.count())));
    }
    std::vector<double> relay, answer, cpu;
    std::size_t lost = 0, unanswered = 0;
    std::vector<std::map<std::string, Clock::time_point>> taken(static_cast<std::size_t>(n_)),
        answered(static_cast<std::size_t>(n_));
    for (int i = 1; i <= n_; ++i) {
      for (const standin::VisitorMessage& m : standin_.account(i).visitor_messages())
        taken[static_cast<std::size_t>(i - 1)].emplace(m.content, m.at);
      for (const standin::SentText& t : standin_.account(i).sent_texts())
        answered[static_cast<std::size_t>(i - 1)].emplace(t.content, t.at);
    }
    for (const Sent& s : sent) {
      const auto& got = taken[static_cast<std::size_t>(s.account - 1)];
      auto it = got.find(s.text);
      if (it == got.end()) {
        ++lost;
        continue;
      }
      relay.push_back(std::chrono::duration<double, std::milli>(it->second - s.at).count());
      const auto& back = answered[static_cast<std::size_t>(s.account - 1)];
      auto a = back.find("收到：" + s.text);
      if (a == back.end())
        ++unanswered;
      else
        answer.push_back(std::chrono::duration<double, std::milli>(a->second - s.at).count());
    }
    for (std::size_t i = 0; i < robots_.size(); ++i)
      cpu.push_back(100.0 * static_cast<double>(after[i].ticks - before[i].ticks) /
                    static_cast<double>(hz) / secs);
    std::printf(
        "fleet load, %d robots x 1 text/s for %d s (%zu texts): relay p50 %.1f ms (goal <= 5 ms), "
        "p99 %.1f ms (goal <= 50 ms), %zu lost (goal 0)\n",
        n_, seconds, sent.size(), percentile(relay, 0.5), percentile(relay, 0.99), lost);
    std::printf(
        "  the platform's answer back at the stand-in's webwxsendmsg: p50 %.1f ms, p99 %.1f ms, "
        "%zu not answered; CPU per robot %.2f %% of a core (most %.2f %%)\n",
        percentile(answer, 0.5), percentile(answer, 0.99), unanswered, mean(cpu), max_of(cpu));
  }

  // SIGTERM to every robot, and the time until all ended.
  bool stop_all(int timeout_s) {
    const auto t0 = Clock::now();
    // Never kill(-1): a robot that was not started has nothing to end.
    for (Robot& r : robots_)
      if (r.pid <= 0)
        r.ended = true;
      else if (!r.ended)
        kill(r.pid, SIGTERM);
    const auto deadline = t0 + std::chrono::seconds(timeout_s);
    int ended = 0;
    for (const Robot& r : robots_) ended += r.ended;
    while (ended < n_ && Clock::now() < deadline) {
      int status = 0;
      const pid_t pid = waitpid(-1, &status, WNOHANG);
      if (pid <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      for (Robot& r : robots_)
        if (r.pid == pid && !r.ended) {
          r.ended = true;
          r.exit_status = status;
          ++ended;
        }
    }
    std::string not_ended, failed;
    for (const Robot& r : robots_) {
      if (!r.ended)
        not_ended += " " + std::to_string(r.index);
      else if (!WIFEXITED(r.exit_status) || WEXITSTATUS(r.exit_status) != 0)
        failed += " " + std::to_string(r.index) + "(" + std::to_string(r.exit_status) + ")";
    }
    std::printf("fleet stop: %d of %d robots ended on SIGTERM within %.1f s", ended, n_,
                seconds_between(t0, Clock::now()));
    if (!not_ended.empty()) std::printf("; did not end:%s", not_ended.c_str());
    if (!failed.empty()) std::printf("; ended with a non-zero status:%s", failed.c_str());
    std::printf("\n");
    kill_remaining();
    return not_ended.empty() && failed.empty();
  }

 private:
  // True once the robot ended (its status kept).
  bool reap(Robot& r) {
    if (r.ended) return true;
    int status = 0;
    if (waitpid(r.pid, &status, WNOHANG) != r.pid) return false;
    r.ended = true;
    r.exit_status = status;
    return true;
  }

  void kill_remaining() {
    for (Robot& r : robots_)
      if (r.pid > 0 && !r.ended) {
        kill(r.pid, SIGKILL);
        waitpid(r.pid, &r.exit_status, 0);
        r.ended = true;
      }
    g_count.store(0);
  }

  const int n_;
  standin::Standin& standin_;
  const std::string work_;
  std::vector<Robot> robots_;
  Clock::time_point start_;
};

}  // namespace

int main() {
  const int n = std::min(env_int("MIRVO_FLEET", 100), kMaxRobots);
  const int idle_s = env_int("MIRVO_FLEET_IDLE_S", 60);
  const int load_s = env_int("MIRVO_FLEET_LOAD_S", 60);
  // Stopped, its output closed (| head) or crashed, it takes the robots with it.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGABRT, SIGSEGV, SIGBUS, SIGFPE})
    signal(sig, on_stop_signal);

  char tmpl[] = "/tmp/mirvo-fleet-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string work = tmpl;
  standin::Options o = e2e::RobotHarness::fast_options();
  o.accounts = n;
  o.state_dir = work + "/standin";
  o.login_hold_ms = 25000;  // as the real service holds its polls
  o.synccheck_hold_ms = 25000;
  o.ws_ping_interval_ms = 20000;
  o.record_limit = 200;  // per account: the figures need only the texts
  int code = 1;
  {
    standin::Standin standin(o);
    std::string error;
    if (!standin.start(&error)) {
      std::fprintf(stderr, "stand-in: %s\n", error.c_str());
    } else {
      for (int i = 1; i <= n; ++i) standin.account(i).set_robot(standin::RobotScript{});
      // The CPUs the fleet may run on (taskset -c 0,1 runs it on two).
      cpu_set_t cpus;
      CPU_ZERO(&cpus);
      sched_getaffinity(0, sizeof cpus, &cpus);
      std::printf("fleet of %d robots on %d CPUs, idle %d s, load %d s\n", n, CPU_COUNT(&cpus),
                  idle_s, load_s);
      Fleet fleet(n, standin, work);
      if (fleet.spawn_all() && fleet.wait_running(300)) {
        fleet.print_start();
        // Let the start's work (contacts, avatars, first polls) settle.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        fleet.idle(idle_s);
        fleet.load(load_s);
        code = fleet.stop_all(60) ? 0 : 1;
      } else {
        fleet.stop_all(10);
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  return code;
}
