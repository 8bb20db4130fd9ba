#include "app/headless.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/qr_terminal.h"
#include "automation/behaviour.h"
#include "automation/dispatcher.h"
#include "automation/floor_hooks.h"
#include "automation/listen_rules.h"
#include "automation/mass_tasks.h"
#include "automation/red_packets.h"
#include "core/app_state.h"
#include "core/clock.h"
#include "core/config_files.h"
#include "core/display_text.h"
#include "core/events.h"
#include "core/metrics.h"
#include "core/text_util.h"
#include "platform/link.h"
#include "platform/sign_in.h"
#include "wechat/login.h"
#include "wechat/session_store.h"
#include "wechat/tables.h"

namespace mirvo::cli {

namespace {

constexpr std::int64_t kTimerMs = 1500;        // the main window's timer
constexpr std::int64_t kLoginWatchMs = 1500;   // the login window's timer
constexpr std::int64_t kProgressStepMs = 200;  // the progress window's timer

// A UserName as a reader knows it: the friend's or group's nickname, or a
// member's; the UserName itself when none is known. Its markup is shown as
// characters when the line is printed.
std::string contact_name(const std::string& user_name) {
  using namespace wechat;
  WechatState& w = wx();
  RecordsReadLock records;
  if (int f = find_friend(user_name); f >= 0) return ansi_to_utf8(w.friends[f].NickName);
  if (int g = find_group(user_name); g >= 0) {
    const std::string& nick = w.groups[g].NickName.str();
    return nick.empty() ? user_name : ansi_to_utf8(nick);
  }
  for (const GroupRecord& g : w.groups)
    if (int m = find_member(g, user_name); m >= 0) return ansi_to_utf8(g.members[m].NickName());
  return user_name;
}

const char* message_kind(const std::string& msg_type) {
  if (msg_type == "3") return "image";
  if (msg_type == "34") return "voice";
  if (msg_type == "10000") return "system notice";
  return "text";
}

// Events about one contact carry "<UserName> <detail>"; the line names the
// contact instead (and, for a received message, what kind it is).
std::string contact_event_line(Event e, const std::string& text) {
  // For a received message, "<user> 3 hello" splits into the user, the kind "3" and the rest
  // "hello", giving "(friend, image): hello" for a friend. Without a space the whole text is the
  // user and the detail stays empty.
  std::size_t space = text.find(' ');
  std::string user = text.substr(0, space);
  std::string rest = space == std::string::npos ? std::string() : text.substr(space + 1);
  std::string line = std::string(event_name(e)) + " " + contact_name(user);
  if (e == Event::MessageReceived) {
    std::size_t kind_end = rest.find(' ');
    std::string kind = rest.substr(0, kind_end);
    rest = kind_end == std::string::npos ? std::string() : rest.substr(kind_end + 1);
    line += std::string(wechat::is_group_name(user) ? " (group, " : " (friend, ") +
            message_kind(kind) + ")";
  }
  return line + ": " + rest;
}

}  // namespace

HeadlessRunner::HeadlessRunner(Options options, std::string password, Output output,
                               RunnerConfig config)
    : options_(std::move(options)),
      password_(std::move(password)),
      output_(std::move(output)),
      config_(std::move(config)),
      robot_(*this) {
  set_event_sink([this](Event e, const std::string& text) {
    switch (e) {
      case Event::QrShown: {
        // The runner prints the code itself once the picture is saved.
        std::lock_guard g(qr_mu_);
        qr_address_ = text;
        return;
      }
      case Event::LoggedIn: {
        wechat::WechatState& w = wechat::wx();
        wechat::RecordsReadLock records;
        const std::string nick =
            display_text(ansi_to_utf8(wechat::live_session()->own.NickName), LineBreaks::kMark);
        {
          std::lock_guard g(own_mu_);
          own_name_ = nick;
        }
        std::ostringstream line;
        line << event_name(e) << " " << nick << " friends=" << w.friends.size()
             << " groups=" << w.groups.size();
        print(line.str());
        notify("STATUS=logged in as " + nick);
        return;
      }
      case Event::SessionEnded: {
        std::lock_guard g(wake_mu_);
        session_ended_ = true;
        wake_ = true;
        break;
      }
      case Event::MessageReceived:
      case Event::Relayed:
      case Event::AnswerDelivered:
      case Event::AnswerNotSent:
      case Event::FileAnswered:
      case Event::Forwarded:
      case Event::RedPacket:
        print(contact_event_line(e, text));
        return;
      default:
        break;
    }
    print(text.empty() ? std::string(event_name(e)) : std::string(event_name(e)) + " " + text);
  });
  app().set_notice_sink(
      [this](const std::u16string& text) { print("notice " + wide_to_utf8(text)); });
}

// Both sinks capture this, so they are removed before any member goes away.
HeadlessRunner::~HeadlessRunner() {
  set_event_sink(nullptr);
  app().set_notice_sink(nullptr);
}

void HeadlessRunner::print(const std::string& line) {
  // One event, one line, whatever the message holds; control characters
  // from a message (which could move the cursor or recolour the terminal)
  // become U+FFFD, as in the records listing.
  const std::string one_line = display_text(line, LineBreaks::kMark);
  std::lock_guard g(print_mu_);
  if (output_.out) output_.out(one_line);
}

// Shares print_mu_ with print(), so the two callbacks do not overlap. The mutex is not recursive:
// a callback must not print or warn through the runner.
void HeadlessRunner::warn(const std::string& line) {
  std::lock_guard g(print_mu_);
  if (output_.err) output_.err(line);
}

void HeadlessRunner::fail(const std::string& line) {
  std::lock_guard g(print_mu_);
  if (const auto& to = output_.error ? output_.error : output_.err) to(line);
}

// An empty function means that no service manager listens, and the notice is dropped.
void HeadlessRunner::notify(const std::string& state) {
  if (config_.notify) config_.notify(state);
}

void HeadlessRunner::keep_alive() {
  const std::int64_t now = clock().now_ms();
  if (last_keep_alive_ms_ >= 0 && now - last_keep_alive_ms_ < kTimerMs) return;
  last_keep_alive_ms_ = now;
  timer_ran();
  notify("WATCHDOG=1");
}

void HeadlessRunner::notify_running() {
  std::lock_guard g(own_mu_);
  notify(link_up_ ? "STATUS=running, logged in as " + own_name_
                  : "STATUS=platform link down, reconnecting; logged in as " + own_name_);
}

void HeadlessRunner::request_stop() {
  std::lock_guard g(wake_mu_);
  stop_ = true;
  wake_ = true;
}

bool HeadlessRunner::stopping() const { return stop_.load() || session_ended_.load(); }

bool HeadlessRunner::pause(std::int64_t ms) {
  if (!stopping()) clock().pause_ms(ms, wake_);
  return !stopping();
}

int HeadlessRunner::run() {
  notify("STATUS=signing in to the platform");
  if (int code = sign_in(); code != kExitOk) return stop_ ? kExitOk : code;
  const Resume resumed = resume();
  if (resumed == Resume::kStopped) {
    exit_path(false);
    return kExitOk;
  }
  if (resumed != Resume::kResumed && !login()) {
    exit_path(false);
    if (stop_) return kExitOk;
    return session_ended_ ? kExitSessionEnded : kExitLoginFailed;
  }
  start_main();
  print("running; SIGINT (Ctrl+C) or SIGTERM ends the robot");
  notify("READY=1");
  notify_running();
  while (!stopping()) {
    tick();
    pause(kTimerMs);
  }
  notify("STOPPING=1");
  if (stop_) {
    exit_path(true);
    return kExitOk;
  }
  fail("the WeChat session ended (logged in elsewhere or lost); start the robot again to log in");
  exit_path(false);
  return kExitSessionEnded;
}

int HeadlessRunner::sign_in() {
  SignInDefaults stored = read_config_txt(app().config_txt_path);
  std::u16string site = options_.site ? utf8_to_wide(*options_.site) : ansi_to_wide(stored.site);
  std::u16string account =
      options_.account ? utf8_to_wide(*options_.account) : ansi_to_wide(stored.name);
  if (site.empty() || account.empty()) {
    fail("no site or account: give --site and --account (config.txt holds neither)");
    return kExitBadInput;
  }
  install_automation_hooks();  // before the sign-in starts the link
  SignInResult r = platform_sign_in(site, account, utf8_to_wide(password_));
  password_.assign(password_.size(), '\0');
  if (!r.ok) {
    fail("platform sign-in failed: " + r.reason);
    return r.refused ? kExitSignInFailed : kExitPlatformUnreachable;
  }
  print(std::string(event_name(Event::SignedIn)) + " " + wide_to_utf8(site) + " " +
        wide_to_utf8(account));
  return kExitOk;
}

HeadlessRunner::Resume HeadlessRunner::resume() {
  wechat::StoredSession stored;
  if (!wechat::keep_session()) return Resume::kNotTried;
  switch (wechat::load_stored_session(stored)) {
    case wechat::StoredLoad::kNone:
      return Resume::kNotTried;
    case wechat::StoredLoad::kUnusable:
      warn(wechat::kStoredSessionExpired);
      return Resume::kNotTried;
    case wechat::StoredLoad::kLoaded:
      break;
  }
  print("resuming the stored WeChat session");
  notify("STATUS=resuming the stored WeChat session");
  // Resumed only once loaded and its first poll accepted; a refused webwxinit
  // or first synccheck, or silence past the deadline, hands over to the QR code.
  const std::int64_t deadline = clock().now_ms() + config_.login_timeout_ms;
  wechat::StoredLogin state = wechat::start_stored_login(stored) ? wechat::StoredLogin::kRunning
                                                                 : wechat::StoredLogin::kRefused;
  while (state == wechat::StoredLogin::kRunning && clock().now_ms() < deadline) {
    if (stop_) return Resume::kStopped;
    keep_alive();
    // Not pause(): a refused first poll ends the session before the login
    // thread is done, and the wait goes on until it is.
    sleep_ms(kProgressStepMs);
    state = wechat::stored_login_state();
  }
  if (stop_) return Resume::kStopped;
  if (state == wechat::StoredLogin::kResumed) return Resume::kResumed;
  // Its threads stop for good: a late answer to its webwxinit or first poll
  // must not act on the QR login that follows.
  const bool kept = wechat::abandon_stored_login();
  {
    // The given-up session's end is not the robot's.
    std::lock_guard g(wake_mu_);
    session_ended_ = false;
    wake_ = stop_.load();
  }
  warn(kept ? wechat::kStoredSessionUnanswered : wechat::kStoredSessionExpired);
  return Resume::kRefused;
}

bool HeadlessRunner::login() {
  using wechat::WatchResult;
  if (!wechat::start_qr_login()) {
    fail("could not fetch a login QR code from the WeChat login host");
    return false;
  }
  const std::string png = wechat::qr_image();
  std::filesystem::path path = std::filesystem::absolute(config_.qr_png_path);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    if (!out.flush()) warn("cannot write the QR picture to " + path.string());
  }
  wechat::mark_qr_drawn();
  std::string address;
  {
    std::lock_guard g(qr_mu_);
    address = qr_address_;
  }
  print(std::string(event_name(Event::QrShown)) + " " + path.string());
  notify("STATUS=waiting for the QR scan: " + path.string());
  if (std::string drawing = render_qr_blocks(address); !address.empty() && !drawing.empty()) {
    std::istringstream lines(drawing);
    for (std::string line; std::getline(lines, line);) print(line);
  }
  print("scan the code with the phone's WeChat and confirm the login");

