// The mirvo-robot executable as an operator runs it: its exit codes, and
// SIGTERM taking the exit path against the stand-ins.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "automation/chat_records.h"
#include "core/text_util.h"
#include "tests/e2e/harness.h"
#include "tests/support/test_env.h"

extern char** environ;

namespace mirvo::e2e {
namespace {

constexpr int kWaitMs = 60000;

class RobotProcess : public test::TestEnv {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (standin_) standin_->stop();
    TestEnv::TearDown();
  }

  // Starts the robot with `args`; its output goes to robot.out and robot.err.
  void spawn(std::vector<std::string> args, const std::string& password) {
    args.insert(args.begin(), MIRVO_ROBOT_EXE);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).substr(0, 15) != "MIRVO_PASSWORD=") env_text.emplace_back(*e);
    if (!password.empty()) env_text.push_back("MIRVO_PASSWORD=" + password);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir() + "robot.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir() + "robot.err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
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
      if (read_file(dir() + "robot.out").find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string output() { return read_file(dir() + "robot.out") + read_file(dir() + "robot.err"); }

  pid_t pid_ = -1;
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
  };
  for (const Case& c : cases) {
    spawn(c.args, c.password);
    EXPECT_EQ(exit_code(kWaitMs), 1) << c.message;
    EXPECT_NE(output().find(c.message), std::string::npos) << output();
  }
}

TEST_F(RobotProcess, SigtermTakesTheExitPath) {
  standin_ = std::make_unique<standin::Standin>(RobotHarness::fast_options());
  std::string err;
  ASSERT_TRUE(standin_->start(&err)) << err;
  write_file("settings.ini", standin_->settings_ini() + "\n[files]\nprogram_dir = " + dir() + "\n");
  spawn({"--headless", "--settings", "settings.ini", "--site", "mirvo", "--account", "agent",
         "--reply-all"},
        "secret");
  ASSERT_TRUE(output_has("running;", kWaitMs)) << output();
  const std::string zhang = standin_->scenario().resolve("张三");
  standin_->inject_text(zhang, "进程里的消息");
  ASSERT_TRUE(standin_->wait_for(
      [&] {
        for (const standin::SentText& t : standin_->sent_texts())
          if (t.content == "收到：进程里的消息") return true;
        return false;
      },
      kWaitMs))
      << output();
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(exit_code(kWaitMs), 0) << output();
  EXPECT_TRUE(standin_->logged_out());
  const std::string records =
      read_file(chat_record_path(A(u"张三"), ChatKind::kFriend, standin_->session()->wxuin));
  EXPECT_NE(records.find(A(u"收到：进程里的消息")), std::string::npos);
}

}  // namespace
}  // namespace mirvo::e2e
