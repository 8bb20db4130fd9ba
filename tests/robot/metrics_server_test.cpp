// The metrics, health and readiness pages, and the server that serves them.
#include "robot/metrics_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <sstream>

#include "core/journal.h"
#include "core/metrics.h"
#include "core/text_util.h"
#include "platform/link.h"
#include "tests/support/http_get.h"
#include "tests/support/test_env.h"
#include "wechat/tables.h"

namespace mirvo::robot {
namespace {

using test::http_get;

class MetricsPages : public test::TestEnv {
 protected:
  double value(const std::string& series) {
    const std::string page = metrics_page();
    std::optional<double> v = metrics_sample(page, series);
    EXPECT_TRUE(v) << series << " missing from\n" << page;
    return v.value_or(-1);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(metrics_server_port()) + path;
  }
};

TEST_F(MetricsPages, EverySeriesIsThereInTheTextFormat) {
  const std::string page = metrics_page();
  // Each family is introduced by its HELP and TYPE, then only its samples follow.
  const std::regex help("# HELP ([a-z_]+) .+"), type("# TYPE ([a-z_]+) (counter|gauge|histogram)");
  const std::regex sample(R"(([a-z_]+)(\{[a-z]+="[^"]*"\})? -?[0-9.e+]+)");
  std::istringstream lines(page);
  std::string family, kind;
  int samples = 0;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, help)) {
      family = m[1];
      ASSERT_TRUE(std::getline(lines, line));
      ASSERT_TRUE(std::regex_match(line, m, type)) << line;
      EXPECT_EQ(m[1], family);
      kind = m[2];
      continue;
    }
    ASSERT_TRUE(std::regex_match(line, m, sample)) << line;
    const std::string name = m[1];
    EXPECT_TRUE(name == family || (kind == "histogram" && name.rfind(family + "_", 0) == 0))
        << line;
    if (kind == "counter") {
      EXPECT_TRUE(name.ends_with("_total")) << line;
    }
    ++samples;
  }
  EXPECT_GT(samples, 20);
  for (const char* series :
       {"mirvo_messages_received_total", "mirvo_messages_relayed_total", "mirvo_answers_sent_total",
        "mirvo_answers_not_sent_total", "mirvo_messages_forwarded_total",
        "mirvo_mass_messages_sent_total", "mirvo_platform_reconnects_total",
        "mirvo_platform_link_up", "mirvo_wechat_logged_in", "mirvo_pending_messages",
        "mirvo_chat_record_write_failures_total", "mirvo_last_message_received_timestamp_seconds",
        "mirvo_relay_latency_seconds_bucket{le=\"+Inf\"}", "mirvo_relay_latency_seconds_count"})
    EXPECT_EQ(value(series), 0) << series;
  EXPECT_NE(page.find("\nmirvo_build_info{version=\""), std::string::npos);
  EXPECT_GT(value("process_resident_memory_bytes"), 1e6);
  EXPECT_GT(value("process_open_fds"), 2);
  EXPECT_GE(value("process_cpu_seconds_total"), 0);
  const double started = value("process_start_time_seconds");
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - 24 * 3600);
}

