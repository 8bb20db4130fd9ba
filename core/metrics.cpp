#include "core/metrics.h"

#include <algorithm>
#include <chrono>

#include "core/app_state.h"
#include "core/clock.h"

namespace mirvo {

namespace {
thread_local std::int64_t t_taken_us = 0;
}  // namespace

MetricsState& metrics() { return app().module<MetricsState>(); }

void count_event(Event e) {
  MetricsState& m = metrics();
  switch (e) {
    case Event::QrShown:
      m.qr_shown_at = clock().wall_time();
      break;
    case Event::LoggedIn:
      m.logged_in_at = clock().wall_time();
      m.wechat_logged_in = true;
      break;
    case Event::SessionEnded:
      m.session_ended_at = clock().wall_time();
      m.wechat_logged_in = false;
      break;
    case Event::MessageReceived:
      ++m.messages_received;
      m.last_message_received = clock().wall_time();
      break;
    case Event::Relayed:
      ++m.messages_relayed;
      break;
    case Event::AnswerDelivered:
      ++m.answers_sent;
      break;
    case Event::AnswerNotSent:
      ++m.answers_not_sent;
      break;
    case Event::FileAnswered:
      ++m.file_answers;
      break;
    case Event::Forwarded:
      ++m.messages_forwarded;
      break;
    case Event::RedPacket:
      ++m.red_packet_notices;
      break;
    default:
      break;
  }
}

void timer_ran() { metrics().timer_ran_ms = clock().now_ms(); }

bool timer_running() {
  const std::int64_t ran = metrics().timer_ran_ms.load();
  return ran >= 0 && clock().now_ms() - ran <= kTimerStaleMs;
}

namespace {
std::int64_t steady_now_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

MessageTaken::MessageTaken() { t_taken_us = steady_now_us(); }
MessageTaken::~MessageTaken() { t_taken_us = 0; }

std::int64_t message_taken_us() { return t_taken_us; }

void observe_relay(std::int64_t taken_us) {
  if (taken_us <= 0) return;
  const std::int64_t us = std::max<std::int64_t>(steady_now_us() - taken_us, 0);
  const double seconds = static_cast<double>(us) / 1e6;
  std::size_t bucket = 0;
  while (bucket < kRelayLatencyBounds.size() && seconds > kRelayLatencyBounds[bucket]) ++bucket;
  MetricsState& m = metrics();
  ++m.relay_latency[bucket];
  m.relay_latency_sum_us += static_cast<std::uint64_t>(us);
}

}  // namespace mirvo
