#pragma once
// Runs the headless robot in-process against the in-process stand-ins, for the
// end-to-end tests and benchmarks. The caller owns the process state (a fresh
// AppState with its clock, program_dir and working directory).
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/headless.h"
#include "app/options.h"
#include "core/clock.h"
#include "standin/standin.h"

namespace mirvo::e2e {

// Virtual time that runs `speed` times faster than real time: sleeps are cut
// by that factor and elapsed times read the same, so intervals measured by the
// program stay consistent with its pauses.
class ScaledClock : public Clock {
 public:
  ScaledClock(int speed, std::time_t wall);
  std::int64_t now_ms() override;
  std::time_t wall_time() override;
  void sleep_ms(std::int64_t ms) override;
  // The wall time from now on reads `t` plus the virtual time that passes.
  void set_wall_time(std::time_t t);

 private:
  const int speed_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex mu_;
  std::time_t wall_;
  std::int64_t wall_base_ms_ = 0;
};

// Runs `args` (the program first) in a process of its own in `work_dir`, with
// `env` as its whole environment and its output going to `out_path` and
// `err_path`; its process id, or -1.
pid_t spawn_program(std::vector<std::string> args, std::vector<std::string> env,
                    const std::string& work_dir, const std::string& out_path,
                    const std::string& err_path);

// A loopback port nobody listens on now.
int free_loopback_port();

class RobotHarness {
 public:
  // Stand-in options that confirm the login at once and keep long polls short.
  static standin::Options fast_options();
  explicit RobotHarness(standin::Options options = fast_options(),
                        standin::Scenario scenario = standin::Scenario::basic());
  ~RobotHarness();

  // Starts the stand-in and points the process settings at it (program_dir
  // and download_dir are kept).
  bool start(std::string* error = nullptr);
  // Points the process settings at a stand-in's settings.ini text, as start()
  // does: for a robot in another process than its stand-in.
  static bool use_settings(const std::string& settings_ini, std::string* error = nullptr);
  standin::Standin& standin() { return *standin_; }

  // Runs the robot on its own thread; the platform password is the
  // stand-in's unless one is given.
  void start_robot(cli::Options options, cli::RunnerConfig config = {},
                   std::optional<std::string> password = std::nullopt);
  // Waits (real time) for an output line containing `part`.
  bool wait_line(const std::string& part, int timeout_ms);
  // Waits (real time) for the robot to be up: logged in, workers started.
  bool wait_running(int timeout_ms) { return wait_line(kRunningLine, timeout_ms); }
  // request_stop, then the exit code once run() returned (-1 on time-out).
  int stop_robot(int timeout_ms = 30000);
  // The exit code once run() returned by itself (-1 on time-out).
  int wait_exit(int timeout_ms);
  std::vector<std::string> lines() const;
  // When the first output line containing `part` arrived (nullopt: none yet).
  std::optional<std::chrono::steady_clock::time_point> line_time(const std::string& part) const;
  std::vector<std::string> errors() const;
  // Stops the robot (when still running) and the stand-in.
  void shutdown();

  // UserName of a scenario contact or group by nickname (empty when none).
  std::string user_name(const std::string& nick_name) const;

  static constexpr const char* kRunningLine = "running;";

 private:
  std::unique_ptr<standin::Standin> standin_;
  std::unique_ptr<cli::HeadlessRunner> runner_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_, errors_;
  std::vector<std::chrono::steady_clock::time_point> line_times_;
  bool done_ = false;
  int code_ = -1;
};

}  // namespace mirvo::e2e
