/*
 * Serves HTTP, HTTPS and WebSocket connections with one accepting thread and a thread for each
 * connection. listen() opens the port, start() begins accepting, and stop() wakes and joins the
 * threads. A connection's thread tells TLS from plain by the first byte, then reads requests in
 * http_loop and passes them to the handlers, or gives an accepted upgrade to a WsSession that runs
 * the connection's io_context until it ends. Other threads reach a session by posting to that
 * context, so its state has no lock; the table of connections is shared under m.
 */
#include "standin/server.h"

#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/text_util.h"
#include "standin/tls.h"

namespace mirvo::standin {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kBodyLimit = 64u * 1024 * 1024;

}  // namespace

// Ignores the case of names. The first of several equal headers wins, and a missing header reads
// the same as an empty one.
std::string Request::header(const std::string& name) const {
  std::string n = ascii_lower(name);
  for (const auto& [k, v] : headers)
    if (ascii_lower(k) == n) return v;
  return "";
}

std::map<std::string, std::string> Request::query() const {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  // At the last item amp is the size, so pos becomes size + 1 and ends the loop. "a=1&b" gives a
  // the value 1 and b an empty one.
  while (pos <= query_text.size()) {
    std::size_t amp = query_text.find('&', pos);
    if (amp == std::string::npos) amp = query_text.size();
    std::string item = query_text.substr(pos, amp - pos);
    if (!item.empty()) {
      std::size_t eq = item.find('=');
      // Decoded after the split, so an encoded & or = stays inside its item.
      std::string k = url_decode(item.substr(0, eq), true);
      std::string v = eq == std::string::npos ? "" : url_decode(item.substr(eq + 1), true);
      // emplace keeps the first value of a repeated key: a=1&a=2 gives 1.
      out.emplace(k, v);
    }
    pos = amp + 1;
  }
  return out;
}

