// The mirvo-robot executable as an operator runs it: its exit codes, SIGTERM
// taking the exit path against the stand-ins, a session kept across restarts
// and what a service manager is told.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "automation/chat_records.h"
#include "core/text_util.h"
#include "tests/e2e/harness.h"
#include "tests/support/test_env.h"
#include "wechat/session_store.h"

// POSIX leaves this declaration to the program; spawn() walks the array to build the robot's
// environment.
extern char** environ;

namespace mirvo::e2e {
namespace {

constexpr int kWaitMs = 60000;
constexpr std::string_view kDroppedEnv[] = {
    "MIRVO_PASSWORD=", "NOTIFY_SOCKET=", "WATCHDOG_USEC=", "WATCHDOG_PID="};

class RobotProcess : public test::TestEnv {
 protected:
  void TearDown() override {
    others_.push_back(pid_);
    for (const pid_t pid : others_)
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    if (standin_) standin_->stop();
    TestEnv::TearDown();
  }

  // Starts the robot with `args` in `work_dir` (default: the test's folder);
  // its output goes to NAME.out and NAME.err in the test's folder.
  void spawn(std::vector<std::string> args, const std::string& password,
             const std::string& name = "robot", const std::vector<std::string>& extra_env = {},
             const std::string& work_dir = "") {
    name_ = name;
    args.insert(args.begin(), exe_);
    // A service manager running the tests hands them its own notify socket
    // and watchdog: the robot must see only the test's.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      const bool dropped =
          std::any_of(std::begin(kDroppedEnv), std::end(kDroppedEnv),
                      [&](std::string_view name) { return v.substr(0, name.size()) == name; });
      if (!dropped) env_text.emplace_back(v);
    }
    if (!password.empty()) env_text.push_back("MIRVO_PASSWORD=" + password);
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    pid_ = spawn_program(args, env_text, work_dir.empty() ? dir() : work_dir, dir() + name + ".out",
                         dir() + name + ".err");
    ASSERT_GT(pid_, 0);
  }
  // The exit code once the robot ended (-1 when it was still running).
  int exit_code(int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  bool output_has(const std::string& part, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
      if (read_file(dir() + name_ + ".out").find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string output() {
    return read_file(dir() + name_ + ".out") + read_file(dir() + name_ + ".err");
  }

  pid_t pid_ = -1;
  std::vector<pid_t> others_;  // robots besides pid_, killed at the end too
  std::string name_ = "robot";
  std::string exe_ = MIRVO_ROBOT_EXE;
  std::unique_ptr<standin::Standin> standin_;
};

TEST_F(RobotProcess, BadInputEndsWithCodeOneBeforeAnythingStarts) {
  write_file("bad.ini", "[tls]\nverify = perhaps\n");
  struct Case {
    std::vector<std::string> args;
    std::string password;
    std::string message;
  } cases[] = {
      {{"--headless", "--password", "x"}, "p", "never taken from the command line"},
      {{"--headless", "--settings", "bad.ini"}, "p", "perhaps"},
      {{"--headless", "--settings", "missing.ini"}, "p", "missing.ini"},
      {{"--headless", "--site", "s", "--account", "a"}, "", "MIRVO_PASSWORD"},
      {{"--headlessly"},
       "p",
       "mirvo-robot: unrecognized option '--headlessly'\nTry 'mirvo-robot --help'.\n"},
  };
  for (const Case& c : cases) {
    spawn(c.args, c.password);
    EXPECT_EQ(exit_code(kWaitMs), 1) << c.message;
    EXPECT_NE(output().find(c.message), std::string::npos) << output();
  }
}

TEST_F(RobotProcess, HelpAndVersionPrintAndEndWithCodeZero) {
  spawn({"--help"}, "");
  EXPECT_EQ(exit_code(kWaitMs), 0) << output();
  EXPECT_EQ(read_file(dir() + "robot.out").rfind("Usage: mirvo-robot", 0), 0u) << output();
  EXPECT_EQ(read_file(dir() + "robot.err"), "");
  spawn({"--version", "--headless"}, "");
  EXPECT_EQ(exit_code(kWaitMs), 0) << output();
  EXPECT_TRUE(std::regex_match(output(), std::regex("mirvo-robot [0-9]+(\\.[0-9]+)+\n")))
      << output();
}

// The line forms the README lists for standard output.
bool documented_event(const std::string& line) {
  static const std::regex forms[] = {
      std::regex("signed-in .+ .+"),
      std::regex("qr-shown /.+"),
      std::regex("(?: |▀|▄|█)+"),  // the QR code drawn in the terminal
      std::regex("scan the code with the phone's WeChat and confirm the login"),
      std::regex("scanned"),
      std::regex("logged-in .* friends=[0-9]+ groups=[0-9]+"),
      std::regex("resuming the stored WeChat session"),
      std::regex("automatic replies on for .+"),
      std::regex("automatic replies (paused|resumed)( by the working hours)?"),
      std::regex("listen rule [0-9] enabled|mass task [0-9] armed"),
      std::regex("red-packet notification rules applied"),
      std::regex("running; SIGINT \\(Ctrl\\+C\\) or SIGTERM ends the robot"),
      std::regex("received .+ \\((friend|group), (text|image|voice|system notice)\\): .*"),
      std::regex("(relayed|answered|forwarded|red-packet) .+: .*"),
      std::regex(
          "answered-file .+: (picture|voice) (saved as .+|could not be saved \\(-?[0-9]+\\))"),
      std::regex("(mass|notice) .+"),
      std::regex("platform link up"),
      std::regex("session-ended.*"),
      std::regex("chat records written for [0-9]+ contacts(; [0-9]+ contacts' records could not "
                 "be written)?"),
      std::regex("logged out|logout not confirmed|WeChat session kept for the next start"),
  };
  for (const std::regex& form : forms)
    if (std::regex_match(line, form)) return true;
  return false;
}

TEST_F(RobotProcess, StandardOutputHoldsOnlyEventLinesAndCtrlCEndsQuietly) {
  standin::Options options = RobotHarness::fast_options();
  options.ws_ping_interval_ms = 200;  // pings answered while it runs
  standin_ = std::make_unique<standin::Standin>(options);
  std::string err;
  ASSERT_TRUE(standin_->start(&err)) << err;
  // program_dir is the test's own folder, which is where log_0.txt is read at the end;
  // download_dir is the folder the saved picture is expected in.
  write_file("settings.ini", standin_->settings_ini() + "\n[platform]\ndownload_dir = " + dir() +
                                 "downloads\n\n[files]\nprogram_dir = " + dir() + "\n");
  spawn({"--headless", "--settings", "settings.ini", "--site", "mirvo", "--account", "agent",
         "--reply-all"},
        "secret");
  ASSERT_TRUE(output_has("running;", kWaitMs)) << output();
  // The same id serves as the sender of the injected text and as the visitor named in the pushed
  // frame.
  const std::string zhang = standin_->scenario().resolve("张三");
  // A message of two lines stays one event line.
  standin_->inject_text(zhang, "第一行\n第二行");
  ASSERT_TRUE(output_has("relayed 张三: 第一行↵第二行\n", kWaitMs)) << output();
  ASSERT_TRUE(output_has("answered 张三: 收到：第一行", kWaitMs)) << output();
  // A picture answer is saved, and said so.
  const std::string url = standin_->add_file("p.png", {"image/png", "PNGBYTES"});
  // The JSON is pieced together from raw literals without escaping, so the id and the URL must
  // contain no quotes or backslashes.
  standin_->push_frame(R"({"o_type":"message","message_type":2,"visitor":")" + zhang +
                       R"(","pic_url":")" + url + R"("})");
  ASSERT_TRUE(
      output_has("answered-file 张三: picture saved as " + dir() + "downloads/p.png.png", kWaitMs))
      << output();
  // Has to come before the signal: the log is searched for "pong" below, and an ended robot
  // answers no more pings.
  ASSERT_TRUE(standin_->wait_for([&] { return standin_->pongs_received() > 0; }, kWaitMs));

  // The steady clock is not moved by changes to the system time, so the measured exit time holds.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(pid_, SIGINT), 0);
  EXPECT_EQ(exit_code(kWaitMs), 0) << output();
  // Meant to take well under a second; only a wait of whole seconds fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  EXPECT_EQ(read_file(dir() + "robot.err"), "");

  // Read after the exit, so the last line is complete and the lines of the exit path are included.
  const std::string out = read_file(dir() + "robot.out");
  std::istringstream lines(out);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count)
    EXPECT_TRUE(documented_event(line)) << "not an event line: " << line;
  // Checking each line proves nothing when there are hardly any; the minimum makes sure a real run
  // was examined.
  EXPECT_GT(count, 10);
  EXPECT_NE(out.find("received 张三 (friend, text): 第一行↵第二行\n"), std::string::npos) << out;
  // The line breaks on both sides demand the whole line. Without --keep-session the exit ends the
  // WeChat session.
  EXPECT_NE(out.find("\nlogged out\n"), std::string::npos) << out;
  // The diagnostics that used to reach the console are in the log.
  const std::string log = read_file(dir() + "log_0.txt");
  for (const char* part : {"Request Header", "pong", "IMAGE: ", "download: "})
    EXPECT_NE(log.find(part), std::string::npos) << part;
}

TEST_F(RobotProcess, SignInFailuresSayWhy) {
  standin_ = std::make_unique<standin::Standin>(RobotHarness::fast_options());
  std::string err;
  ASSERT_TRUE(standin_->start(&err)) << err;
  write_file("standin.ini", standin_->settings_ini());
  // Nothing listens on port 1.
  write_file("nowhere.ini", "[platform]\nchat_host = 127.0.0.1:1\n");
  // A refusal ends with 2, which the service does not restart; a platform
  // that cannot be reached or answers garbage (a proxy while it restarts)
  // ends with 5, which it does.
  struct Case {
    // The unreachable platform appears twice with the same reason and code, once with --verbose,
    // so that switch may change only what else reaches standard error.
    std::string settings, password;
    bool verbose, bad_gateway;
    std::string reason;
    int code;
  } cases[] = {
      {"standin.ini", "wrong", false, false,
       "platform sign-in failed: the platform refused the site, account or password (HTTP 403", 2},
      {"nowhere.ini", "secret", false, false,
       "platform sign-in failed: the platform at 127.0.0.1:1 is unreachable: ", 5},
      {"nowhere.ini", "secret", true, false,
       "platform sign-in failed: the platform at 127.0.0.1:1 is unreachable: ", 5},
      {"standin.ini", "secret", false, true,
       "platform sign-in failed: the platform at " + standin_->chat_host() +
           " answered, but the answer was not understood (HTTP 502",
       5},
  };
  for (const Case& c : cases) {
    if (c.bad_gateway) {
      standin::Fault gateway;
      gateway.side = standin::Side::platform;
      gateway.kind = standin::Fault::status;
      gateway.http_status = 502;
      gateway.path = "/public/wkauth";
      standin_->add_fault(gateway);
    }
    std::vector<std::string> args = {"--headless", "--settings", c.settings, "--site",
                                     "mirvo",      "--account",  "agent"};
    if (c.verbose) args.push_back("--verbose");
    spawn(args, c.password);
    EXPECT_EQ(exit_code(kWaitMs), c.code) << output();
    // A failed sign-in is no event, so programs that read standard output get nothing to parse.
    EXPECT_EQ(read_file(dir() + "robot.out"), "");
    const std::string errors = read_file(dir() + "robot.err");
    EXPECT_NE(errors.find("mirvo-robot: " + c.reason), std::string::npos) << errors;
    // The log's entries reach standard error with --verbose only.
    EXPECT_EQ(errors.find("no answer to wkauth") != std::string::npos, c.verbose) << errors;
    if (!c.verbose) {
      EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    }
  }
}

TEST_F(RobotProcess, UnderTheJournalEachStandardErrorLineCarriesItsLevel) {
  standin_ = std::make_unique<standin::Standin>(RobotHarness::fast_options());
  std::string err;
  ASSERT_TRUE(standin_->start(&err)) << err;
  write_file("settings.ini", standin_->settings_ini() + "\n[files]\nprogram_dir = " + dir() + "\n");
  // What systemd sets for a service whose standard error is the journal; the
  // robot's file keeps its inode when the spawn opens it again.
  auto journal_of = [&](const std::string& name) {
    write_file(name + ".err", "");
    struct stat st {};
    EXPECT_EQ(stat((dir() + name + ".err").c_str(), &st), 0);
    return "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  };
  const std::vector<std::string> run = {"--headless", "--settings", "settings.ini", "--site",
                                        "mirvo",      "--account",  "agent",        "--verbose"};
  std::vector<std::string> args = run;
  args.insert(args.end(), {"--reply-to", "无此人"});
  spawn(args, "secret", "warned", {journal_of("warned")});
  ASSERT_TRUE(output_has("running;", kWaitMs)) << output();
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(exit_code(kWaitMs), 0) << output();
  const std::string warned = read_file(dir() + "warned.err");
  EXPECT_NE(warned.find("\n<4>mirvo-robot: --reply-to: no friend or group is called 无此人\n"),
            std::string::npos)
      << warned;
  // The diagnostics are debug entries, line by line.
  std::istringstream lines(warned);
  int debug = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("<4>") || line.starts_with("<7>")) << line;
    debug += line.starts_with("<7>");
  }
  EXPECT_GT(debug, 10);

