// End-to-end relay figures of the headless robot against the in-process
// stand-ins on loopback, with the stand-in robot answering at once:
//   1. latency from a friend's message injected into the stand-in to the
//      robot's answer arriving at the stand-in's webwxsendmsg (p50, p99 over
//      200 messages, one at a time, each to an idle robot), and the time of
//      each stage on the way, from the request layer's reports and the
//      robot's event lines; measured twice: with every thread where the
//      kernel puts it, and with the whole process confined to one CPU. On a
//      virtual machine a thread woken onto an idle virtual CPU can wait
//      milliseconds for the host to run that CPU; confined, every wake-up
//      lands on the CPU that is already running, so the second figure shows
//      the work itself and the first what this machine adds. Beside each, the
//      machine's own floor: one thread waking another after the same idle
//      pause, with no robot code in between, onto another CPU where the
//      kernel may place threads (the relay path has nine such wake-ups,
//      thread to thread or over a loopback socket);
//   2. throughput of 1,000 messages from 100 friends injected in one burst:
//      messages per second relayed and answered, and how many were lost.
// With "latency" or "throughput" as argument only that part runs.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/app_state.h"
#include "core/config_files.h"
#include "net/net_state.h"
#include "tests/e2e/harness.h"

namespace {

using namespace mirvo;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A fresh process state in its own folder, on the real clock.
std::filesystem::path fresh_state() {
  AppState& s = reset_app();
  char tmpl[] = "/tmp/mirvo-bench-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  std::filesystem::current_path(dir);
  s.settings.program_dir = dir.string();
  s.settings.download_dir = (dir / "downloads").string();
  apply_settings_to_process();
  return dir;
}

standin::Options bench_options() {
  standin::Options o = e2e::RobotHarness::fast_options();
  o.synccheck_hold_ms = 25000;  // as the real service holds it
  return o;
}

bool start_robot(e2e::RobotHarness& h) {
  std::string err;
  if (!h.start(&err)) {
    std::fprintf(stderr, "stand-in: %s\n", err.c_str());
    return false;
  }
  h.standin().set_robot(standin::RobotScript{});  // echo at once, no limits
  cli::Options o;
  o.headless = true;
  o.reply_all = true;
  h.start_robot(o);
  if (!h.wait_running(120000)) {
    std::fprintf(stderr, "the robot did not come up\n");
    return false;
  }
  return true;
}

std::size_t answers_to(const std::set<std::string>& expected,
                       const std::vector<standin::SentText>& sent) {
  std::size_t n = 0;
  for (const standin::SentText& t : sent) n += expected.count(t.to + "\n" + t.content);
  return n;
}

// When each web request of the relay path started and was read, as the
// request layer reports them.
class WebTimes {
 public:
  WebTimes() {
    net_state().web_watch = [this](std::string_view url, WebPhase phase) {
      const auto now = Clock::now();
      std::lock_guard g(mu_);
      seen_.push_back({std::string(url.substr(0, url.find('?'))), phase, now});
    };
  }
  ~WebTimes() { net_state().web_watch = nullptr; }
  WebTimes(const WebTimes&) = delete;
  WebTimes& operator=(const WebTimes&) = delete;

  // Milliseconds from t0 to the first report of a request whose path ends in
  // `op`, in `phase`, at or after t0 (0 when there is none).
  double first(std::string_view op, WebPhase phase, Clock::time_point t0) const {
    std::lock_guard g(mu_);
    for (const Seen& s : seen_) {
      if (s.at < t0 || s.phase != phase || !s.path.ends_with(op)) continue;
      return std::chrono::duration<double, std::milli>(s.at - t0).count();
    }
    return 0;
  }
  void clear() {
    std::lock_guard g(mu_);
    seen_.clear();
  }

 private:
  struct Seen {
    std::string path;
    WebPhase phase;
    Clock::time_point at;
  };
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() * 99 / 100];
}

// Confines the calling thread, and every thread it starts while this lives,
// to the first CPU it may use.
class OneCpu {
 public:
  OneCpu() {
    if (sched_getaffinity(0, sizeof old_, &old_) != 0) return;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (!CPU_ISSET(c, &old_)) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(c, &one);
      confined_ = sched_setaffinity(0, sizeof one, &one) == 0;
      return;
    }
  }
  ~OneCpu() {
    if (confined_) sched_setaffinity(0, sizeof old_, &old_);
  }
  OneCpu(const OneCpu&) = delete;
  OneCpu& operator=(const OneCpu&) = delete;
  bool confined() const { return confined_; }

 private:
  cpu_set_t old_{};
  bool confined_ = false;
};