std::string url_decode(const std::string& s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    // %41 becomes 4 * 16 + 1 = 65, the letter A. A % without two hex digits behind it is copied as
    // it stands.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

namespace {
// One deflate state per serving thread, reset for each answer: setting one up
// and freeing it again costs more than compressing a small answer, and the
// answers are in the robot's measured path.
class Deflater {
 public:
  // To zlib, 31 is a window of 15 bits plus 16, which asks for the gzip wrapping.
  Deflater() {
    // The fastest level: the answers go over loopback.
    ready_ = deflateInit2(&zs_, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ready_) deflateEnd(&zs_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  // The state as a fresh one, or null when there is none.
  z_stream* fresh() { return ready_ && deflateReset(&zs_) == Z_OK ? &zs_ : nullptr; }

 private:
  z_stream zs_{};
  bool ready_ = false;
};
}  // namespace

std::string gzip_compress(const std::string& data) {
  thread_local Deflater deflater;
  z_stream* zs = deflater.fresh();
  if (!zs) return data;
  std::string out;
  // deflateBound gives the most the output can take, so the single deflate call with Z_FINISH can
  // complete; total_out then cuts the string to its real size.
  out.resize(deflateBound(zs, data.size()) + 32);
  zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs->avail_in = static_cast<uInt>(data.size());
  zs->next_out = reinterpret_cast<Bytef*>(out.data());
  zs->avail_out = static_cast<uInt>(out.size());
  deflate(zs, Z_FINISH);
  out.resize(zs->total_out);
  return out;
}

// ---- connections ------------------------------------------------------------

struct Conn {
  int id = 0;
  // Declared before socket, so that it is destroyed after the socket that uses it.
  net::io_context ioc;
  tcp::socket socket{ioc};
  std::thread thread;
  // The socket's descriptor for stop(), which runs on another thread; -1 means there is nothing to
  // shut down.
  std::atomic<int> fd{-1};
  // Frames posted to a WebSocket after it ended still sit in the queue; run
  // them (they see the session closed) while the socket they refer to exists.
  ~Conn() {
    ioc.restart();
    ioc.poll();
  }
};

struct Server::Impl {
  Handlers h;
  std::shared_ptr<const TlsMaterial> tls;
  std::unique_ptr<ssl::context> ssl_ctx;
  int ping_ms = 0;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  int port = 0;
  std::thread accept_thread;
  std::mutex m;
  std::map<int, std::unique_ptr<Conn>> conns;
  // Ids of connections whose threads are through. A thread cannot join itself, so reap() or stop()
  // does it.
  std::vector<int> done;
  std::atomic<bool> stopping{false};
  int next_id = 1;

  void accept_loop();
  void reap();
  void serve(Conn& c);
  template <class Stream>
  void http_loop(Stream& stream, Conn& c, bool tls);
  void run_websocket(Conn& c, http::request<http::string_body> req, const Request& r);
};

namespace {

Request to_request(const http::request<http::string_body>& req, bool tls) {
  Request r;
  r.tls = tls;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  std::size_t q = r.target.find('?');
  // A '+' stays as it is in the path. The query text is kept encoded, because query() has to split
  // it before decoding.
  r.path = url_decode(r.target.substr(0, q), false);
  if (q != std::string::npos) r.query_text = r.target.substr(q + 1);
  for (const auto& f : req)
    r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = req.body();
  std::string host = ascii_lower(std::string(req[http::field::host]));
  // Cuts off the port: Host:8443 gives host. A bracketed IPv6 address is left whole, port
  // included.
  std::size_t colon = host.rfind(':');
  if (colon != std::string::npos && host.find(']') == std::string::npos) host.resize(colon);
  r.host = host;
  return r;
}

http::response<http::string_body> to_beast(const Response& resp, const Request& r, unsigned version,
                                           bool keep_alive) {
  http::response<http::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(resp.status));
  res.set(http::field::server, "mirvo-standin");
  if (!resp.content_type.empty()) res.set(http::field::content_type, resp.content_type);
  // insert, unlike set, keeps several headers of one name, such as two Set-Cookie lines.
  for (const auto& [k, v] : resp.headers) res.insert(k, v);
  if (resp.compressible && !resp.body.empty() &&
      ascii_lower(r.header("Accept-Encoding")).find("gzip") != std::string::npos) {
    res.set(http::field::content_encoding, "gzip");
    res.body() = gzip_compress(resp.body);
  } else {
    res.body() = resp.body;
  }
  res.keep_alive(keep_alive);
  // Sets Content-Length from the body, so it has to come after the compression.
  res.prepare_payload();
  return res;
}

// One WebSocket connection, run on its connection's own io_context so that
// other threads hand it frames through post().
class WsSession : public WsPeer, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(Conn& c, Server::Impl& s) : c_(c), s_(s), ws_(c.socket), ping_timer_(c.ioc) {}

  int id() const override { return c_.id; }
  const Request& request() const override { return request_; }

  // Other threads may call this: the work is posted to the connection's context, where the queue
  // and the flags are used without a lock. An open session queues the frame, a closing one keeps
  // it in late_, and a closed one hands it back.
  void send_text(std::string text) override {
    net::post(c_.ioc, [self = shared_from_this(), t = std::move(text)]() mutable {
      if (self->closed_) {
        self->hand_back({std::move(t)});
        return;
      }
      // Behind the close frame it could not go out: handed back once this
      // connection is no longer among the peers.
      if (self->closing_) {
        self->late_.push_back(std::move(t));
        return;
      }
      self->out_.push_back(std::move(t));
      // Beast allows one async_write at a time. While one runs, its completion handler goes on to
      // the newly queued frame.
      if (!self->writing_) self->write_next();
    });
  }

  void close(bool with_close_frame) override {
    net::post(c_.ioc, [self = shared_from_this(), with_close_frame] {
      if (self->closed_) return;
      if (!with_close_frame) return self->hard_close();
      if (self->closing_) return;
      self->closing_ = true;
      // The client answers no close frame: end the TCP connection soon anyway.
      auto t = std::make_shared<net::steady_timer>(self->c_.ioc);
      t->expires_after(std::chrono::milliseconds(300));
      // The handler owns the timer through t; without that the timer would be destroyed, and its
      // wait cancelled, as soon as this lambda returns.
      t->async_wait([self, t](beast::error_code) { self->hard_close(); });
      // Frames already queued go out before the close frame, as on a graceful close.
      if (!self->writing_) self->send_close();
    });
  }

  void run(http::request<http::string_body> req, const Request& r) {
    request_ = r;
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "mirvo-standin"); }));
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && s_.h.ws_pong) s_.h.ws_pong(*this);
    });
    ws_.text(true);
    // The platform sends every answer as one frame; the robot's client does not
    // join fragments.
    ws_.auto_fragment(false);
    // The handlers hold self, which keeps the session alive until the last of them has run.
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->finish(false);
      self->opened_ = true;
      // Called before the first read, so the handler has met the peer before any of its messages
      // arrive.
      if (self->s_.h.ws_open) self->s_.h.ws_open(self, self->request_);
      self->read_next();
      self->schedule_ping();
    });
    c_.ioc.run();
    // Let every pending operation end (aborted) before the connection goes away.
    closed_ = true;
    ping_timer_.cancel();
    beast::error_code ec;
    c_.socket.close(ec);
    // finish() has stopped the context, and without restart() the second run() would return at
    // once and leave the aborted handlers waiting.
    c_.ioc.restart();
    c_.ioc.run();
  }

 private:
  // A chain with one read open at a time: the next starts after the message handler has returned.
  // An error, which includes the client closing, ends the session.
  void read_next() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->finish(true);
      std::string text = beast::buffers_to_string(self->buf_.data());
      self->buf_.consume(self->buf_.size());
      if (self->s_.h.ws_message) self->s_.h.ws_message(*self, text);
      self->read_next();
    });
  }

  void write_next() {
    if (out_.empty() || closed_) {
      writing_ = false;
      // A close asked for during a write goes out here, once the queue is empty.
      if (closing_ && !closed_) send_close();
      return;
    }
    writing_ = true;
    // The buffer points into the front string, which must stay in out_ until the handler runs.
    // push_back on a deque does not move the strings already there.
    ws_.async_write(net::buffer(out_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      self->out_.pop_front();
                      if (ec) return self->finish(true);
                      self->write_next();
                    });
  }

  void schedule_ping() {
    if (s_.ping_ms <= 0 || closed_) return;
    ping_timer_.expires_after(std::chrono::milliseconds(s_.ping_ms));
    ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_ || self->closing_) return;
      self->ws_.async_ping({}, [self](beast::error_code ec2) {
        // The next ping is timed from the moment this one has been written, so pings do not pile
        // up on a slow link.
        if (!ec2) self->schedule_ping();
      });
    });
  }

  void send_close() {
    ws_.async_close(websocket::close_code::normal,
                    [self = shared_from_this()](beast::error_code) { self->hard_close(); });
  }

  void hand_back(std::vector<std::string> frames) {
    if (!frames.empty() && opened_ && s_.h.ws_unsent) s_.h.ws_unsent(*this, std::move(frames));
  }

  void hard_close() {
    beast::error_code ec;
    c_.socket.shutdown(tcp::socket::shutdown_both, ec);
    finish(true);
  }

  void finish(bool notify) {
    // Read, write, timer and close handlers can each end up here; the first one does the work.
    if (closed_) return;
    closed_ = true;
    ping_timer_.cancel();
    beast::error_code ec;
    c_.socket.shutdown(tcp::socket::shutdown_both, ec);
    // Reported before the unsent frames are handed back, so that the owner can forget this peer
    // first and not choose it for them again.
    if (notify && opened_ && s_.h.ws_closed) s_.h.ws_closed(*this);
    // The frame being written stays for its handler; the ones behind it never went out.
    const auto first = out_.begin() + (writing_ && !out_.empty() ? 1 : 0);
    std::vector<std::string> unsent(std::make_move_iterator(first),
                                    std::make_move_iterator(out_.end()));
    out_.erase(first, out_.end());
    std::move(late_.begin(), late_.end(), std::back_inserter(unsent));
    late_.clear();
    hand_back(std::move(unsent));
    c_.ioc.stop();
  }

  Conn& c_;
  Server::Impl& s_;
  websocket::stream<tcp::socket&> ws_;
  net::steady_timer ping_timer_;
  beast::flat_buffer buf_;
  std::deque<std::string> out_;
  std::vector<std::string> late_;  // given while closing
  Request request_;
  bool writing_ = false;
  bool closing_ = false;
  bool opened_ = false;
  bool closed_ = false;
};

}  // namespace