  spawn(run, "wrong", "failed", {journal_of("failed")});
  EXPECT_EQ(exit_code(kWaitMs), 2) << output();
  EXPECT_NE(read_file(dir() + "failed.err").find("\n<3>mirvo-robot: platform sign-in failed: "),
            std::string::npos)
      << output();
  spawn({"--what"}, "", "option", {journal_of("option")});
  EXPECT_EQ(exit_code(kWaitMs), 1) << output();
  EXPECT_EQ(read_file(dir() + "option.err").rfind("<3>mirvo-robot: unrecognized option", 0), 0u)
      << output();

  // Inherited by a program whose standard error went elsewhere: plain lines.
  const std::string elsewhere = journal_of("elsewhere");
  spawn({"--what"}, "", "plain", {elsewhere});
  EXPECT_EQ(exit_code(kWaitMs), 1) << output();
  EXPECT_EQ(read_file(dir() + "plain.err").rfind("mirvo-robot: unrecognized option", 0), 0u)
      << output();
}

// SIGTERM (the service manager) and SIGHUP (the terminal or SSH session
// closed) take the exit path: chat records written, logged out, code 0.
TEST_F(RobotProcess, StopSignalsTakeTheExitPath) {
  for (const int sig : {SIGTERM, SIGHUP}) {
    standin_ = std::make_unique<standin::Standin>(RobotHarness::fast_options());
    std::string err;
    ASSERT_TRUE(standin_->start(&err)) << err;
    write_file("settings.ini",
               standin_->settings_ini() + "\n[files]\nprogram_dir = " + dir() + "\n");
    spawn({"--headless", "--settings", "settings.ini", "--site", "mirvo", "--account", "agent",
           "--reply-all"},
          "secret");
    ASSERT_TRUE(output_has("running;", kWaitMs)) << output();
    const std::string zhang = standin_->scenario().resolve("张三");
    const std::string text = "进程里的消息 " + std::to_string(sig);
    standin_->inject_text(zhang, text);
    ASSERT_TRUE(standin_->wait_for(
        [&] {
          for (const standin::SentText& t : standin_->sent_texts())
            if (t.content == "收到：" + text) return true;
          return false;
        },
        kWaitMs))
        << output();
    ASSERT_EQ(kill(pid_, sig), 0);
    EXPECT_EQ(exit_code(kWaitMs), 0) << sig << output();
    EXPECT_TRUE(standin_->logged_out()) << sig;
    const std::string records =
        read_file(chat_record_path(A(u"张三"), ChatKind::kFriend, standin_->session()->wxuin));
    EXPECT_NE(records.find(A(utf8_to_wide("收到：" + text))), std::string::npos) << sig;
    standin_->stop();
  }
}