// One thread waking another that waits on a condition variable, timed from
// the notify to the woken thread running: what a hand-over costs this
// machine, with nothing else in it. With `waker_busy` the waker goes on
// running after the notify, as a thread that has just written an answer does,
// so the woken thread has to run on another CPU (an idle one, here); without
// it the waker blocks at once, which is all a single CPU allows.
class HandOver {
 public:
  HandOver()
      : thread_([this] {
          std::unique_lock hold(mu_);
          for (;;) {
            cv_.wait(hold, [this] { return state_ != kIdle; });
            if (state_ == kEnd) return;
            woken_ = Clock::now();
            ran_.store(true, std::memory_order_release);
            state_ = kIdle;
            done_.notify_one();
          }
        }) {}
  ~HandOver() {
    {
      std::lock_guard g(mu_);
      state_ = kEnd;
    }
    cv_.notify_one();
    thread_.join();
  }
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;

  double ms(bool waker_busy) {
    {
      std::lock_guard g(mu_);
      state_ = kWake;
      ran_.store(false, std::memory_order_relaxed);
    }
    const auto t0 = Clock::now();
    cv_.notify_one();
    while (waker_busy && !ran_.load(std::memory_order_acquire) &&
           Clock::now() - t0 < std::chrono::milliseconds(50)) {
    }
    std::unique_lock hold(mu_);
    done_.wait(hold, [this] { return state_ == kIdle; });
    return std::chrono::duration<double, std::milli>(woken_ - t0).count();
  }

 private:
  enum State { kIdle, kWake, kEnd };
  std::mutex mu_;
  std::condition_variable cv_, done_;
  State state_ = kIdle;
  std::atomic<bool> ran_{false};
  Clock::time_point woken_;
  std::thread thread_;
};

