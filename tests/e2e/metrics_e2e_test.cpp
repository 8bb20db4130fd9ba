// The robot's figures against the stand-ins' own counts and its console lines,
// read from its /metrics page while it runs; readiness through a login, a
// link drop and the exit.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/app_state.h"
#include "robot/metrics_server.h"
#include "tests/e2e/harness.h"
#include "tests/support/http_get.h"
#include "tests/support/test_env.h"

namespace mirvo::e2e {
namespace {

constexpr int kWaitMs = 20000;

// The metrics server belongs to the fixture and not to the robot, so the tests can read its pages
// before the robot starts and after it has exited.
class MetricsE2E : public test::TestEnv {
 protected:
  void SetUp() override {
    TestEnv::SetUp();
    app().clock = std::make_shared<ScaledClock>(20, 1700000000);
    std::string err;
    ASSERT_TRUE(h_.start(&err)) << err;
    // This has to follow h_.start(), which replaces the process settings as a whole. Port 0 lets
    // the system choose, and get() asks the server for the port it received.
    app().settings.metrics_listen = "127.0.0.1:0";
    ASSERT_TRUE(robot::start_metrics_server(err)) << err;
  }
  void TearDown() override {
    h_.shutdown();
    TestEnv::TearDown();
  }
  test::HttpAnswer get(const std::string& path) {
    return test::http_get("http://127.0.0.1:" + std::to_string(robot::metrics_server_port()) +
                          path);
  }
  // A missing series reads as -1, so it cannot pass for a counter that is expected to be 0.
  double value(const std::string& series) {
    return robot::metrics_sample(get("/metrics").body, series).value_or(-1);
  }
  std::size_t lines_starting(const std::string& start) const {
    std::vector<std::string> lines = h_.lines();
    // rfind with position 0 matches only at the start of the line, so a word inside a message text
    // is not counted.
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; }));
  }
  bool ready_says(const std::string& body) {
    return test::eventually([&] { return get("/readyz").body == body; }, kWaitMs);
  }

  RobotHarness h_;
};

// Six messages go in: three texts, one group mention, one whose answer is refused, and one after
// the reconnect. That gives 6 received, 5 answers sent and 1 not sent.
TEST_F(MetricsE2E, CountersAgreeWithTheStandinsAndTheConsole) {
  cli::Options o;
  o.headless = true;
  o.reply_all = true;
  h_.start_robot(o);
  ASSERT_TRUE(h_.wait_running(kWaitMs));
  standin::Standin& st = h_.standin();
  const std::string zhang = h_.user_name("张三"), group = h_.user_name("客户一群");
  for (const char* text : {"你好", "運誠 é ° © 😀", "价格"}) st.inject_text(zhang, text);
  st.inject_group_text(group, h_.user_name(st.scenario().groups[0].members[0].nick_name), "有人吗",
                       /*mention_self=*/true);
  // WeChat refuses one answer.
  standin::Fault refused;
  refused.path = "webwxsendmsg";
  refused.kind = standin::Fault::status;
  refused.count = 2;
  // All four earlier answers must be out before the fault is added, or it could hit one of them
  // instead.
  ASSERT_TRUE(st.wait_for([&] { return st.sent_text_count() == 4; }, kWaitMs));
  st.add_fault(refused);
  st.inject_text(zhang, "拒收");
  ASSERT_TRUE(test::eventually([&] { return lines_starting("answer-not-sent ") == 1; }, kWaitMs));
  st.clear_faults();
  // The link drops and comes back.
  st.close_websockets(/*with_close_frame=*/false);
  // Waiting for the reconnect to be counted makes sure the next message travels over the new link.
  ASSERT_TRUE(test::eventually([&] { return value("mirvo_platform_reconnects_total") == 1; }));
  st.inject_text(zhang, "之后");
  ASSERT_TRUE(st.wait_for([&] { return st.sent_text_count() == 5; }, kWaitMs));
  ASSERT_TRUE(test::eventually([&] { return lines_starting("answered ") == 5; }, kWaitMs));

  // Every figure below comes from this single fetch, so the counters are compared as of one
  // moment.
  const std::string page = get("/metrics").body;
  auto v = [&](const std::string& series) {
    return robot::metrics_sample(page, series).value_or(-1);
  };
  EXPECT_EQ(v("mirvo_messages_received_total"), 6) << page;
  EXPECT_EQ(v("mirvo_messages_received_total"), lines_starting("received "));
  EXPECT_EQ(v("mirvo_messages_relayed_total"), st.visitor_messages().size());
  EXPECT_EQ(v("mirvo_messages_relayed_total"), lines_starting("relayed "));
  EXPECT_EQ(v("mirvo_answers_sent_total"), st.sent_text_count());
  EXPECT_EQ(v("mirvo_answers_sent_total"), lines_starting("answered "));
  EXPECT_EQ(v("mirvo_answers_not_sent_total"), 1);
  EXPECT_EQ(v("mirvo_relay_latency_seconds_count"), v("mirvo_messages_relayed_total"));
  EXPECT_EQ(v("mirvo_pending_messages"), 0);
  EXPECT_EQ(v("mirvo_platform_link_up"), 1);
  EXPECT_EQ(v("mirvo_wechat_logged_in"), 1);
  // The fixture's clock starts at 1700000000 and runs forward, so a timestamp taken from it cannot
  // be lower.
  EXPECT_GE(v("mirvo_last_message_received_timestamp_seconds"), 1700000000);
  EXPECT_EQ(v("mirvo_chat_record_write_failures_total"), 0);
}

TEST_F(MetricsE2E, ReadyOnlyWhileLoggedInWithTheLinkUp) {
  // The server already answers here, but no robot is running, so both checks fail.
  EXPECT_EQ(get("/readyz").status, 503);
  EXPECT_EQ(get("/healthz").status, 503);
  cli::Options o;
  o.headless = true;
  h_.start_robot(o);
  ASSERT_TRUE(h_.wait_running(kWaitMs));
  EXPECT_EQ(get("/healthz").status, 200);
  ASSERT_TRUE(ready_says("ready\n"));
  EXPECT_EQ(get("/readyz").status, 200);
  // The platform refuses the link for a while: not ready, yet alive.
  standin::Fault refuse;
  refuse.side = standin::Side::platform;
  refuse.kind = standin::Fault::refuse;
  refuse.count = -1;
  // The fault is in place before the sockets are closed; the other way round the robot could
  // reconnect first and never be seen as not ready.
  h_.standin().add_fault(refuse);
  h_.standin().close_websockets(/*with_close_frame=*/false);
  ASSERT_TRUE(ready_says("platform link down\n"));
  EXPECT_EQ(get("/readyz").status, 503);
  EXPECT_EQ(get("/healthz").status, 200);
  h_.standin().clear_faults();
  ASSERT_TRUE(ready_says("ready\n"));
  // A robot on its way out is ready no more.
  EXPECT_EQ(h_.stop_robot(), cli::kExitOk);
  // The page lists each unmet condition on its own line, and after the exit both apply.
  EXPECT_EQ(get("/readyz").body, "not logged in to WeChat\nplatform link down\n");
}

}  // namespace
}  // namespace mirvo::e2e