  for (;;) {
    WatchResult r = wechat::watch_step();
    if (r == WatchResult::kExpired) {
      fail("二维码过期，请重新登录 (the QR code expired; start the robot again)");
      return false;
    }
    if (r == WatchResult::kLoginStarted) break;
    keep_alive();
    if (!pause(kLoginWatchMs)) return false;
  }
  notify("STATUS=QR code confirmed, logging in");
  const std::int64_t deadline = clock().now_ms() + config_.login_timeout_ms;
  while (app().login_stage.load() != 10) {
    // The login thread gave up (no credentials): nothing more will come.
    if (wechat::login_failed()) {
      fail("the WeChat login failed; start the robot again");
      return false;
    }
    if (clock().now_ms() >= deadline) {
      fail("登录超时，请重新登录! (the WeChat login did not complete)");
      return false;
    }
    keep_alive();
    if (!pause(kProgressStepMs)) return false;
  }
  return true;
}

void HeadlessRunner::start_main() {
  for (const std::string& name : robot_.start([this] { apply_clicks(); }))
    fail("the " + name + " could not be started");
}

// Applies the command line's choices to the loaded records, rules and tasks. A choice that matches
// nothing stored gives a warning and the remaining ones are still applied.
void HeadlessRunner::apply_clicks() {
  using namespace wechat;
  WechatState& w = wx();
  if (options_.reply_all) {
    RecordsReadLock records;
    for (FriendRecord& f : w.friends) f.auto_reply = 1;
    for (GroupRecord& g : w.groups) g.auto_reply = 1;
    print("automatic replies on for " + std::to_string(w.friends.size()) + " friends and " +
          std::to_string(w.groups.size()) + " groups");
  }
  for (const std::string& nick : options_.reply_to) {
    // The records hold nicknames in the ANSI code page, so the wanted name is converted once and
    // compared in that form.
    const std::string wanted = utf8_to_ansi(nick);
    int ticked = 0;
    RecordsReadLock records;
    for (FriendRecord& f : w.friends)
      if (same_display_name(f.NickName, wanted)) f.auto_reply = 1, ++ticked;
    for (GroupRecord& g : w.groups)
      if (same_display_name(g.NickName, wanted)) g.auto_reply = 1, ++ticked;
    // Several contacts may share a nickname, and all of them are switched on; only zero matches is
    // reported as a mistake.
    if (ticked == 0) {
      warn("--reply-to: no friend or group is called " + nick);
    } else {
      print("automatic replies on for " + nick);
    }
  }
  if (options_.listen_rule) {
    // The stored rules must be in memory before one can be enabled by number.
    load_rules();
    if (enable_rule(*options_.listen_rule)) {
      print("listen rule " + std::to_string(*options_.listen_rule) + " enabled");
    } else {
      warn("--listen-rule: no stored rule " + std::to_string(*options_.listen_rule));
    }
  }
  MassTaskTable& tasks = mass_state().table;
  for (int slot : options_.arm_tasks) {
    // Slots count from 0, so with three stored tasks 0 to 2 are accepted. Negative numbers were
    // already refused by parse_options().
    if (slot < tasks.count) {
      tasks.tasks[static_cast<std::size_t>(slot)].enabled = 1;
      print("mass task " + std::to_string(slot) + " armed");
    } else {
      warn("--arm-task: no stored task " + std::to_string(slot));
    }
  }
  if (options_.redpacket) {
    if (load_redpacket_rules()) {
      print("red-packet notification rules applied");
    } else {
      warn("--redpacket: no stored red-packet rules");
    }
  }
  if (options_.pause) {
    // A separate flag: the contacts' auto_reply marks set above stay as they are.
    behaviour().reply_paused = 1;
    print("automatic replies paused");
  }
}