int latency(bool one_cpu) {
  std::optional<OneCpu> cpu;
  if (one_cpu && !cpu.emplace().confined()) {
    std::fprintf(stderr, "cannot confine the process to one CPU\n");
    return 1;
  }
  const char* const how = one_cpu ? "confined to one CPU" : "threads where the kernel puts them";
  std::filesystem::path dir = fresh_state();
  std::vector<double> ms;
  // Where the time goes, each stage from the end of the one before:
  // injected -> synccheck answer read -> webwxsync sent -> its answer read ->
  // decoded, pushed and taken by the dispatcher -> frame to the platform ->
  // platform answer read and delivered (webwxsendmsg sent) -> webwxsendmsg
  // recorded by the stand-in.
  constexpr int kStages = 7;
  const char* const names[kStages] = {
      "synccheck answer read",       "webwxsync sent",
      "webwxsync answer read",       "decoded, pushed, popped",
      "frame to the platform",       "platform answer to webwxsendmsg sent",
      "webwxsendmsg at the stand-in"};
  std::vector<double> stages[kStages];
  std::vector<double> to_dispatcher, hand_over;
  {
    HandOver probe;
    WebTimes web;
    e2e::RobotHarness h(bench_options());
    if (!start_robot(h)) return 1;
    const std::string zhang = h.user_name("张三");
    h.standin().inject_text(zhang, "warm-up");  // the first message also announces the friend
    h.standin().wait_for_sent_texts(0, 10000);
    for (int i = 0; i < 200; ++i) {
      // The link pauses 100 ms after every frame it reads; a friend's next
      // message normally comes later than that, so each one meets an idle robot.
      // Back-to-back traffic is what the throughput figure measures.
      std::this_thread::sleep_for(std::chrono::milliseconds(75));
      hand_over.push_back(probe.ms(!one_cpu));
      std::this_thread::sleep_for(std::chrono::milliseconds(75));
      web.clear();
      const std::string text = "latency " + std::to_string(i);
      const std::string answer = "收到：" + text;
      const std::size_t before = h.standin().sent_text_count();
      auto t0 = Clock::now();
      h.standin().inject_text(zhang, text);
      // The wait is woken by the answer's arrival only, so this thread stays
      // out of the path it measures; the time is the stand-in's own, so
      // waking this thread is not counted.
      bool ok = h.standin().wait_for_sent_texts(before, 10000);
      const standin::SentText got = ok ? h.standin().sent_texts().back() : standin::SentText{};
      ms.push_back(std::chrono::duration<double, std::milli>(got.at - t0).count());
      if (!ok || got.content != answer) {
        std::fprintf(stderr, "message %d not answered\n", i);
        return 1;
      }
      auto at = [&](const std::string& line) {
        auto t = h.line_time(line);
        return t ? std::chrono::duration<double, std::milli>(*t - t0).count() : 0.0;
      };
      const double points[kStages + 1] = {0,
                                          web.first("/synccheck", WebPhase::kRead, t0),
                                          web.first("/webwxsync", WebPhase::kStarted, t0),
                                          web.first("/webwxsync", WebPhase::kRead, t0),
                                          at("received 张三 (friend, text): " + text),
                                          at("relayed 张三: " + text),
                                          web.first("/webwxsendmsg", WebPhase::kStarted, t0),
                                          ms.back()};
      for (int k = 0; k < kStages; ++k) stages[k].push_back(points[k + 1] - points[k]);
      to_dispatcher.push_back(points[4]);
    }
    h.shutdown();
  }
  std::printf("  stages, %s (p50 / p99 ms):\n", how);
  for (int k = 0; k < kStages; ++k)
    std::printf("    %-38s %5.2f / %5.2f\n", names[k], p50(stages[k]), p99(stages[k]));
  std::printf(
      "  to the dispatcher (injected to popped), %s: p50 %.2f ms (goal <= 1.5 ms), p99 %.2f "
      "ms\n",
      how, p50(to_dispatcher), p99(to_dispatcher));
  std::printf(
      "e2e relay latency (200 messages, one at a time), %s: p50 %.1f ms (goal <= 3 ms), p99 %.1f "
      "ms (goal <= 10 ms)\n",
      how, p50(ms), p99(ms));
  std::printf(
      "  this machine's floor, one thread waking another after the same pause, %s: p50 %.3f "
      "ms, p99 %.2f ms\n",
      how, p50(hand_over), p99(hand_over));
  std::filesystem::remove_all(dir);
  return 0;
}

int throughput() {
  std::filesystem::path dir = fresh_state();
  {
    e2e::RobotHarness h(bench_options(), standin::Scenario::full_capacity(100, 0, 0));
    if (!start_robot(h)) return 1;
    std::vector<std::string> friends;
    for (const standin::Person& p : h.standin().scenario().contacts)
      if (p.verify_flag < 8 && p.user_name.size() > 2 && p.user_name[1] != '@')
        friends.push_back(p.user_name);
    friends.resize(std::min<std::size_t>(friends.size(), 100));
    std::set<std::string> expected;
    auto t0 = Clock::now();
    for (int round = 0; round < 10; ++round) {
      for (std::size_t f = 0; f < friends.size(); ++f) {
        std::string text = "burst " + std::to_string(round) + "-" + std::to_string(f);
        expected.insert(friends[f] + "\n收到：" + text);
        h.standin().inject_text(friends[f], text);
      }
    }
    // Done when every answer is in, or when nothing new arrived for 10 s.
    std::size_t got = 0, last = 0;
    double last_change = 0;
    while (got < expected.size()) {
      h.standin().wait_for_sent_texts(last, 1000);
      got = answers_to(expected, h.standin().sent_texts());
      if (got != last) {
        last = got;
        last_change = ms_since(t0);
      } else if (ms_since(t0) - last_change > 10000) {
        break;
      }
    }
    double seconds = last_change / 1000.0;
    std::printf(
        "e2e throughput (1,000 messages from %zu friends in one burst): %zu answered in %.1f s, "
        "%.1f messages/s (paced by the link), %zu lost (goal: 0 lost)\n",
        friends.size(), got, seconds, seconds > 0 ? got / seconds : 0.0, expected.size() - got);
    h.shutdown();
  }
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (only != "throughput") {
    for (bool one_cpu : {false, true})
      if (int rc = latency(one_cpu)) return rc;
  }
  return only == "latency" ? 0 : throughput();
}