// Two robots against one stand-in of two accounts, each with its account's
// settings, sign-in and folder: each relays and answers its own friend's
// text, and nothing of one account reaches the other's robot or agent.
TEST_F(RobotProcess, TwoRobotsOnTwoAccountsOfOneStandinKeepToTheirOwn) {
  standin::Options o = RobotHarness::fast_options();
  o.accounts = 2;
  standin_ = std::make_unique<standin::Standin>(o);
  std::string err;
  ASSERT_TRUE(standin_->start(&err)) << err;
  for (int i = 1; i <= 2; ++i) {
    const std::string n = std::to_string(i);
    const std::string folder = dir() + "robot" + n + "/";
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    write_file("robot" + n + "/settings.ini",
               standin_->account(i).settings_ini() + "\n[files]\nprogram_dir = " + folder + "\n");
    spawn({"--headless", "--settings", folder + "settings.ini", "--site", "mirvo" + n, "--account",
           "agent" + n, "--reply-all"},
          "secret", "robot" + n, {}, folder);
    others_.push_back(std::exchange(pid_, -1));
  }
  for (int i = 1; i <= 2; ++i) {
    standin::Standin& a = standin_->account(i);
    name_ = "robot" + std::to_string(i);
    ASSERT_TRUE(output_has("running;", kWaitMs)) << output();
    ASSERT_TRUE(a.wait_for([&] { return a.websocket_count() == 1; }, kWaitMs)) << output();
  }
  auto answers = [&](int i, const std::string& text) {
    int n = 0;
    for (const standin::SentText& t : standin_->account(i).sent_texts())
      n += t.content == "收到：" + text;
    return n;
  };
  auto relayed = [&](int i, const std::string& text) {
    int n = 0;
    for (const standin::VisitorMessage& m : standin_->account(i).visitor_messages())
      n += m.content == text;
    return n;
  };
  for (int i = 1; i <= 2; ++i) {
    standin::Standin& a = standin_->account(i);
    const std::string friend_name = a.scenario().resolve("张三-" + std::to_string(i));
    ASSERT_FALSE(friend_name.empty());
    const std::string text = "给" + std::to_string(i) + "号的消息";
    a.inject_text(friend_name, text);
    ASSERT_TRUE(a.wait_for([&] { return answers(i, text) == 1; }, kWaitMs)) << output();
    EXPECT_EQ(a.sent_texts().back().to, friend_name);
    EXPECT_EQ(relayed(i, text), 1);
    EXPECT_EQ(relayed(3 - i, text), 0);
    EXPECT_EQ(answers(3 - i, text), 0);
  }
  for (const pid_t pid : others_) ASSERT_EQ(kill(pid, SIGTERM), 0);
  for (pid_t& pid : others_) {
    pid_ = std::exchange(pid, -1);
    EXPECT_EQ(exit_code(kWaitMs), 0) << output();
  }
  EXPECT_TRUE(standin_->account(1).logged_out());
  EXPECT_TRUE(standin_->account(2).logged_out());
}

