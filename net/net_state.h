#pragma once
// Process-wide state of the transport layers (in app().module): the waits that
// tests shorten, the cookie-jar lock, the link stop flag and the random source.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>

namespace mirvo {

struct NetState {
  NetState();
  // Receive timeout of the sign-in/logout requests.
  long request_timeout_ms = 60000;
  // Total time of a web request.
  long web_timeout_ms = 60000;
  // Socket client: wait per header byte, wait per body read, and the whole
  // body's bound (a stalled body ends with kNetBadBody).
  int header_wait_ms = 10000;
  int body_wait_ms = 30000;
  long body_deadline_ms = 300000;
  // WebSocket: idle tick period, the longest a frame's write may block,
  // largest payload delivered whole.
  int ws_idle_ms = 100;
  int ws_send_wait_ms = 30000;
  std::size_t max_frame_payload = 16u * 1024 * 1024;
  // Largest raw web answer collected in memory.
  std::size_t max_web_answer = 64u * 1024 * 1024;
  // The socket clients' diagnostics go to the log; a copy also goes here
  // when set (a test reads them).
  std::FILE* diag = nullptr;

  std::mutex jar_lock;
  std::atomic<bool> link_stop{false};
  std::uint32_t random32();

 private:
  std::mutex rng_lock_;
  std::mt19937 rng_;
};

NetState& net_state();

}  // namespace mirvo
