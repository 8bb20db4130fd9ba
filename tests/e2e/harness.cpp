#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/app_state.h"
#include "core/config_files.h"
#include "core/settings.h"

namespace mirvo::e2e {

pid_t spawn_program(std::vector<std::string> args, std::vector<std::string> env,
                    const std::string& work_dir, const std::string& out_path,
                    const std::string& err_path) {
  // The vectors hold pointers into args and env, which are taken by value so that the strings are
  // writable and outlive the spawn call. Both arrays must end in a null pointer.
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added, so relative output paths resolve in the
  // caller's folder, while a relative program path resolves in work_dir.
  posix_spawn_file_actions_addchdir_np(&fa, work_dir.c_str());
  pid_t pid = -1;
  // posix_spawn returns an error number and leaves pid unspecified on failure, hence the reset to
  // -1.
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed sin_port asks the kernel for any free port, and getsockname writes the chosen one
  // back into a. The number is not reserved once the socket is closed.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  return ntohs(a.sin_port);
}

ScaledClock::ScaledClock(int speed, std::time_t wall)
    : speed_(speed), start_(std::chrono::steady_clock::now()), wall_(wall) {}

std::int64_t ScaledClock::now_ms() {
  using namespace std::chrono;
  // Whole real milliseconds are multiplied, so virtual time moves in steps of speed_: at speed 20,
  // 150 real ms read as 3000.
  return duration_cast<milliseconds>(steady_clock::now() - start_).count() * speed_;
}

std::time_t ScaledClock::wall_time() {
  std::lock_guard g(mu_);
  // Only virtual time since the last set_wall_time counts: set at 5000 ms and read at 8500 ms, the
  // result is wall_ + 3.
  return wall_ + (now_ms() - wall_base_ms_) / 1000;
}

void ScaledClock::sleep_ms(std::int64_t ms) {
  // Working in microseconds keeps short pauses from rounding to nothing: 10 ms at speed 20 sleeps
  // 500 µs.
  if (ms > 0) std::this_thread::sleep_for(std::chrono::microseconds(ms * 1000 / speed_));
}

void ScaledClock::set_wall_time(std::time_t t) {
  std::int64_t now = now_ms();
  // Both fields change under one lock, so wall_time() cannot pair the new time with the old base.
  std::lock_guard g(mu_);
  wall_ = t;
  wall_base_ms_ = now;
}

standin::Options RobotHarness::fast_options() {
  standin::Options o;
  o.scan_after_ms = 0;
  o.confirm_after_ms = 0;
  o.login_hold_ms = 2000;
  o.synccheck_hold_ms = 300;
  o.ws_ping_interval_ms = 60000;
  o.password = "secret";
  return o;
}

RobotHarness::RobotHarness(standin::Options options, standin::Scenario scenario)
    : standin_(std::make_unique<standin::Standin>(std::move(options), std::move(scenario))) {}

RobotHarness::~RobotHarness() { shutdown(); }

bool RobotHarness::start(std::string* error) {
  if (!standin_->start(error)) return false;
  return use_settings(standin_->settings_ini(), error);
}

bool RobotHarness::use_settings(const std::string& settings_ini, std::string* error) {
  std::string parse_error;
  // Parsing goes into a separate object, so a failure leaves the process settings as they were.
  std::optional<Settings> s = parse_settings(settings_ini, "stand-in", parse_error);
  if (!s) {
    if (error) *error = parse_error;
    return false;
  }
  Settings& current = app().settings;
  // The assignment below replaces every setting, so the two folders have to be carried over before
  // it.
  s->program_dir = current.program_dir;
  s->download_dir = current.download_dir;
  current = *s;
  apply_settings_to_process();
  return true;
}

void RobotHarness::start_robot(cli::Options options, cli::RunnerConfig config,
                               std::optional<std::string> password) {
  if (!options.site) options.site = standin_->options().site_name;
  if (!options.account) options.account = standin_->options().account;
  // A line and its arrival time are pushed under the same lock, so index i means the same line in
  // both vectors; line_time() depends on that.
  cli::Output out{[this](const std::string& line) {
                    std::lock_guard g(mu_);
                    lines_.push_back(line);
                    line_times_.push_back(std::chrono::steady_clock::now());
                    cv_.notify_all();
                  },
                  [this](const std::string& line) {
                    std::lock_guard g(mu_);
                    errors_.push_back(line);
                    cv_.notify_all();
                  }};
  runner_ = std::make_unique<cli::HeadlessRunner>(std::move(options),
                                                  password.value_or(standin_->options().password),
                                                  std::move(out), std::move(config));
  thread_ = std::thread([this] {
    // run() is called without holding mu_, because the output callbacks lock it themselves.
    int code = runner_->run();
    std::lock_guard g(mu_);
    code_ = code;
    done_ = true;
    cv_.notify_all();
  });
}

// The search covers all lines since the start, so text printed before the call satisfies it at
// once.
bool RobotHarness::wait_line(const std::string& part, int timeout_ms) {
  std::unique_lock g(mu_);
  return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
    for (const std::string& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  });
}

int RobotHarness::wait_exit(int timeout_ms) {
  {
    std::unique_lock g(mu_);
    if (!cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return done_; })) return -1;
  }
  // After the join code_ can be read without the lock, and the joinable() check lets a later call
  // return the same code.
  if (thread_.joinable()) thread_.join();
  return code_;
}

int RobotHarness::stop_robot(int timeout_ms) {
  if (!runner_) return -1;
  runner_->request_stop();
  return wait_exit(timeout_ms);
}

std::vector<std::string> RobotHarness::lines() const {
  std::lock_guard g(mu_);
  return lines_;
}

std::optional<std::chrono::steady_clock::time_point> RobotHarness::line_time(
    const std::string& part) const {
  std::lock_guard g(mu_);
  for (std::size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].find(part) != std::string::npos) return line_times_[i];
  return std::nullopt;
}

std::vector<std::string> RobotHarness::errors() const {
  std::lock_guard g(mu_);
  return errors_;
}

void RobotHarness::shutdown() {
  // The thread uses runner_, so it is joined before the reset. A second pass, as from the
  // destructor after an explicit call, finds nothing to join.
  if (thread_.joinable()) {
    runner_->request_stop();
    thread_.join();
  }
  runner_.reset();
  standin_->stop();
  // Workers blocked in a request to the stand-in end once it is gone.
  app().stop_threads(10000);
}

// The first match wins: contacts, then each group followed by its own members, so a contact hides
// a group member with the same nickname.
std::string RobotHarness::user_name(const std::string& nick_name) const {
  standin::Scenario sc = standin_->scenario();
  for (const standin::Person& p : sc.contacts)
    if (p.nick_name == nick_name) return p.user_name;
  for (const standin::Group& g : sc.groups) {
    if (g.nick_name == nick_name) return g.user_name;
    for (const standin::Member& m : g.members)
      if (m.nick_name == nick_name) return m.user_name;
  }
  return {};
}

}  // namespace mirvo::e2e