// A second signal while the exit path waits (here on a logout the service
// holds) ends the robot at once, with the chat records already on disk.
TEST_F(RobotProcess, ASecondSignalDuringTheExitPathEndsAtOnce) {
  standin_ = std::make_unique<standin::Standin>(RobotHarness::fast_options());
  std::string err;
  ASSERT_TRUE(standin_->start(&err)) << err;
  write_file("settings.ini", standin_->settings_ini() + "\n[files]\nprogram_dir = " + dir() + "\n");
  spawn({"--headless", "--settings", "settings.ini", "--site", "mirvo", "--account", "agent",
         "--reply-all"},
        "secret");
  ASSERT_TRUE(output_has("running;", kWaitMs)) << output();
  const std::string zhang = standin_->scenario().resolve("张三");
  standin_->inject_text(zhang, "退出前的消息");
  ASSERT_TRUE(standin_->wait_for(
      [&] {
        for (const standin::SentText& t : standin_->sent_texts())
          if (t.content == "收到：退出前的消息") return true;
        return false;
      },
      kWaitMs))
      << output();
  standin::Fault held;
  held.kind = standin::Fault::delay;
  held.path = "webwxlogout";
  held.delay_ms = 20000;
  standin_->add_fault(held);
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  const std::string records_file =
      chat_record_path(A(u"张三"), ChatKind::kFriend, standin_->session()->wxuin);
  // The records are written before the logout, which the service now holds.
  ASSERT_TRUE(test::eventually(
      [&] { return read_file(records_file).find(A(u"收到：退出前的消息")) != std::string::npos; },
      kWaitMs))
      << output();
  const auto second = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(pid_, SIGINT), 0);
  EXPECT_EQ(exit_code(kWaitMs), 128 + SIGINT) << output();
  // Well inside the logout's own 5-second bound.
  EXPECT_LT(std::chrono::steady_clock::now() - second, std::chrono::seconds(2));
  EXPECT_EQ(output().find("logout not confirmed"), std::string::npos) << output();
}

