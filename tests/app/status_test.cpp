// `mirvo-robot status` against a stand-in systemctl (the units' properties
// as systemctl show gives them) and a running instance's metrics page.
#include "app/status.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "core/app_state.h"
#include "core/events.h"
#include "robot/metrics_server.h"
#include "tests/support/test_env.h"

namespace mirvo::cli {
namespace {

class Status : public test::TestEnv {
 protected:
  void SetUp() override {
    TestEnv::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
    sources.systemctl = dir() + "systemctl";
    sources.config_dir = dir() + "etc";
    sources.state_dir = dir() + "var";
    std::filesystem::create_directories(sources.config_dir);
    std::filesystem::create_directories(sources.state_dir + "/shop2");
  }
  // A systemctl that lists `units` and shows `shown`, and notes its arguments.
  void fake_systemctl(const std::string& units, const std::string& shown, int status = 0) {
    write_file(dir() + "units.txt", units);
    write_file(dir() + "shown.txt", shown);
    write_file(sources.systemctl, "#!/bin/sh\necho \"$@\" >> " + dir() +
                                      "calls.txt\n"
                                      "case \"$1\" in\n"
                                      "  list-units) cat " +
                                      dir() + "units.txt ;;\n  show) cat " + dir() +
                                      "shown.txt ;;\nesac\nexit " + std::to_string(status) + "\n");
    chmod(sources.systemctl.c_str(), 0755);
  }
  int status(std::vector<std::string> args = {}) {
    out.str("");
    err.str("");
    return run_status(args, out, err, sources);
  }

