#pragma once
// The WebSocket client of the platform link ("ws://" only): handshake, frame
// loop with idle calls when asked for, pings answered, and whole-frame sends
// from any thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "net/socket_http.h"

namespace mirvo {

inline constexpr int kWsContinuation = 0;
inline constexpr int kWsText = 1;
inline constexpr int kWsClose = 8;
inline constexpr int kWsPing = 9;
inline constexpr int kWsPong = 10;

struct WebSocketClient {
  WebSocketClient();
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  std::string url;              // "ws://host[:port]/path" (the "http://" form too)
  std::string extra_headers;    // handshake lines, each ended by "\r\n"
  std::atomic<int> socket{-1};  // -1: no connection
  int status = 0;               // status of the last handshake answer
  // Held for a whole frame and for closing, so frames never interleave and a
  // send never reaches a closed (or reused) descriptor.
  std::mutex send_lock;
  // Bytes written on the current connection, its handshake included (under
  // send_lock), and how many of them the peer's TCP had acknowledged when
  // last looked (websocket_acked). Both start afresh with each connection
  // and keep their last values after it closes.
  std::uint64_t sent = 0;
  std::atomic<std::uint64_t> acked{0};
  // How long the reader waits with nothing to read before the handler's next
  // idle call, in ms (-1: until websocket_wake). Each run starts it as the
  // module's ws_idle_ms; the handler may change it (it runs on the reader).
  int idle_ms = -1;
  // Readable after websocket_wake, until the reader takes it (-1: none could
  // be made; the reader then hears only its socket, timeout and stop).
  int wake_fd = -1;
  bool connected() const { return socket.load() >= 0; }
};

// Connects, shakes hands and reads frames until an error, a handler refusal,
// link_stop_requested() or stop_requested(). The handler gets kind 0 with the
// handshake answer, kind 1 with each frame's payload (converted from UTF-8 to
// the local code page unless it holds a zero byte), kind 2 after each
// client->idle_ms with nothing read and on each websocket_wake. Pings are
// answered with an empty pong and not handed on. A close frame is handed on
// and ends the run: the peer reads nothing after it. Frames of up to the
// module's max_frame_payload are delivered whole; larger ones are skipped. The
// socket is closed on every way out. Returns 0 or a result code of socket_http.h.
int websocket_run(WebSocketClient* client, const TransferCallback& handler, void* user);

// Writes one masked frame with FIN set. 0, or kNetSocketError (also when the
// client has no connection). On success *end, when given, is the frame's end
// in the connection's byte stream (compare with websocket_acked).
int websocket_send(WebSocketClient& client, int opcode, std::string_view payload,
                   std::uint64_t* end = nullptr);

// Brings the reader's next idle call forward to now (from any thread).
void websocket_wake(WebSocketClient& client);

// How many bytes of the current connection (or of the last one, once it has
// closed) the peer's kernel has acknowledged: everything written up to there
// has reached the peer's machine. Whether its program then read it cannot be
// told, the protocol having no acknowledgement of its own.
std::uint64_t websocket_acked(WebSocketClient& client);

// Cleared once websocket_run's handshake is done, as its connection is
// published; tested before each frame is read.
std::atomic<bool>& link_stop_requested();
// What a sender does that finds no connection (a null client or one not
// connected): requests the stop and returns true; otherwise false. The check
// and the request are one step against the run publishing its connection, so
// a connection that comes up meanwhile is never ended by a request made for
// the lack of it.
bool websocket_stop_unless_connected(WebSocketClient* client);

// The frame layer, apart from the socket (so it can be driven from memory).
struct WebSocketFrame {
  int opcode = 0;  // byte 0 without its top bit
  bool fin = false;
  bool masked = false;
  bool skipped = false;  // payload over the limit: read and dropped
  std::string payload;   // unmasked
};
// Reads exactly n bytes into out; 0 or a result code.
using FrameReadFn = std::function<int(char* out, std::size_t n)>;
// Reads one frame. kNetBadBody for a 64-bit length above 32 bits.
int websocket_read_frame(const FrameReadFn& read, WebSocketFrame& frame, std::size_t max_payload);
// The frame header (with the masking key) for a payload of `length` bytes.
std::string websocket_frame_header(int opcode, std::size_t length, const unsigned char key[4]);
// Sec-WebSocket-Accept for a key text.
std::string websocket_accept_for(std::string_view key);

}  // namespace mirvo