TEST_F(MetricsPages, CountersFollowWhatHappened) {
  fake_clock->set_wall_time(1800000000);
  for (Event e : {Event::MessageReceived, Event::MessageReceived, Event::Relayed,
                  Event::AnswerDelivered, Event::AnswerNotSent, Event::Forwarded,
                  Event::FileAnswered, Event::RedPacket, Event::MassProgress, Event::Scanned})
    emit_event(e, "wxid_a text");
  EXPECT_EQ(value("mirvo_messages_received_total"), 2);
  EXPECT_EQ(value("mirvo_messages_relayed_total"), 1);
  EXPECT_EQ(value("mirvo_answers_sent_total"), 1);
  EXPECT_EQ(value("mirvo_answers_not_sent_total"), 1);
  EXPECT_EQ(value("mirvo_messages_forwarded_total"), 1);
  EXPECT_EQ(value("mirvo_file_answers_total"), 1);
  EXPECT_EQ(value("mirvo_red_packet_notices_total"), 1);
  // The mass label moving is no message sent.
  EXPECT_EQ(value("mirvo_mass_messages_sent_total"), 0);
  EXPECT_EQ(value("mirvo_last_message_received_timestamp_seconds"), 1800000000);

  // A message taken, then its frame written: one latency observed; a frame
  // with no message taken (an introduction) observes none.
  {
    const MessageTaken taken;
    EXPECT_GT(message_taken_us(), 0);
    observe_relay(message_taken_us());
  }
  EXPECT_EQ(message_taken_us(), 0);
  observe_relay(message_taken_us());
  EXPECT_EQ(value("mirvo_relay_latency_seconds_count"), 1);
  EXPECT_EQ(value("mirvo_relay_latency_seconds_bucket{le=\"60\"}"), 1);
  EXPECT_LT(value("mirvo_relay_latency_seconds_sum"), 1);
  // Large figures keep their digits.
  metrics().relay_latency_sum_us += 123456789012;
  EXPECT_NEAR(value("mirvo_relay_latency_seconds_sum"), 123456.789012, 1e-3);

  // Pending: a message not yet taken, and a frame kept while the link is down.
  wechat::push_incoming(wechat::IncomingMessage{});
  EXPECT_NE(send_visitor_message("wxid_a", utf8_to_ansi("運誠 é")), 0);
  EXPECT_EQ(value("mirvo_pending_messages"), 2);
  EXPECT_EQ(value("mirvo_platform_link_up"), 0);

  // Journal entries count until they are done.
  const std::uint64_t message = journal_append(JournalKind::kIncoming, "m");
  journal_append(JournalKind::kAnswer, "a");
  journal_append(JournalKind::kAnswer, "b");
  EXPECT_EQ(value("mirvo_journal_unfinished_entries{kind=\"message\"}"), 1);
  EXPECT_EQ(value("mirvo_journal_unfinished_entries{kind=\"answer\"}"), 2);
  EXPECT_EQ(value("mirvo_journal_unfinished_entries{kind=\"record\"}"), 0);
  journal_done(message);
  EXPECT_EQ(value("mirvo_journal_unfinished_entries{kind=\"message\"}"), 0);
}

TEST_F(MetricsPages, HealthFollowsTheTimerAndReadinessSaysWhatIsMissing) {
  EXPECT_EQ(health().status, 503);
  timer_ran();
  EXPECT_EQ(health().status, 200);
  fake_clock->sleep_ms(kTimerStaleMs);
  EXPECT_EQ(health().status, 200);
  fake_clock->sleep_ms(1);
  EXPECT_EQ(health().status, 503);
  EXPECT_EQ(health().body, "the 1.5-second timer is not running\n");
  timer_ran();
  EXPECT_EQ(health().status, 200);

  EXPECT_EQ(readiness().status, 503);
  EXPECT_EQ(readiness().body, "not logged in to WeChat\nplatform link down\n");
  emit_event(Event::LoggedIn, "");
  EXPECT_EQ(readiness().body, "platform link down\n");
  EXPECT_EQ(value("mirvo_wechat_logged_in"), 1);
  emit_event(Event::SessionEnded, "1101");
  EXPECT_EQ(readiness().body, "not logged in to WeChat\nplatform link down\n");
  EXPECT_EQ(value("mirvo_wechat_logged_in"), 0);
}

TEST_F(MetricsPages, ServedOverHttpWithoutAStalledClientHoldingUpOthers) {
  std::string err;
  app().settings.metrics_listen = "";
  ASSERT_TRUE(start_metrics_server(err)) << err;
  EXPECT_EQ(metrics_server_port(), 0);
  app().settings.metrics_listen = "127.0.0.1:0";
  ASSERT_TRUE(start_metrics_server(err)) << err;
  const int port = metrics_server_port();
  ASSERT_GT(port, 0);

  // A client that connects and never finishes its request.
  const int stalled = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_GT(::write(stalled, "GET /metr", 9), 0);

  emit_event(Event::MessageReceived, "wxid_a 1 hi");
  test::HttpAnswer a = http_get(url("/metrics"), 3000);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(metrics_sample(a.body, "mirvo_messages_received_total"), 1);
  a = http_get(url("/healthz"));
  EXPECT_EQ(a.status, 503);
  timer_ran();
  EXPECT_EQ(http_get(url("/healthz")).status, 200);
  a = http_get(url("/readyz"));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "not logged in to WeChat\nplatform link down\n");
  EXPECT_EQ(http_get(url("/nothing")).status, 404);
  ::close(stalled);

  // The port is taken while this state serves it, and free again after a reset.
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  reset_app().settings.metrics_listen = listen;
  app().clock = fake_clock;
  // (Closed connections may linger on the port, a listening socket may not.)
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << "still bound";
  ASSERT_EQ(::listen(holder, 1), 0);
  EXPECT_FALSE(start_metrics_server(err));
  EXPECT_EQ(err, "cannot listen on " + listen + ": Address already in use");
  ::close(holder);
  ASSERT_TRUE(start_metrics_server(err)) << err;
  EXPECT_EQ(metrics_server_port(), port);
  EXPECT_EQ(http_get(url("/metrics")).status, 200);
}

}  // namespace
}  // namespace mirvo::robot
