// Transport costs on loopback: one curl_get over HTTPS on a new connection and
// on a kept one, one socket_http_request, the WebSocket frame parser
// on an in-memory stream, and 10,000 websocket_send calls.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/app_state.h"
#include "net/net_state.h"
#include "net/socket_http.h"
#include "net/web_request.h"
#include "net/websocket.h"
#include "tests/net/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
using mirvo::test::Conn;
using mirvo::test::LoopbackServer;

// Builds its own peer for each measurement, either a loopback server or a byte stream in memory,
// times a fixed number of calls against it and prints the averages. main first moves into a
// temporary directory and points the CA setting at a test certificate, which the HTTPS runs use,
// then calls the four measurements in turn. The results are checked beside the time, by counting
// good calls or payload bytes, because calls that fail early could make an average look faster
// than the transport is.
double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

enum class Serve {
  kClose,        // closes after each answer and takes no TLS session back: a full handshake
  kCloseResume,  // closes after each answer; a new connection resumes the TLS session
  kKeep,         // keeps the connection: one handshake in all
};

// Milliseconds per curl_get of a 2,000-byte answer.
double curl_get_ms(const mirvo::test::TestPki& pki, Serve serve, int n, int& answered) {
  const bool keep = serve == Serve::kKeep;
  LoopbackServer server(
      [keep](Conn& c) {
        // With keep the handler answers request after request on the same connection until
        // read_until comes back empty; without it the body runs once and the handler returns.
        do {
          if (c.read_until("\r\n\r\n").empty()) return;
          // The Connection: close header tells the client that this connection cannot be used
          // again, so the next call has to open a new one.
          c.write(mirvo::test::http_answer(200, std::string(2000, 'j'),
                                           keep ? "" : "Connection: close\r\n"));
        } while (keep);
      },
      &pki, serve != Serve::kClose);
  std::string header, body;
  answered = 0;
  auto t = Clock::now();
  for (int i = 0; i < n; ++i) {
    mirvo::curl_get(server.url("https", "/cgi-bin/x"), header, body);
    answered += body.size() == 2000;
  }
  // The server is built before the clock starts, so its setup is not counted. A handshake made
  // once is spread over all calls: 2 ms over 200 calls adds 0.01 ms to each.
  return seconds_since(t) * 1000 / n;
}

void bench_curl_get(const mirvo::test::TestPki& pki) {
  const int n = 200;
  int fresh_ok = 0, resumed_ok = 0, kept_ok = 0;
  double fresh = curl_get_ms(pki, Serve::kClose, n, fresh_ok);
  double resumed = curl_get_ms(pki, Serve::kCloseResume, n, resumed_ok);
  double kept = curl_get_ms(pki, Serve::kKeep, n, kept_ok);
  std::printf(
      "curl_get over loopback HTTPS, %d calls each: new connection and full handshake %.3f ms, "
      "new connection resuming the TLS session %.3f ms, kept connection %.3f ms per call; kept is "
      "%.0fx faster than a full handshake (goal: >= 10x), %.1fx than a resumed one (%d + %d + %d "
      "answered)\n",
      n, fresh, resumed, kept, fresh / kept, resumed / kept, fresh_ok, resumed_ok, kept_ok);
}

void bench_socket_http() {
  LoopbackServer server([](Conn& c) {
    c.read_until("\r\n\r\n");
    c.write(mirvo::test::http_answer(200, std::string(2000, 's')));
  });
  const int n = 1000;
  int ok = 0;
  auto t = Clock::now();
  for (int i = 0; i < n; ++i) {
    mirvo::HttpRequest r;
    r.url = server.url("http", "/file");
    // The callback ignores its arguments and returns 0, so no handling by the caller is in the
    // time; a result of 0 from the request adds one to ok.
    ok +=
        mirvo::socket_http_request(r, [](void*, int, const char*, std::size_t) { return 0; }) == 0;
  }
  double s = seconds_since(t);
  std::printf("socket_http_request over loopback: %d calls, %.1f us per call (%d answered)\n", n,
              s * 1e6 / n, ok);
}

