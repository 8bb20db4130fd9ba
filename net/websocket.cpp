#include "net/websocket.h"

#include <linux/sockios.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "core/app_state.h"
#include "core/text_util.h"
#include "core/threads.h"
#include "net/net_io.h"
#include "net/net_state.h"

namespace mirvo {

using net_detail::print;

namespace {

constexpr std::size_t kHostCapacity = 255;
constexpr std::size_t kFieldMax = 255;
constexpr std::size_t kSendPiece = 512;
constexpr int kFramePause = 100;

// Reads exactly n bytes from the socket; each idle wait that ends with
// nothing read (its time up or a wake-up) is an idle call to the handler. A
// process stop ends the wait.
int read_socket(WebSocketClient& client, int fd, char* out, std::size_t n,
                const TransferCallback& handler, void* user) {
  std::size_t got = 0;
  pollfd p[3] = {{fd, POLLIN, 0}, {app().stopping.fd(), POLLIN, 0}, {client.wake_fd, POLLIN, 0}};
  while (got < n) {
    if (stop_requested()) return kNetSocketError;
    const int rc = ::poll(p, 3, client.idle_ms);
    if (rc < 0 && errno != EINTR) return kNetSocketError;
    if (rc < 0 || p[1].revents) continue;  // the stop is looked at above
    if (p[0].revents) {
      ssize_t r = ::recv(fd, out + got, n - got, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return kNetSocketError;
      got += static_cast<std::size_t>(r);
      continue;
    }
    if (p[2].revents) {
      std::uint64_t count = 0;
      (void)!::read(client.wake_fd, &count, sizeof count);
    }
    if (handler(user, kTransferIdle, nullptr, 0) != 0) {
      print("websocket callback return error\n");
      return kNetCallbackAbort;
    }
  }
  return kNetOk;
}

// Looks at how much of what was written the peer's TCP has acknowledged:
// the kernel's send queue holds the rest (SIOCOUTQ: written, not yet
// acknowledged). Caller holds send_lock.
void note_acked(WebSocketClient& client, int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return;
  const auto waiting = static_cast<std::uint64_t>(queued);
  if (waiting <= client.sent && client.sent - waiting > client.acked.load())
    client.acked = client.sent - waiting;
}

// Closes the run's socket. The acknowledged bytes are looked at before the
// shutdown, whose FIN would count in the send queue; a send blocked then
// keeps the last look (fewer settled, none lost). shutdown() releases a send
// blocked on the socket; the close itself waits for any frame being written.
void close_client(WebSocketClient& client, int fd) {
  {
    std::unique_lock g(client.send_lock, std::try_to_lock);
    if (g.owns_lock()) note_acked(client, fd);
  }
  ::shutdown(fd, SHUT_RDWR);
  std::lock_guard g(client.send_lock);
  client.socket = -1;
  net_detail::close_fd(fd);
}

// The handshake on a connected socket; 0 when the server accepted it, with
// the request's size in `request_bytes`.
int handshake(WebSocketClient& client, int fd, const TransferCallback& handler, void* user,
              std::size_t& request_bytes) {
  std::string path, host;
  int rc = url_path(client.url, path);
  if (rc == 0) rc = url_host(client.url, host, kHostCapacity);
  if (rc != 0) return rc;
  unsigned char raw[16];
  for (auto& b : raw) b = static_cast<unsigned char>(net_state().random32() & 0xFF);
  std::string key = base64_encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
  std::string request = "GET " + path + " HTTP/1.1\r\n" +
                        "Upgrade: websocket\r\nConnection: Upgrade\r\nHost: " + host +
                        "\r\nSec-WebSocket-Key: " + key +
                        "\r\nSec-WebSocket-Version: 13\r\nUser-Agent: Mirvo-Agent1.0\r\n" +
                        client.extra_headers + "\r\n";
  if (request.size() >= kHeaderBlockCapacity) {
    print("can't construct websocket request header\n");
    return kNetNoMemory;
  }
  if (!net_detail::send_all(fd, request.data(), request.size())) {
    print("send websocket header error\n");
    return kNetSocketError;
  }
  request_bytes = request.size();
  print("Request Header: \n%s\n", net_detail::redact_authorization(request).c_str());
  std::string answer;
  rc = read_header_block(fd, answer);
  if (rc != 0) {
    print("can't read websocket request header\n");
    return rc;
  }
  client.status = answer.size() > 9 ? std::atoi(answer.substr(9, 4).c_str()) : 0;
  if (client.status != 101) {
    print("can't parse websocket request header\n");
    return kNetBadBody;
  }
  std::string accept;
  if (!net_detail::header_value(answer, "Sec-WebSocket-Accept", kFieldMax, accept) ||
      accept != websocket_accept_for(key)) {
    print("can't parse websocket request header\n");
    return kNetHandshakeRejected;
  }
  if (handler(user, kTransferHeader, answer.data(), answer.size()) != 0) {
    print("websocket header callback return error\n");
    return kNetCallbackAbort;
  }
  return kNetOk;
}

// Hands a payload on in the local code page, however long its local form
// (é takes 2 bytes in both forms, © 4 against 2). A payload with a zero byte
// is not text: left as is.
void to_local_text(std::string& payload) {
  if (payload.empty() || payload.find('\0') != std::string::npos) return;
  payload = utf8_to_ansi(payload);
}

int frame_loop(WebSocketClient& client, int fd, const TransferCallback& handler, void* user) {
  std::size_t max_payload = net_state().max_frame_payload;
  FrameReadFn read = [&](char* out, std::size_t n) {
    return read_socket(client, fd, out, n, handler, user);
  };
  WebSocketFrame frame;
  frame.payload.reserve(65536);
  for (;;) {
    if (link_stop_requested() || stop_requested()) return kNetOk;
    int rc = websocket_read_frame(read, frame, max_payload);
    if (rc != 0) {
      // A stop of the process ends the read: the normal way out, no fault to report.
      if (!stop_requested()) print("read frame error\n");
      return rc;
    }
    if (frame.opcode == kWsPing) {
      print("pong\n");
      rc = websocket_send(client, kWsPong, {});
      if (rc != 0) {
        print("send pong frame error\n");
        return rc;
      }
    } else if (!frame.skipped) {
      to_local_text(frame.payload);
      if (handler(user, kTransferBody, frame.payload.c_str(), frame.payload.size()) != 0) {
        print("websocket frame callback return error\n");
        return kNetCallbackAbort;
      }
      if (frame.opcode == kWsClose) return kNetOk;
    }
    pause_ms(kFramePause);
  }
}

}  // namespace

WebSocketClient::WebSocketClient() : wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WebSocketClient::~WebSocketClient() { net_detail::close_fd(wake_fd); }

void websocket_wake(WebSocketClient& client) {
  const std::uint64_t one = 1;
  if (client.wake_fd >= 0) (void)!::write(client.wake_fd, &one, sizeof one);
}

std::atomic<bool>& link_stop_requested() { return net_state().link_stop; }

bool websocket_stop_unless_connected(WebSocketClient* client) {
  if (!client) {
    link_stop_requested() = true;
    return true;
  }
  std::lock_guard g(client->send_lock);
  if (client->connected()) return false;
  link_stop_requested() = true;
  return true;
}

std::string websocket_accept_for(std::string_view key) {
  std::string text(key);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

std::string websocket_frame_header(int opcode, std::size_t length, const unsigned char key[4]) {
  std::string h;
  h += static_cast<char>(0x80 | opcode);
  if (length < 126) {
    h += static_cast<char>(0x80 | length);
  } else if (length < 65536) {
    h += static_cast<char>(0xFE);
    h += static_cast<char>(length >> 8);
    h += static_cast<char>(length & 0xFF);
  } else {
    h += static_cast<char>(0xFF);
    h.append(4, '\0');
    for (int shift = 24; shift >= 0; shift -= 8) h += static_cast<char>((length >> shift) & 0xFF);
  }
  h.append(reinterpret_cast<const char*>(key), 4);
  return h;
}

int websocket_read_frame(const FrameReadFn& read, WebSocketFrame& frame, std::size_t max_payload) {
  unsigned char b[8];
  int rc = read(reinterpret_cast<char*>(b), 2);
  if (rc != 0) return rc;
  frame.fin = (b[0] & 0x80) != 0;
  frame.opcode = b[0] & 0x7F;
  frame.masked = (b[1] & 0x80) != 0;
  frame.skipped = false;
  std::uint64_t length = b[1] & 0x7F;
  if (length == 126) {
    if ((rc = read(reinterpret_cast<char*>(b), 2)) != 0) return rc;
    length = (std::uint64_t{b[0]} << 8) | b[1];
  } else if (length == 127) {
    if ((rc = read(reinterpret_cast<char*>(b), 8)) != 0) return rc;
    length = 0;
    for (unsigned char c : b) length = (length << 8) | c;
    // Lengths past 32 bits cannot be followed; the stream is lost.
    if (length > 0xFFFFFFFFull) return kNetBadBody;
  }
  unsigned char key[4] = {0, 0, 0, 0};
  if (frame.masked && (rc = read(reinterpret_cast<char*>(key), 4)) != 0) return rc;
  if (length > max_payload) {
    frame.skipped = true;
    frame.payload.clear();
    char sink[4096];
    while (length > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof sink));
      if ((rc = read(sink, n)) != 0) return rc;
      length -= n;
    }
    return kNetOk;
  }
  frame.payload.resize(static_cast<std::size_t>(length));
  if (length > 0 && (rc = read(frame.payload.data(), frame.payload.size())) != 0) return rc;
  if (frame.masked) {
    for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= key[i % 4];
  }
  return kNetOk;
}

std::uint64_t websocket_acked(WebSocketClient& client) {
  std::lock_guard g(client.send_lock);
  if (const int fd = client.socket.load(); fd >= 0) note_acked(client, fd);
  return client.acked.load();
}

int websocket_send(WebSocketClient& client, int opcode, std::string_view payload,
                   std::uint64_t* end) {
  if (payload.size() > 0xFFFFFFFFull) return kNetSocketError;
  std::uint32_t r = net_state().random32();
  const unsigned char key[4] = {static_cast<unsigned char>(r >> 24),
                                static_cast<unsigned char>(r >> 16),
                                static_cast<unsigned char>(r >> 8), static_cast<unsigned char>(r)};
  std::string header = websocket_frame_header(opcode, payload.size(), key);
  std::lock_guard g(client.send_lock);
  int fd = client.socket.load();
  if (fd < 0) return kNetSocketError;
  std::size_t sent = 0;
  auto fail = [&] {
    // A frame cut short leaves the stream mid-frame: the peer would read
    // whatever came next as its rest. The connection ends instead (its run
    // sees the end and closes it).
    client.sent += sent;
    if (sent > 0) ::shutdown(fd, SHUT_RDWR);
    return kNetSocketError;
  };
  if (!net_detail::send_all(fd, header.data(), header.size(), &sent)) return fail();
  char piece[kSendPiece];
  for (std::size_t off = 0; off < payload.size(); off += kSendPiece) {
    std::size_t n = std::min(kSendPiece, payload.size() - off);
    for (std::size_t i = 0; i < n; ++i) piece[i] = payload[off + i] ^ key[(off + i) % 4];
    if (!net_detail::send_all(fd, piece, n, &sent)) return fail();
  }
  client.sent += sent;
  if (end) *end = client.sent;
  return kNetOk;
}

int websocket_run(WebSocketClient* client, const TransferCallback& handler, void* user) {
  if (!client || client->url.empty() || !handler) {
    print("error client parameters\n");
    return kNetBadParams;
  }
  int fd = -1;
  int rc = socket_connect(client->url, fd);
  if (rc != 0) {
    print("can't create socket. url: %s\n", client->url.c_str());
    return rc;
  }
  // A peer that stops reading cannot hold a sender (and the close) for ever.
  timeval send_wait{net_state().ws_send_wait_ms / 1000,
                    (net_state().ws_send_wait_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_wait, sizeof send_wait);
  std::size_t request_bytes = 0;
  rc = handshake(*client, fd, handler, user, request_bytes);
  if (rc == 0) {
    {
      // Published only now, so no frame goes out before the handshake is
      // done; a stop asked for by a sender that found no connection is void
      // from here on (websocket_stop_unless_connected takes the same lock).
      std::lock_guard g(client->send_lock);
      client->socket = fd;
      client->sent = request_bytes;
      client->acked = 0;
      client->idle_ms = net_state().ws_idle_ms;
      link_stop_requested() = false;
    }
    rc = frame_loop(*client, fd, handler, user);
  }
  close_client(*client, fd);
  return rc;
}

}  // namespace mirvo