void Server::Impl::run_websocket(Conn& c, http::request<http::string_body> req, const Request& r) {
  auto session = std::make_shared<WsSession>(c, *this);
  session->run(std::move(req), r);
}

template <class Stream>
void Server::Impl::http_loop(Stream& stream, Conn& c, bool tls) {
  // Kept across requests, since one read can already take in the start of the next request.
  beast::flat_buffer buffer;
  while (!stopping) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    parser.header_limit(64 * 1024);
    beast::error_code ec;
    http::read(stream, buffer, parser, ec);
    // Also the way out when the client closes, a limit is passed or the input is not HTTP; the
    // connection ends without an answer.
    if (ec) return;
    http::request<http::string_body> req = parser.release();
    Request r = to_request(req, tls);
    if (websocket::is_upgrade(req)) {
      if (tls || !h.ws_check) {
        Response no{400, "text/plain", {}, "no WebSocket here\n"};
        auto res = to_beast(no, r, req.version(), false);
        http::write(stream, res, ec);
        return;
      }
      if (auto refusal = h.ws_check(r)) {
        auto res = to_beast(*refusal, r, req.version(), false);
        http::write(stream, res, ec);
        return;
      }
      // run_websocket works on the bare socket, so the call is compiled for the plain stream
      // alone; a TLS connection has already been answered with 400 above.
      if constexpr (std::is_same_v<Stream, tcp::socket>) {
        run_websocket(c, std::move(req), r);
      }
      return;
    }
    Response resp = h.http ? h.http(r) : Response{404, "text/plain", {}, "not found\n"};
    // stopping is read again because the handler may have held the request for a long time.
    if (resp.drop || stopping) return;
    bool keep = req.keep_alive();
    auto res = to_beast(resp, r, req.version(), keep);
    http::write(stream, res, ec);
    if (ec || !keep) return;
  }
}

