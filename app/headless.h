#pragma once
// The robot without windows: platform sign-in, QR-code login in the terminal,
// then the robot engine driven by a 1.5-second loop, with every event printed
// as one line.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "app/options.h"
#include "core/stop_signal.h"
#include "robot/robot.h"

namespace mirvo::cli {

// The process's exit codes (documented in the README).
enum ExitCode : int {
  kExitOk = 0,            // normal end (also after SIGINT / SIGTERM / SIGHUP)
  kExitBadInput = 1,      // bad command line, settings or password source
  kExitSignInFailed = 2,  // the platform refused the sign-in
  kExitSessionEnded = 3,  // the WeChat session ended (logged in elsewhere, network)
  kExitLoginFailed = 4,   // the QR code expired or the WeChat login did not complete
  // The platform sign-in did not get through (unreachable, an answer not
  // understood, the link thread not started): a later start may succeed.
  kExitPlatformUnreachable = 5,
};

// Where the runner's lines go (without their newline): events and notices to
// `out`, warnings to `err`, errors (the robot ends, or a part of it cannot
// work) to `error`, or to `err` when that is empty. Any thread may call them.
struct Output {
  std::function<void(const std::string&)> out;
  std::function<void(const std::string&)> err;
  std::function<void(const std::string&)> error = {};
};

struct RunnerConfig {
  // Where the login QR picture is saved (relative to the working directory).
  std::string qr_png_path = "login_qr.png";
  // How long the login may take once the phone confirmed: the progress
  // window's 400 ticks of 200 ms.
  std::int64_t login_timeout_ms = 80000;
  // The service manager's notices ("READY=1", "STATUS=…", "WATCHDOG=1",
  // "STOPPING=1"); empty when the robot was not started as a service.
  std::function<void(const std::string&)> notify;
};

class HeadlessRunner : private robot::RobotView {
 public:
  HeadlessRunner(Options options, std::string password, Output output, RunnerConfig config = {});
  ~HeadlessRunner();
  HeadlessRunner(const HeadlessRunner&) = delete;
  HeadlessRunner& operator=(const HeadlessRunner&) = delete;

  // The whole chain; returns the exit code.
  int run();
  // Asks run() to take the exit path (any thread; the signal watcher uses it).
  void request_stop();

  // The stages run() goes through, one by one. sign_in gives kExitOk or the
  // code to end with.
  int sign_in();
  enum class Resume {
    kNotTried,  // nothing (usable) stored, or the session is not kept
    kResumed,   // the stored session is loaded up to LoginStage 10
    kRefused,   // the service refused it: the file is deleted, the user told
    kStopped,   // a stop was asked meanwhile
  };
  // The stored session, when kept, in place of a QR login.
  Resume resume();
  // QR code, confirmation and session loading up to LoginStage 10.
  bool login();
  // What the main window does when it opens, then the command line's clicks.
  void start_main();
  // One 1.5-second timer tick.
  void tick();
  // Pending histories written, workers stopped, and (when the session still
  // stands) the logout request sent.
  void exit_path(bool logout);

 private:
  void print(const std::string& line);
  void warn(const std::string& line);
  // An error: the robot ends, or cannot do a part of its work.
  void fail(const std::string& line);
  void notify(const std::string& state);
  // The watchdog's keep-alive, at most once per timer period.
  void keep_alive();
  // The running status line, with the platform link's state.
  void notify_running();
  // Sleeps `ms` of the program's clock; false when a stop was asked meanwhile.
  bool pause(std::int64_t ms);
  bool stopping() const;
  void apply_clicks();
  void mass_label_changed(const std::string& label) override;
  void paused_by_working_hours(bool paused) override;

  Options options_;
  std::string password_;
  Output output_;
  RunnerConfig config_;
  std::mutex print_mu_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> session_ended_{false};
  // Set while either of the two holds, so a pause ends at once; both are
  // changed under wake_mu_ (a given-up session's end is cleared unless a
  // stop came meanwhile).
  std::mutex wake_mu_;
  StopSignal wake_;
  std::string qr_address_;
  std::mutex qr_mu_;
  std::int64_t last_keep_alive_ms_ = -1;
  bool link_up_ = true;
  std::mutex own_mu_;
  std::string own_name_;  // UTF-8, for the status line
  robot::Robot robot_;
};

}  // namespace mirvo::cli