// A service manager's notify socket: what the robot tells it, one datagram
// per notice.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    // SOCK_NONBLOCK lets drain() stop at an empty queue instead of waiting for another notice.
    // SOCK_CLOEXEC keeps the spawned robot from inheriting the manager's end.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Keeps the copy within the fixed array and always terminated.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    // The result is kept instead of reported here, since a constructor cannot use ASSERT; tests
    // check bound() before they start a robot.
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~NotifySocket() { close(fd_); }
  bool bound() const { return bound_; }
  // Every notice received so far.
  std::vector<std::string> drain() {
    char buf[4096];
    // Each recv() takes one datagram, so one entry is one notice of at most 4096 bytes. The loop
    // ends with -1 when the queue is empty. Notices wait in the socket until read, so those sent
    // just before the robot ended are still found.
    for (ssize_t n; (n = recv(fd_, buf, sizeof buf, 0)) > 0;) notices_.emplace_back(buf, n);
    return notices_;
  }
  // Looks without waiting, through earlier notices too, so the order of the checks does not
  // matter. Call it only after something else has shown that the notice is due.
  bool has(const std::string& part) {
    for (const std::string& n : drain())
      if (n.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  std::vector<std::string> notices_;
};

class KeptSession : public RobotProcess {
 protected:
  void SetUp() override {
    RobotProcess::SetUp();
    standin_ = std::make_unique<standin::Standin>(RobotHarness::fast_options());
    std::string err;
    ASSERT_TRUE(standin_->start(&err)) << err;
    write_file("settings.ini",
               standin_->settings_ini() + "\n[files]\nprogram_dir = " + dir() + "\n");
    zhang_ = standin_->scenario().resolve("张三");
  }
  // Each start needs its own name: with a shared one, the checks could no longer tell which robot
  // wrote a line, and a failure would show the wrong output.
  void start_robot(const std::string& name, const std::vector<std::string>& env = {}) {
    spawn({"--headless", "--settings", "settings.ini", "--site", "mirvo", "--account", "agent",
           "--reply-all", "--keep-session"},
          "secret", name, env);
  }
  // A friend's text reaches the platform and its answer comes back.
  bool answered(const std::string& text) {
    standin_->inject_text(zhang_, text);
    return standin_->wait_for(
        [&] {
          for (const standin::SentText& t : standin_->sent_texts())
            if (t.content == "收到：" + text) return true;
          return false;
        },
        kWaitMs);
  }
  int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      ++n;
    return n;
  }
  std::string zhang_;
};