  StatusSources sources;
  std::ostringstream out, err;
};

constexpr const char* kUnits =
    "mirvo-robot@agent.service loaded active running Mirvo robot (agent)\n"
    "mirvo-robot@shop2.service loaded activating start Mirvo robot (shop2)\n"
    "mirvo-robot@old.service loaded failed failed Mirvo robot (old)\n"
    "mirvo-robot@flaky.service loaded activating auto-restart Mirvo robot (flaky)\n"
    "mirvo-robot@link.service loaded active running Mirvo robot (link)\n"
    "mirvo-robot@killed.service loaded failed failed Mirvo robot (killed)\n";

constexpr const char* kShown =
    "Id=mirvo-robot@agent.service\nActiveState=active\nSubState=running\nResult=success\n"
    "StatusText=running, logged in as 小助手😀\nExecMainCode=0\nExecMainStatus=0\n"
    "StateChangeTimestamp=@1798902974\n\n"
    "Id=mirvo-robot@shop2.service\nActiveState=activating\nSubState=start\nResult=success\n"
    "StatusText=waiting for the QR scan: /var/lib/mirvo-robot/shop2/login_qr.png\n"
    "StateChangeTimestamp=@1798903000\n\n"
    "Id=mirvo-robot@old.service\nActiveState=failed\nSubState=failed\nResult=exit-code\n"
    "StatusText=signing in to the platform\nExecMainCode=1\nExecMainStatus=2\n"
    "StateChangeTimestamp=@1798900000\n\n"
    "Id=mirvo-robot@flaky.service\nActiveState=activating\nSubState=auto-restart\n"
    "Result=exit-code\nExecMainCode=1\nExecMainStatus=5\nStateChangeTimestamp=@1798900100\n\n"
    "Id=mirvo-robot@link.service\nActiveState=active\nSubState=running\n"
    "StatusText=platform link down, reconnecting; logged in as 張誠\n"
    "StateChangeTimestamp=@1798900200\n\n"
    "Id=mirvo-robot@killed.service\nActiveState=failed\nSubState=failed\nResult=signal\n"
    "ExecMainCode=2\nExecMainStatus=9\nStateChangeTimestamp=@1798900300\n\n"
    "Id=mirvo-robot@idle.service\nActiveState=inactive\nSubState=dead\nResult=success\n"
    "StateChangeTimestamp=\n";

TEST_F(Status, OneLinePerInstanceFromSystemdAndTheInstancesOwnFigures) {
  fake_systemctl(kUnits, kShown);
  // The instance serving its metrics (here, this process).
  app().settings.metrics_listen = "127.0.0.1:0";
  std::string error;
  ASSERT_TRUE(robot::start_metrics_server(error)) << error;
  const std::string port = std::to_string(robot::metrics_server_port());
  fake_clock->set_wall_time(1798903100);
  for (Event e : {Event::MessageReceived, Event::Relayed, Event::Relayed, Event::AnswerDelivered})
    emit_event(e, "wxid_a 1 hi");
  write_file(sources.config_dir + "/agent.env",
             "MIRVO_ARGS=--site shop --account agent --metrics 127.0.0.1:1 --metrics=0.0.0.0:" +
                 port + "\n");
  // shop2 names its address in its settings; idle is set up but never started.
  write_file(sources.state_dir + "/shop2/settings.ini", "[metrics]\nlisten = 127.0.0.1:" + port);
  write_file(sources.config_dir + "/idle.env", "MIRVO_ARGS=--site shop --account idle\n");

  ASSERT_EQ(status(), 0) << err.str();
  EXPECT_EQ(out.str(),
            "agent\trunning\tlogged in as 小助手😀\tsince 2027-01-02 15:16:14\t"
            "relayed 2, answered 1\tlast message 2027-01-02 15:18:20\n"
            "flaky\trestarting after exit 5: the platform could not be reached\t-\t"
            "since 2027-01-02 14:28:20\t-\t-\n"
            "idle\tstopped\t-\t-\t-\t-\n"
            "killed\tfailed: killed by SIGKILL\t-\tsince 2027-01-02 14:31:40\t-\t-\n"
            "link\tplatform link down\tlogged in as 張誠\tsince 2027-01-02 14:30:00\t-\t-\n"
            "old\tfailed: exit 2: the platform refused the sign-in\t-\t"
            "since 2027-01-02 14:26:40\t-\t-\n"
            "shop2\twaiting for the QR scan: /var/lib/mirvo-robot/shop2/login_qr.png\t-\t"
            "since 2027-01-02 15:16:40\trelayed 2, answered 1\tlast message 2027-01-02 15:18:20\n");
  // Every instance asked of systemd at once, the one only set up included.
  const std::string calls = read_file(dir() + "calls.txt");
  EXPECT_NE(calls.find("show --timestamp=unix"), std::string::npos) << calls;
  EXPECT_NE(calls.find(" mirvo-robot@idle.service"), std::string::npos) << calls;

  ASSERT_EQ(status({"--json"}), 0) << err.str();
  Json::Value list;
  ASSERT_TRUE(Json::Reader().parse(out.str(), list)) << out.str();
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list[0]["account"], "agent");
  EXPECT_EQ(list[0]["unit"], "mirvo-robot@agent.service");
  EXPECT_EQ(list[0]["state"], "running");
  EXPECT_EQ(list[0]["logged_in_as"], "小助手😀");
  EXPECT_EQ(list[0]["since"].asInt64(), 1798902974);
  EXPECT_EQ(list[0]["relayed"].asInt(), 2);
  EXPECT_EQ(list[0]["answered"].asInt(), 1);
  EXPECT_EQ(list[0]["last_message"].asInt64(), 1798903100);
  EXPECT_TRUE(list[0]["exit_status"].isNull());
  EXPECT_EQ(list[1]["state"], "restarting");
  EXPECT_EQ(list[1]["exit_status"].asInt(), 5);
  EXPECT_TRUE(list[1]["relayed"].isNull());
  EXPECT_EQ(list[2]["state"], "stopped");
  EXPECT_TRUE(list[2]["since"].isNull());
  EXPECT_EQ(list[6]["state"], "waiting-for-qr-scan");
  EXPECT_EQ(list[6]["qr_picture"], "/var/lib/mirvo-robot/shop2/login_qr.png");
}

TEST_F(Status, SaysSoWithoutSystemdAndWithNoInstance) {
  fake_systemctl("System has not been booted with systemd as init system (PID 1). Can't operate.\n",
                 "", 1);
  EXPECT_EQ(status(), 1);
  EXPECT_EQ(err.str(),
            "mirvo-robot: status: no instance can be shown: systemd is not running here or does "
            "not answer (System has not been booted with systemd as init system (PID 1). Can't "
            "operate.)\n");
  sources.systemctl = dir() + "missing/systemctl";
  EXPECT_EQ(status(), 1);
  EXPECT_NE(err.str().find("no instance can be shown"), std::string::npos);

  sources.systemctl = dir() + "systemctl";
  fake_systemctl("", "");
  ASSERT_EQ(status(), 0) << err.str();
  EXPECT_EQ(out.str(), "no mirvo-robot@ instance on this host\n");
  ASSERT_EQ(status({"--json"}), 0);
  EXPECT_EQ(out.str(), "[]\n");
  // An instance systemd says nothing of is not taken for a running one.
  write_file(sources.config_dir + "/ghost.env", "MIRVO_ARGS=--metrics 127.0.0.1:1\n");
  ASSERT_EQ(status(), 0) << err.str();
  EXPECT_EQ(out.str(), "ghost\tunknown to systemd\t-\t-\t-\t-\n");
  EXPECT_EQ(status({"--all"}), 1);
  EXPECT_EQ(err.str(),
            "mirvo-robot: status: unexpected argument '--all'\nUsage: mirvo-robot status [--json] "
            "[--serve HOST:PORT [--token-file FILE]]\n");
}

}  // namespace
}  // namespace mirvo::cli