void bench_frame_parser() {
  // Small frames as the platform sends them, every fourth one masked.
  std::string stream;
  const int frames = 500000;
  std::string payload(120, 'p');
  for (int i = 0; i < frames; ++i) {
    bool masked = i % 4 == 0;
    stream += '\x81';
    // The top bit is the mask flag and the low seven bits are the length. 120 fits there (0x78, or
    // 0xF8 when masked); a payload over 125 bytes would need the extended length field.
    stream += static_cast<char>((masked ? 0x80 : 0) | payload.size());
    // The payload that follows is not XORed with this key, so only the length of a masked frame
    // can be compared at the end, not its text.
    if (masked) stream += "\x01\x02\x03\x04";
    stream += payload;
  }
  std::size_t pos = 0;
  mirvo::FrameReadFn read = [&](char* out, std::size_t n) {
    // A read is all or nothing: too few bytes left gives an error and leaves pos where it was.
    if (pos + n > stream.size()) return mirvo::kNetSocketError;
    std::memcpy(out, stream.data() + pos, n);
    pos += n;
    return mirvo::kNetOk;
  };
  mirvo::WebSocketFrame f;
  std::size_t bytes = 0;
  auto t = Clock::now();
  // The frame count ends the loop exactly at the end of the stream, so a good run never asks for
  // more bytes. An error stops it early and leaves bytes short of 60,000,000.
  for (int i = 0; i < frames && mirvo::websocket_read_frame(read, f, 1 << 20) == 0; ++i)
    bytes += f.payload.size();
  double s = seconds_since(t);
  std::printf("frame parser: %d frames of %zu bytes, %.1f MB/s of stream, %.2f M frames/s\n",
              frames, payload.size(), stream.size() / s / 1e6, frames / s / 1e6);
  if (bytes != frames * payload.size()) std::printf("  (parser lost bytes)\n");
}

void bench_websocket_send() {
  std::size_t received = 0;
  LoopbackServer server([&](Conn& c) {
    char buf[65536];
    // Draining the socket keeps its buffers from filling up, which would make the sender wait.
    for (std::size_t n; (n = c.read_some(buf, sizeof buf)) > 0;) received += n;
  });
  int fd = -1;
  if (mirvo::socket_connect(server.url("ws", "/"), fd) != 0) return;
  mirvo::WebSocketClient client;
  client.socket = fd;
  const int n = 10000;
  std::string text(200, 't');
  int ok = 0;
  auto t = Clock::now();
  for (int i = 0; i < n; ++i) ok += mirvo::websocket_send(client, mirvo::kWsText, text) == 0;
  // The clock stops when the last send returns, without waiting for the server to read everything.
  double s = seconds_since(t);
  ::shutdown(fd, SHUT_WR);
  std::printf(
      "websocket_send: %d frames of %zu bytes to loopback in %.1f ms (%.2f us per frame, "
      "%d sent)\n",
      n, text.size(), s * 1000, s * 1e6 / n, ok);
  // Takes the descriptor out of client before it is closed, since the system may give the same
  // number to another file.
  client.socket = -1;
  ::close(fd);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/mirvo-net-bench-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  std::filesystem::current_path(dir);
  mirvo::net_state().diag = nullptr;
  mirvo::test::TestPki pki = mirvo::test::make_test_pki();
  // The temporary stream is destroyed at the end of this statement, so the certificate is flushed
  // and closed before the setting names it.
  std::ofstream(dir / "ca.pem") << pki.ca_cert;
  mirvo::app().settings.ca_file = (dir / "ca.pem").string();

  bench_curl_get(pki);
  bench_socket_http();
  bench_frame_parser();
  bench_websocket_send();

  // Leaves the directory before deleting it, so the process does not keep a removed working
  // directory.
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
  return 0;
}