TEST_F(KeptSession, SigtermKeepsTheSessionAndTheNextStartGoesOnWithoutAScan) {
  NotifySocket manager(dir() + "notify.sock");
  ASSERT_TRUE(manager.bound());
  // These are the variables systemd gives a service that reports its state. The watchdog period is
  // in microseconds, so 30000000 is 30 seconds.
  start_robot("first", {"NOTIFY_SOCKET=" + dir() + "notify.sock", "WATCHDOG_USEC=30000000"});
  ASSERT_TRUE(output_has("running;", kWaitMs)) << output();
  ASSERT_TRUE(answered("第一次的消息")) << output();
  // has() does not wait; the answered message above gives the robot time to have sent these
  // notices.
  EXPECT_TRUE(manager.has("STATUS=waiting for the QR scan: " + dir() + "login_qr.png"));
  EXPECT_TRUE(manager.has("STATUS=logged in as Mirvo小助手"));
  EXPECT_TRUE(manager.has("READY=1"));
  EXPECT_TRUE(manager.has("WATCHDOG=1"));

  struct stat st {};
  // Checked while the robot still runs, so a session written only at exit would fail here.
  ASSERT_EQ(stat((dir() + "session_0.json").c_str(), &st), 0) << output();
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(exit_code(kWaitMs), 0) << output();
  EXPECT_TRUE(manager.has("STOPPING=1"));
  EXPECT_FALSE(standin_->logged_out());
  EXPECT_NE(output().find("WeChat session kept for the next start"), std::string::npos);

  // The credentials are on disk in the jar and the stored session only.
  const standin::Standin::SessionValues v = *standin_->session();
  // Gathers all that the first run told anyone: both streams, the log and the notices. It has to
  // happen before the second start, which changes the files output() reads.
  std::string shown = output() + read_file(dir() + "log_0.txt");
  for (const std::string& n : manager.drain()) shown += n + "\n";
  for (const std::string& secret : {v.skey, v.wxsid, v.pass_ticket, v.data_ticket}) {
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
  }
  // The baseline for the second run: an unchanged number shows that no QR code was fetched,
  // whatever the robot printed.
  const std::size_t qr_fetches = standin_->requests_to("/qrcode/").size();

  start_robot("second");
  ASSERT_TRUE(output_has("running;", kWaitMs)) << output();
  EXPECT_NE(output().find("resuming the stored WeChat session"), std::string::npos);
  EXPECT_EQ(output().find("qr-shown"), std::string::npos) << output();
  EXPECT_EQ(standin_->requests_to("/qrcode/").size(), qr_fetches);
  for (const standin::RecordedRequest& r : standin_->rejections())
    ADD_FAILURE() << r.target << ": " << r.rejection;
  ASSERT_TRUE(answered("第二次的消息")) << output();
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(exit_code(kWaitMs), 0) << output();

  const std::string records =
      read_file(chat_record_path(A(u"张三"), ChatKind::kFriend, standin_->session()->wxuin));
  // Messages of both runs must be in the same file, so the second exit may not replace what the
  // first one wrote.
  for (const char16_t* text :
       {u"第一次的消息", u"收到：第一次的消息", u"第二次的消息", u"收到：第二次的消息"})
    EXPECT_NE(records.find(A(text)), std::string::npos) << wide_to_utf8(text);
}

TEST_F(KeptSession, ExpiredOrDamagedSessionFallsBackToTheQrCode) {
  start_robot("first");
  ASSERT_TRUE(output_has("running;", kWaitMs)) << output();
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  ASSERT_EQ(exit_code(kWaitMs), 0) << output();
  const std::string kept = read_file(dir() + "session_0.json");
  ASSERT_FALSE(kept.empty());

  // `arrange` spoils the session just before a start. The cases build on each other: each ends
  // with a fresh login and a kept session, which the next one spoils again.
  struct Case {
    std::string name;
    std::function<void()> arrange;
  } cases[] = {
      {"expired", [&] { standin_->expire_session(); }},
      {"cut-short", [&] { write_file("session_0.json", kept.substr(0, kept.size() / 2)); }},
      {"foreign",
       [&] {
         std::string text = kept;
         std::size_t at = text.find(standin_->api_host());
         // replace() throws when the host was not found, so the case cannot run by accident with
         // an unchanged file.
         text.replace(at, standin_->api_host().size(), "wx.example.org");
         write_file("session_0.json", text);
       }},
      // webwxinit still takes it; its first synccheck answers 1101.
      {"ended-at-first-poll", [&] { standin_->end_session("1101"); }},
  };
  for (const Case& c : cases) {
    // No robot is running at this point, so nothing overwrites the altered file before it is read.
    c.arrange();
    start_robot(c.name);
    ASSERT_TRUE(output_has("running;", kWaitMs)) << c.name << "\n" << output();
    const std::string err = read_file(dir() + c.name + ".err");
    // Expects the same single message for all four causes, on standard error and not among the
    // event lines.
    EXPECT_EQ(count(err, wechat::kStoredSessionExpired), 1) << c.name << "\n" << err;
    // A session that never resumed was neither logged in nor ended: the one
    // login is the QR code's.
    const std::string out = read_file(dir() + c.name + ".out");
    EXPECT_NE(out.find("qr-shown"), std::string::npos) << c.name;
    // A missing line gives npos, which would pass this comparison too; the count that follows
    // makes sure the line exists.
    EXPECT_GT(out.find("\nlogged-in "), out.find("qr-shown")) << c.name << "\n" << out;
    EXPECT_EQ(count(out, "\nlogged-in "), 1) << c.name << "\n" << out;
    EXPECT_EQ(count(out, "session-ended"), 0) << c.name << "\n" << out;
    ASSERT_TRUE(answered("回退后的消息" + c.name)) << c.name << "\n" << output();
    // The new session is the one stored now.
    EXPECT_NE(read_file(dir() + "session_0.json").find(standin_->session()->skey),
              std::string::npos)
        << c.name;
    // A regular stop keeps the new session on both sides, which the next case needs as its
    // starting point.
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    ASSERT_EQ(exit_code(kWaitMs), 0) << output();
  }
}

