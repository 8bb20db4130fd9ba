#pragma once
// Process-wide state of the transport layers (in app().module): the waits that
// tests shorten, the cookie-jar lock, the link stop flag and the random source.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <string_view>

namespace mirvo {

enum class WebPhase {
  kStarted,  // the request is about to go out
  kRead,     // its answer has been read and unpacked
};

struct NetState {
  NetState();
  // Receive timeout of the sign-in/logout requests, and the bound on the
  // whole of one (the logout sets its own).
  long request_timeout_ms = 60000;
  long request_deadline_ms = 60000;
  // Total time of a web request.
  long web_timeout_ms = 60000;
  // Socket client: wait per header byte and the whole header's bound (either
  // ends with kNetHeaderTimeout), wait per body read, and the whole body's
  // bound (a stalled body ends with kNetBadBody).
  int header_wait_ms = 10000;
  long header_deadline_ms = 30000;
  int body_wait_ms = 30000;
  long body_deadline_ms = 300000;
  // WebSocket: the idle period a run starts with (its handler may change it),
  // the longest a frame's write may block, largest payload delivered whole.
  int ws_idle_ms = 100;
  int ws_send_wait_ms = 30000;
  std::size_t max_frame_payload = 16u * 1024 * 1024;
  // A cookie jar file last changed this long before it was read is kept in
  // memory until it changes (file times move in coarse ticks).
  long jar_settle_ms = 1000;
  // Largest raw web answer collected in memory.
  std::size_t max_web_answer = 64u * 1024 * 1024;
  // The socket clients' diagnostics go to the log; a copy also goes here
  // when set (a test reads them).
  std::FILE* diag = nullptr;
  // Told of each web request's start and answer, with its URL (the relay
  // benchmark times a message's stages by it). Set before requests run.
  std::function<void(std::string_view url, WebPhase phase)> web_watch;

  std::mutex jar_lock;
  std::atomic<bool> link_stop{false};
  std::uint32_t random32();

 private:
  std::mutex rng_lock_;
  std::mt19937 rng_;
};

NetState& net_state();

}  // namespace mirvo
