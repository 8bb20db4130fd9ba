// The desktop robot (mirvo-robot with a display) as a user runs it, on a
// virtual X display: the password typed into the sign-in window, the QR code
// confirmed by the stand-in, every contact ticked with "全选", one message
// relayed, then Esc and OK in the exit confirmation. The clicks land where the
// windows place themselves: centred on the screen (without a window manager
// the work area is the whole screen).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "automation/chat_records.h"
#include "core/text_util.h"
#include "robot/metrics_server.h"
#include "tests/e2e/harness.h"
#include "tests/support/http_get.h"
#include "tests/support/test_env.h"
#include "ui/layouts.h"

extern char** environ;

namespace mirvo::e2e {
namespace {

constexpr int kWaitMs = 60000;
constexpr int kScreenW = 1280, kScreenH = 1024;
constexpr std::string_view kDroppedEnv[] = {
    "DISPLAY=",  "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "LANG=",
    "LANGUAGE=", "XDG_RUNTIME_DIR=", "TMPDIR="};

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "";
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    if (access((dirs.substr(at, end - at) + "/" + program).c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// Screen position of a point of a window of this size centred on the screen.
struct Placed {
  int w, h;
  std::pair<int, int> at(int x, int y) const {
    return {(kScreenW - w) / 2 + x, (kScreenH - h) / 2 + y};
  }
};

class GuiProcess : public test::TestEnv {
 protected:
  void TearDown() override {
    for (pid_t* p : {&robot_, &xvfb_}) {
      if (*p > 0) {
        kill(*p, SIGKILL);
        waitpid(*p, nullptr, 0);
      }
    }
    if (standin_) standin_->stop();
    TestEnv::TearDown();
  }

  // Starts Xvfb on a free display; false when it did not come up.
  bool start_display() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const std::string screen = std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24";
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3",         "-screen",
                                     "0",    screen,       "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&xvfb_, "Xvfb", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      return false;
    }
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    display_ = ":" + number;
    return !number.empty();
  }

  void spawn_robot(const std::vector<std::string>& extra,
                   const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> args = {MIRVO_ROBOT_EXE};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // As a launcher or a service starts it on a machine without a login
    // session: no locale and no runtime folder; temporary files go to the
    // test's folder, where what the robot leaves is seen.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      const bool dropped =
          v.substr(0, 3) == "LC_" ||
          std::any_of(std::begin(kDroppedEnv), std::end(kDroppedEnv),
                      [&](std::string_view name) { return v.substr(0, name.size()) == name; });
      if (!dropped) env_text.emplace_back(v);
    }
    env_text.push_back("DISPLAY=" + display_);
    env_text.push_back("TMPDIR=" + tmp_dir());
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir() + "robot.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir() + "robot.err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(posix_spawn(&robot_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  // Runs xdotool on the virtual display; true when it succeeded.
  bool xdotool(const std::string& args) {
    const std::string cmd = "DISPLAY=" + display_ + " xdotool " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  bool click_at(std::pair<int, int> p) {
    return xdotool("mousemove " + std::to_string(p.first) + " " + std::to_string(p.second) +
                   " sleep 0.2 click 1");
  }
  // Waits until a window with this title is mapped.
  bool window_shown(const std::string& title, int timeout_ms) {
    return test::eventually([&] { return xdotool("search --onlyvisible --name '" + title + "'"); },
                            timeout_ms);
  }

  int exit_code(int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
      int status = 0;
      if (waitpid(robot_, &status, WNOHANG) == robot_) {
        robot_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  std::string output() { return read_file(dir() + "robot.out") + read_file(dir() + "robot.err"); }

  // Signs in through the windows, ticks every contact and has one message
  // of 张三's relayed and answered.
  void sign_in_and_relay(const std::string& text, const std::string& more_settings = {}) {
    if (!on_path("Xvfb") || !on_path("xdotool"))
      GTEST_SKIP() << "Xvfb and xdotool are needed (scripts/setup-deps.sh installs them)";
    ASSERT_TRUE(start_display()) << "Xvfb did not start";

    standin_ = std::make_unique<standin::Standin>(RobotHarness::fast_options());
    std::string err;
    ASSERT_TRUE(standin_->start(&err)) << err;
    write_file("settings.ini", standin_->settings_ini() + "\n[files]\nprogram_dir = " + dir() +
                                   "\n" + more_settings);
    // The last sign-in's site and account, as the sign-in window finds them.
    write_file("config.txt", "site=mirvo\r\nname=agent\r\n");
    std::filesystem::create_directory(tmp_dir());
    spawn_robot({"--settings", "settings.ini"});

    using namespace ui;
    const Placed sign_in{sign_in::kWidth, sign_in::kHeight};
    ASSERT_TRUE(window_shown("Mirvo客服助手微信版", kWaitMs)) << output();
    const Box& pw = sign_in::kPassword;
    ASSERT_TRUE(click_at(sign_in.at(pw.x + 20, pw.y + pw.h / 2)));
    ASSERT_TRUE(xdotool("type --delay 30 secret"));
    ASSERT_TRUE(click_at(sign_in.at(sign_in::kSignIn.x.lo + 30, sign_in::kSignIn.y.lo + 10)));

    // The stand-in confirms the code by itself; the progress window then opens
    // the main window.
    ASSERT_TRUE(window_shown("Mirvo客服助手-主窗口", kWaitMs)) << output();
    const Placed main{main_window::kWidth, main_window::kHeight};
    const Box& all = main_window::kSelectAll;
    ASSERT_TRUE(click_at(main.at(all.x + all.w / 2, all.y + all.h / 2)));

    const std::string zhang = standin_->scenario().resolve("张三");
    // The tick reaches the records after the click; a message sent before it
    // would be recorded without an answer, so send until one is answered.
    bool answered = false;
    for (int attempt = 0; attempt < 20 && !answered; ++attempt) {
      standin_->inject_text(zhang, text);
      answered = standin_->wait_for(
          [&] {
            for (const standin::SentText& t : standin_->sent_texts())
              if (t.content == "收到：" + text) return true;
            return false;
          },
          3000);
    }
    ASSERT_TRUE(answered) << output();
  }
  std::string tmp_dir() { return dir() + "tmp"; }
  std::string records() {
    return read_file(chat_record_path(A(u"张三"), ChatKind::kFriend, standin_->session()->wxuin));
  }

  pid_t xvfb_ = -1;
  pid_t robot_ = -1;
  std::string display_;
  std::unique_ptr<standin::Standin> standin_;
};

TEST_F(GuiProcess, SignInRelayAndExitThroughTheWindows) {
  // The desktop program serves the metrics and health pages too.
  const std::string metrics = "http://127.0.0.1:" + std::to_string(free_loopback_port());
  sign_in_and_relay("窗口里的消息 運", "\n[metrics]\nlisten = " + metrics.substr(7) + "\n");
  if (IsSkipped() || HasFatalFailure()) return;

  using namespace ui;
  const Placed main{main_window::kWidth, main_window::kHeight};
  EXPECT_EQ(test::http_get(metrics + "/healthz").status, 200);
  EXPECT_TRUE(test::eventually([&] { return test::http_get(metrics + "/readyz").status == 200; }));
  EXPECT_TRUE(test::eventually([&] {
    const std::string page = test::http_get(metrics + "/metrics").body;
    return robot::metrics_sample(page, "mirvo_answers_sent_total") ==
           static_cast<double>(standin_->sent_text_count());
  })) << test::http_get(metrics + "/metrics").body;

  // Esc over the main window asks; OK ends the robot.
  ASSERT_TRUE(xdotool("mousemove " + std::to_string(main.at(600, 40).first) + " " +
                      std::to_string(main.at(600, 40).second) + " sleep 0.2 key Escape"));
  const Placed confirm{exit_confirm::kWidth, exit_confirm::kHeight};
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ASSERT_TRUE(click_at(confirm.at(exit_confirm::kOk.x.lo + 30, exit_confirm::kOk.y.lo + 10)));

  EXPECT_EQ(exit_code(kWaitMs), 0) << output();
  EXPECT_TRUE(standin_->logged_out());
  EXPECT_NE(records().find(A(u"收到：窗口里的消息 運")), std::string::npos) << output();
  // Qt got a runtime folder of its own, which went with the robot.
  EXPECT_EQ(read_file(dir() + "robot.err").find("XDG_RUNTIME_DIR"), std::string::npos) << output();
  EXPECT_TRUE(std::filesystem::is_empty(tmp_dir()));
}

// A locale the machine may not have, as a desktop's settings carry it to a
// minimal server; Ctrl+C before the sign-in ends the program at once, its
// runtime folder gone with it.
TEST_F(GuiProcess, ALocaleNotInstalledStillNamesTheWindowsAndCtrlCLeavesNoRuntimeFolder) {
  if (!on_path("Xvfb") || !on_path("xdotool"))
    GTEST_SKIP() << "Xvfb and xdotool are needed (scripts/setup-deps.sh installs them)";
  ASSERT_TRUE(start_display()) << "Xvfb did not start";
  write_file("settings.ini", "[files]\nprogram_dir = " + dir() + "\n");
  std::filesystem::create_directory(tmp_dir());
  spawn_robot({"--settings", "settings.ini"}, {"LANG=zh_CN.UTF-8"});
  ASSERT_TRUE(window_shown("Mirvo客服助手微信版", kWaitMs)) << output();
  kill(robot_, SIGINT);
  EXPECT_EQ(exit_code(kWaitMs), 0) << output();
  EXPECT_TRUE(std::filesystem::is_empty(tmp_dir()));
}

// SIGTERM (a session logout) takes the main window's exit path without
// asking: chat records written, logged out, code 0.
TEST_F(GuiProcess, SigtermTakesTheExitPathWithoutAsking) {
  sign_in_and_relay("信号前的消息 誠");
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(kill(robot_, SIGTERM), 0);
  EXPECT_EQ(exit_code(kWaitMs), 0) << output();
  EXPECT_TRUE(standin_->logged_out());
  EXPECT_NE(records().find(A(u"收到：信号前的消息 誠")), std::string::npos) << output();
}

// A second signal while the exit path waits (on a logout the service holds)
// ends the program at once, the chat records already on disk.
TEST_F(GuiProcess, ASecondSignalDuringTheExitPathEndsAtOnce) {
  sign_in_and_relay("第二个信号 é");
  if (IsSkipped() || HasFatalFailure()) return;
  standin_->add_fault({standin::Side::wechat, standin::Fault::delay, "webwxlogout", 1, 20000});
  ASSERT_EQ(kill(robot_, SIGHUP), 0);
  // The records are written before the logout.
  ASSERT_TRUE(test::eventually(
      [&] { return records().find(A(u"收到：第二个信号 é")) != std::string::npos; }, kWaitMs))
      << output();
  const auto second = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(robot_, SIGINT), 0);
  EXPECT_EQ(exit_code(kWaitMs), 128 + SIGINT) << output();
  // Well inside the logout's own 5-second bound.
  EXPECT_LT(std::chrono::steady_clock::now() - second, std::chrono::seconds(2));
}

}  // namespace
}  // namespace mirvo::e2e