TEST_F(KeptSession, ASessionThatCannotBeStoredIsToldAndNotCalledKept) {
  // A folder where the file's temporary copy goes: every write fails.
  std::filesystem::create_directory(dir() + "session_0.json.tmp");
  start_robot("first");
  ASSERT_TRUE(output_has("running;", kWaitMs)) << output();
  // Failing to store the session must not disturb the running robot: messages are still answered
  // and the exit code stays 0.
  ASSERT_TRUE(answered("存不下的会话")) << output();
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(exit_code(kWaitMs), 0) << output();
  // Told exactly once, however often storing was tried.
  EXPECT_EQ(count(output(), "notice " + wide_to_utf8(wechat::kSessionNotStored)), 1) << output();
  EXPECT_NE(output().find("WeChat session could not be stored; the next start may ask for the QR "
                          "code"),
            std::string::npos)
      << output();
  EXPECT_EQ(output().find("WeChat session kept"), std::string::npos) << output();
}

// What the journal keeps across restarts: each text is relayed at least
// once, its answer sent at least once, and the chat records hold each once.
class JournalRestarts : public KeptSession {
 protected:
  int relayed(const std::string& text) {
    int n = 0;
    for (const standin::VisitorMessage& m : standin_->visitor_messages()) n += m.content == text;
    return n;
  }
  int answers_sent(const std::string& text) {
    int n = 0;
    for (const standin::SentText& t : standin_->sent_texts()) n += t.content == "收到：" + text;
    return n;
  }
  std::string records_of(const std::string& nickname_utf8) {
    return read_file(chat_record_path(utf8_to_ansi(nickname_utf8), ChatKind::kFriend,
                                      standin_->session()->wxuin));
  }
  void stop_robot() {
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    ASSERT_EQ(exit_code(kWaitMs), 0) << output();
  }
  // Every text relayed and answered, and recorded once with its answer.
  void expect_whole(const std::string& nickname, const std::vector<std::string>& texts) {
    const std::string records = records_of(nickname);
    int repeats = 0, repeated = 0;
    for (const std::string& t : texts) {
      EXPECT_GE(relayed(t), 1) << t;
      EXPECT_GE(answers_sent(t), 1) << t;
      repeats += std::max(0, relayed(t) - 1);
      repeated += relayed(t) > 1;
      EXPECT_EQ(count(records, ")\r\n" + utf8_to_ansi(t) + "#]#"), 1) << t;
      EXPECT_GE(count(records, ")\r\n" + utf8_to_ansi("收到：" + t) + "#]#"), 1) << t;
    }
    std::cout << "[ repeats  ] " << repeated << " of " << texts.size()
              << " texts relayed more than once, " << repeats << " repeats in all\n";
  }
  // Once every text of each friend (id, nickname) is answered, the robot
  // stops and each friend's texts are whole.
  void expect_all_whole(const std::vector<std::pair<std::string, std::string>>& friends,
                        const std::vector<std::vector<std::string>>& texts) {
    auto all_answered = [&] {
      for (const auto& list : texts)
        for (const std::string& t : list)
          if (answers_sent(t) == 0) return false;
      return true;
    };
    ASSERT_TRUE(standin_->wait_for(all_answered, 3 * kWaitMs)) << output();
    stop_robot();
    for (std::size_t f = 0; f < friends.size(); ++f) expect_whole(friends[f].second, texts[f]);
  }
};