void Server::Impl::serve(Conn& c) {
  if (h.refuse && h.refuse()) return;
  bool tls = false;
  if (ssl_ctx) {
    unsigned char first = 0;
    beast::error_code ec;
    // Peeking leaves the byte in the socket for the handshake or the HTTP parser to read.
    c.socket.receive(net::buffer(&first, 1), tcp::socket::message_peek, ec);
    if (ec) return;
    // 0x16 is the record type that opens a TLS handshake, and no HTTP method starts with it, so
    // one port can serve both.
    tls = first == 0x16;
  }
  if (tls) {
    ssl::stream<tcp::socket&> stream(c.socket, *ssl_ctx);
    beast::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    http_loop(stream, c, true);
    stream.shutdown(ec);
  } else {
    http_loop(c.socket, c, false);
  }
}

void Server::Impl::reap() {
  // Taken out under the lock but joined and destroyed after it, so m is not held while ~Conn runs
  // leftover frames through the handlers.
  std::vector<std::unique_ptr<Conn>> finished;
  {
    std::lock_guard lock(m);
    for (int id : done) {
      auto it = conns.find(id);
      if (it == conns.end()) continue;
      finished.push_back(std::move(it->second));
      conns.erase(it);
    }
    done.clear();
  }
  for (auto& c : finished)
    if (c->thread.joinable()) c->thread.join();
}