void HeadlessRunner::mass_label_changed(const std::string& label) {
  // An empty label carries no progress, so no event is raised for it.
  if (!label.empty()) emit_event(Event::MassProgress, label);
}

void HeadlessRunner::paused_by_working_hours(bool paused) {
  print(paused ? "automatic replies paused by the working hours"
               : "automatic replies resumed by the working hours");
}

// keep_alive() comes after the robot's own tick on the same thread, so a tick that hangs also
// stops the keep-alives and a watchdog can notice. link_up_ starts as true, so the first tick
// reports the link only if it is down.
void HeadlessRunner::tick() {
  robot_.tick();
  keep_alive();
  const bool up = platform_link_up();
  if (up != link_up_) {
    link_up_ = up;
    if (up) {
      print("platform link up");
    } else {
      warn("platform link down, reconnecting");
    }
    notify_running();
  }
}

void HeadlessRunner::exit_path(bool logout) {
  robot::ExitReport r = robot_.exit(logout);
  if (r.busy_workers > 0)
    warn("some workers were still busy at exit (" + std::to_string(r.busy_workers) + ")");
  std::string line = "chat records written for " + std::to_string(r.written) + " contacts";
  if (r.failed > 0)
    line += "; " + std::to_string(r.failed) + " contacts' records could not be written";
  print(line);
  if (r.logged_out) {
    print("logged out");
  } else if (r.logout_not_confirmed) {
    print("logout not confirmed");
  } else if (r.session_not_stored) {
    print("WeChat session could not be stored; the next start may ask for the QR code");
  } else if (logout) {
    print("WeChat session kept for the next start");
  }
}

}  // namespace mirvo::cli
