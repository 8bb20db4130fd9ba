#pragma once
// What the robot counts for an operator's monitoring. Counters and gauges are
// atomics: a worker counts without a lock, and a scrape reads them without
// holding anyone up. The state is a module of the process state, so a test
// starts from zero with reset_app.
#include <array>
#include <atomic>
#include <cstdint>

#include "core/events.h"

namespace mirvo {

// Upper bounds of the relay latency's buckets, in seconds.
inline constexpr std::array<double, 15> kRelayLatencyBounds = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 60};
// The 1.5-second timer counts as running while its last run is this recent.
inline constexpr std::int64_t kTimerStaleMs = 10000;

struct MetricsState {
  std::atomic<std::uint64_t> messages_received{0};
  std::atomic<std::uint64_t> messages_relayed{0};
  std::atomic<std::uint64_t> answers_sent{0};
  std::atomic<std::uint64_t> answers_not_sent{0};
  std::atomic<std::uint64_t> file_answers{0};
  std::atomic<std::uint64_t> messages_forwarded{0};
  std::atomic<std::uint64_t> red_packet_notices{0};
  std::atomic<std::uint64_t> mass_messages_sent{0};
  std::atomic<std::uint64_t> platform_connections{0};  // handshakes that succeeded
  std::atomic<std::uint64_t> chat_record_write_failures{0};
  std::atomic<bool> wechat_logged_in{false};
  std::atomic<std::int64_t> last_message_received{0};  // wall seconds; 0: none yet
  std::atomic<std::int64_t> platform_kept{0};          // frames kept for the platform
  std::atomic<std::int64_t> timer_ran_ms{-1};          // clock ms; -1: never
  // When the login states began (wall seconds; 0: not yet): the last QR code
  // shown, the last login, the last session's end.
  std::atomic<std::int64_t> qr_shown_at{0};
  std::atomic<std::int64_t> logged_in_at{0};
  std::atomic<std::int64_t> session_ended_at{0};
  // Relay latencies per bucket (the last: above every bound), and their sum.
  std::array<std::atomic<std::uint64_t>, kRelayLatencyBounds.size() + 1> relay_latency{};
  std::atomic<std::uint64_t> relay_latency_sum_us{0};
};

MetricsState& metrics();

// Counts what an event reports (emit_event calls it).
void count_event(Event e);

// The 1.5-second timer ran (where the service manager's keep-alive is sent).
void timer_ran();
bool timer_running();

// Marks the message this thread handles as taken now, for the relay latency;
// the mark ends with the scope.
class MessageTaken {
 public:
  MessageTaken();
  ~MessageTaken();
  MessageTaken(const MessageTaken&) = delete;
  MessageTaken& operator=(const MessageTaken&) = delete;
};
// When this thread's message was taken (steady microseconds; 0: none in hand).
std::int64_t message_taken_us();
// A taken message's frame was written: its latency is observed (none for 0).
void observe_relay(std::int64_t taken_us);

}  // namespace mirvo
