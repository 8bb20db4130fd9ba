#pragma once
// Test-side servers on 127.0.0.1 (plain TCP or TLS with a CA made at test
// time), each connection handled by a scripted session on its own thread.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace mirvo {
struct WebSocketFrame;
}

namespace mirvo::test {

// One accepted connection as the server sees it.
class Conn {
 public:
  virtual ~Conn() = default;
  // Bytes read (0 at the end of the stream or on an error).
  virtual std::size_t read_some(char* buf, std::size_t n) = 0;
  virtual bool write(std::string_view bytes) = 0;
  virtual int native() = 0;

  // Up to and including `marker` (everything up to the end when it never comes).
  std::string read_until(std::string_view marker);
  std::string read_exact(std::size_t n);
  // A whole HTTP request: head up to the blank line, then Content-Length bytes.
  struct Request {
    std::string head;
    std::string body;
  };
  Request read_request();
  // True when the peer closed (no more bytes arrive).
  bool at_end();

 private:
  std::string pending_;
};

// PEM texts of a throw-away CA and a server certificate for 127.0.0.1 and
// localhost signed by it.
struct TestPki {
  std::string ca_cert;
  std::string server_cert;
  std::string server_key;
};
TestPki make_test_pki();

class LoopbackServer {
 public:
  using Session = std::function<void(Conn&)>;
  // With `resume_tls` false the server neither keeps sessions nor hands out
  // tickets: every TLS connection costs a full handshake. A `receive_buffer`
  // above 0 is each connection's SO_RCVBUF from its start (a peer whose
  // window fills after a few bytes).
  explicit LoopbackServer(Session session, const TestPki* tls = nullptr, bool resume_tls = true,
                          int receive_buffer = 0);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string host() const;
  std::string url(std::string_view scheme, std::string_view path) const;
  int connections() const { return connections_.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<int> connections_{0};
};

// A port on which nothing listens.
int closed_port();

// An HTTP answer with Content-Length.
std::string http_answer(int status, std::string_view body, std::string_view extra_headers = "");

// The answer accepting the WebSocket handshake `request`.
std::string websocket_accept_answer(const std::string& request);

// Reads one WebSocket frame (payload up to 1 MiB) from the client on `c`;
// returns the frame parser's result.
int read_websocket_frame(Conn& c, WebSocketFrame& frame);

}  // namespace mirvo::test