TEST_F(JournalRestarts, ATextTakenWhileThePlatformIsDownIsRelayedAfterTheRestart) {
  start_robot("first");
  ASSERT_TRUE(output_has("running;", kWaitMs)) << output();
  ASSERT_TRUE(answered("平台停机前")) << output();
  standin_->add_fault({standin::Side::platform, standin::Fault::refuse, "", -1});
  standin_->close_websockets();
  // Once the robot knows: a text written on the closing link is taken by the
  // platform's TCP and dropped by the platform, which no robot can see.
  ASSERT_TRUE(test::eventually(
      [&] {
        return read_file(dir() + "log_0.txt").find("platform link down") != std::string::npos;
      },
      kWaitMs));
  const std::string text = "平台停机时 é°© 運誠";
  standin_->inject_text(zhang_, text);
  ASSERT_TRUE(output_has(text, kWaitMs)) << output();
  stop_robot();
  EXPECT_EQ(relayed(text), 0);

  standin_->clear_faults();
  start_robot("second");
  ASSERT_TRUE(output_has("replayed ", kWaitMs)) << output();
  ASSERT_TRUE(standin_->wait_for([&] { return answers_sent(text) >= 1; }, kWaitMs)) << output();
  stop_robot();
  expect_whole("张三", {"平台停机前", text});
  struct stat st {};
  ASSERT_EQ(stat((dir() + "journal_0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(JournalRestarts, TextsQueuedBehindABusyDispatcherAreRelayedAfterTheRestart) {
  start_robot("first");
  ASSERT_TRUE(output_has("running;", kWaitMs)) << output();
  // The picture's download keeps the dispatcher busy past the exit.
  standin_->add_fault({standin::Side::wechat, standin::Fault::delay, "webwxgetmsgimg", 1, 30000});
  standin_->inject_image(zhang_);
  ASSERT_TRUE(output_has("(friend, image)", kWaitMs)) << output();
  std::vector<std::string> texts;
  const std::size_t polls = standin_->requests_to("synccheck").size();
  for (int i = 0; i < 3; ++i) {
    texts.push_back("排队的消息" + std::to_string(i));
    standin_->inject_text(zhang_, texts.back());
  }
  // The poll after the answer that brought them: they are queued.
  ASSERT_TRUE(standin_->wait_for(
      [&] { return standin_->requests_to("synccheck").size() >= polls + 2; }, kWaitMs))
      << output();
  EXPECT_EQ(output().find(texts[0]), std::string::npos) << output();
  stop_robot();
  for (const std::string& t : texts) EXPECT_EQ(relayed(t), 0) << t;

  start_robot("second");
  ASSERT_TRUE(output_has("replayed ", kWaitMs)) << output();
  ASSERT_TRUE(standin_->wait_for(
      [&] { return answers_sent(texts[0]) && answers_sent(texts[1]) && answers_sent(texts[2]); },
      kWaitMs))
      << output();
  stop_robot();
  expect_whole("张三", texts);
}

TEST_F(JournalRestarts, ABurstSurvivesKillNineAtSeveralMoments) {
  const std::vector<std::pair<std::string, std::string>> friends = {
      {zhang_, "张三"},
      {standin_->scenario().resolve("Anna \"A\" O'Neil"), "Anna \"A\" O'Neil"},
      {standin_->scenario().resolve("김민수🙂"), "김민수🙂"}};
  std::vector<std::vector<std::string>> texts(friends.size());
  constexpr int kTexts = 300;
  int run = 0;
  start_robot("run0");
  ASSERT_TRUE(output_has("running;", kWaitMs)) << output();
  // Killed after these many answers went out: during the burst, early and late.
  for (std::size_t kill_after : {std::size_t{20}, std::size_t{120}, std::size_t{250}}) {
    for (int i = 0; i < kTexts / 3; ++i) {
      const std::size_t f = static_cast<std::size_t>(i) % friends.size();
      texts[f].push_back("突发" + std::to_string(run) + "-" + std::to_string(i));
      standin_->inject_text(friends[f].first, texts[f].back());
    }
    ASSERT_TRUE(
        standin_->wait_for([&] { return standin_->sent_texts().size() >= kill_after; }, kWaitMs))
        << output();
    ASSERT_EQ(kill(pid_, SIGKILL), 0);
    EXPECT_EQ(exit_code(kWaitMs), 128 + SIGKILL);
    start_robot("run" + std::to_string(++run));
    ASSERT_TRUE(output_has("running;", kWaitMs)) << output();
  }
  expect_all_whole(friends, texts);
}

// The moments a kill from outside cannot aim at, each reached by the test
// build's crash point: the robot dies there (a taken message journaled and
// not yet dispatched, an answer journaled and recorded and not yet sent, a
// chat-record file written and its entries not yet marked), and the next
// start finishes everything once.
TEST_F(JournalRestarts, ABurstSurvivesKillNineAtEachInnerMoment) {
  exe_ = MIRVO_ROBOT_FAULTS_EXE;
  const std::vector<std::pair<std::string, std::string>> friends = {
      {zhang_, "张三"}, {standin_->scenario().resolve("Anna \"A\" O'Neil"), "Anna \"A\" O'Neil"}};
  std::vector<std::vector<std::string>> texts(friends.size());
  constexpr int kTexts = 80;
  int run = 0;
  for (const char* point : {"before-dispatch:30", "before-answer-sent:20", "record-written:1"}) {
    // The texts go in at once: a start's replay may reach the point first.
    start_robot("run" + std::to_string(run), {std::string("MIRVO_FAULT_AT=") + point});
    for (int i = 0; i < kTexts; ++i) {
      const std::size_t f = static_cast<std::size_t>(i) % friends.size();
      texts[f].push_back("内点" + std::to_string(run) + "-" + std::to_string(i) + " 運誠");
      standin_->inject_text(friends[f].first, texts[f].back());
    }
    EXPECT_EQ(exit_code(kWaitMs), 128 + SIGKILL) << point << "\n" << output();
    ++run;
  }
  start_robot("last");
  ASSERT_TRUE(output_has("running;", kWaitMs)) << output();
  expect_all_whole(friends, texts);
}

TEST_F(RobotProcess, HeadlessRobotMapsNoQtLibrary) {
  standin_ = std::make_unique<standin::Standin>(RobotHarness::fast_options());
  std::string err;
  ASSERT_TRUE(standin_->start(&err)) << err;
  write_file("settings.ini", standin_->settings_ini() + "\n[files]\nprogram_dir = " + dir() + "\n");
  spawn({"--headless", "--settings", "settings.ini", "--site", "mirvo", "--account", "agent"},
        "secret");
  ASSERT_TRUE(output_has("running;", kWaitMs)) << output();
  // The desktop UI's libraries stay out of a headless process.
  const std::string maps = read_file("/proc/" + std::to_string(pid_) + "/maps");
  // Proves that the map was really read: with an empty text the Qt check below would pass without
  // having examined anything.
  ASSERT_NE(maps.find("libc.so"), std::string::npos) << maps;
  EXPECT_EQ(maps.find("libQt6"), std::string::npos) << maps;
}

}  // namespace
}  // namespace mirvo::e2e