void Server::Impl::accept_loop() {
  while (!stopping) {
    auto c = std::make_unique<Conn>();
    beast::error_code ec;
    acceptor.accept(c->socket, ec);
    // Runs once per accept, so an ended connection stays in conns until the next client comes or
    // stop() is called.
    reap();
    if (ec || stopping) {
      if (stopping) return;
      continue;
    }
    // Answers go out in several writes; without this, Nagle holds the last one
    // back until the client's delayed ACK.
    c->socket.set_option(tcp::no_delay(true), ec);
    c->fd = c->socket.native_handle();
    Conn* raw = c.get();
    // Held until raw->thread is set. The new thread needs m to put its id into done, so reap()
    // cannot meet a Conn whose thread is not assigned yet.
    std::lock_guard lock(m);
    raw->id = next_id++;
    conns.emplace(raw->id, std::move(c));
    raw->thread = std::thread([this, raw] {
      serve(*raw);
      beast::error_code ec2;
      std::lock_guard lock2(m);
      // Cleared under m and before the close. stop() reads fd under m too, so it cannot shut down
      // a descriptor number that the system has meanwhile given to something else.
      raw->fd = -1;
      raw->socket.shutdown(tcp::socket::shutdown_both, ec2);
      raw->socket.close(ec2);
      done.push_back(raw->id);
    });
  }
}

Server::Server(Handlers handlers, std::shared_ptr<const TlsMaterial> tls, int ws_ping_ms)
    : impl_(std::make_unique<Impl>()) {
  impl_->h = std::move(handlers);
  impl_->tls = std::move(tls);
  impl_->ping_ms = ws_ping_ms;
}

Server::~Server() { stop(); }

// Opens the port without accepting yet; start() does that. Exceptions from the certificate, the
// address or the port become false with a text in error. Without TLS material the server speaks
// plain HTTP only.
bool Server::listen(const std::string& address, int port, std::string* error) {
  try {
    if (impl_->tls) {
      impl_->ssl_ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
      impl_->ssl_ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                  ssl::context::no_sslv3);
      impl_->ssl_ctx->use_certificate_chain(
          net::buffer(impl_->tls->cert_pem.data(), impl_->tls->cert_pem.size()));
      impl_->ssl_ctx->use_private_key(
          net::buffer(impl_->tls->key_pem.data(), impl_->tls->key_pem.size()), ssl::context::pem);
    }
    tcp::endpoint ep(net::ip::make_address(address), static_cast<unsigned short>(port));
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(net::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen(net::socket_base::max_listen_connections);
    // Port 0 lets the system choose, and the number it chose is learned here.
    impl_->port = impl_->acceptor.local_endpoint().port();
    return true;
  } catch (const std::exception& e) {
    if (error) *error = address + ":" + std::to_string(port) + ": " + e.what();
    return false;
  }
}

int Server::port() const { return impl_->port; }

void Server::start() {
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

void Server::stop() {
  // The first call does the work; the destructor's call after an explicit stop() returns here.
  if (!impl_ || impl_->stopping.exchange(true)) return;
  if (impl_->acceptor.is_open()) ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // Joined before the connections are touched, so no new one can be added behind the loops below.
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  beast::error_code ec;
  impl_->acceptor.close(ec);
  {
    std::lock_guard lock(impl_->m);
    for (auto& [id, c] : impl_->conns) {
      int fd = c->fd;
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
  }
  std::vector<std::unique_ptr<Conn>> all;
  {
    std::lock_guard lock(impl_->m);
    // The threads are joined without m, because each takes it on its way out and would otherwise
    // deadlock with the join. Moving the pointers leaves the Conn objects where the threads use
    // them.
    for (auto& [id, c] : impl_->conns) all.push_back(std::move(c));
    impl_->conns.clear();
    impl_->done.clear();
  }
  for (auto& c : all)
    if (c->thread.joinable()) c->thread.join();
}

}  // namespace mirvo::standin
