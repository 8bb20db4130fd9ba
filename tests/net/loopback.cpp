#include "tests/net/loopback.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>

#include "net/websocket.h"

namespace mirvo::test {

namespace asio = boost::asio;
using asio::ip::tcp;

// Returns everything up to and including the marker and leaves the rest in pending_. With
// "A\r\n\r\nbody" buffered, the head is returned and "body" waits for read_exact(). If the stream
// ends first, the result is what had arrived, without a marker.
std::string Conn::read_until(std::string_view marker) {
  char buf[4096];
  for (;;) {
    // Searches the whole buffer again after each read, so a marker split between two reads is
    // found.
    std::size_t at = pending_.find(marker);
    if (at != std::string::npos) {
      std::string out = pending_.substr(0, at + marker.size());
      pending_.erase(0, at + marker.size());
      return out;
    }
    std::size_t n = read_some(buf, sizeof buf);
    if (n == 0) return std::exchange(pending_, {});
    pending_.append(buf, n);
  }
}

std::string Conn::read_exact(std::size_t n) {
  char buf[4096];
  while (pending_.size() < n) {
    std::size_t got = read_some(buf, sizeof buf);
    // The result is shorter than asked when the stream ends, so callers that need all bytes must
    // compare the size.
    if (got == 0) break;
    pending_.append(buf, got);
  }
  std::string out = pending_.substr(0, n);
  pending_.erase(0, out.size());
  return out;
}

Conn::Request Conn::read_request() {
  Request r;
  r.head = read_until("\r\n\r\n");
  std::string lower = r.head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The pattern is 17 characters long, line break included, so the number is read from 17 past the
  // match. Without this header the body stays empty.
  std::size_t at = lower.find("\r\ncontent-length:");
  if (at != std::string::npos)
    r.body = read_exact(std::strtoul(lower.c_str() + at + 17, nullptr, 10));
  return r;
}

// Blocks until a byte arrives or the stream ends. A byte that did arrive goes back into the buffer
// for the next read.
bool Conn::at_end() {
  char c;
  if (!pending_.empty()) return false;
  std::size_t n = read_some(&c, 1);
  if (n) pending_.assign(1, c);
  return n == 0;
}

namespace {

class PlainConn : public Conn {
 public:
  explicit PlainConn(tcp::socket s) : s_(std::move(s)) {}
  std::size_t read_some(char* buf, std::size_t n) override {
    boost::system::error_code ec;
    // An error yields 0 just like the end of the stream, which is how the readers above notice
    // either.
    return s_.read_some(asio::buffer(buf, n), ec);
  }
  bool write(std::string_view bytes) override {
    boost::system::error_code ec;
    asio::write(s_, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }
  int native() override { return s_.native_handle(); }

 private:
  tcp::socket s_;
};

class TlsConn : public Conn {
 public:
  TlsConn(tcp::socket s, asio::ssl::context& ctx) : s_(std::move(s), ctx) {}
  // Called on the session's thread, so a client that stalls here does not keep others from being
  // accepted.
  bool handshake() {
    boost::system::error_code ec;
    s_.handshake(asio::ssl::stream_base::server, ec);
    return !ec;
  }
  std::size_t read_some(char* buf, std::size_t n) override {
    boost::system::error_code ec;
    return s_.read_some(asio::buffer(buf, n), ec);
  }
  bool write(std::string_view bytes) override {
    boost::system::error_code ec;
    asio::write(s_, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }
  // The TCP socket under the TLS layer: shutting it down wakes a blocked read without a TLS
  // goodbye.
  int native() override { return s_.next_layer().native_handle(); }

 private:
  asio::ssl::stream<tcp::socket> s_;
};

struct Key {
  EVP_PKEY* p = EVP_EC_gen("prime256v1");
  ~Key() { EVP_PKEY_free(p); }
};

std::string pem_of(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data;
  // `data` points into the BIO's own memory, so the string must be built before BIO_free().
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

std::string pem_of(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and loads without a password.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // X509_add_ext() stores a copy, so the extension is freed here; -1 appends it.
  X509_add_ext(cert, e, -1);
  X509_EXTENSION_free(e);
}

// Without an issuer the certificate names itself as issuer and becomes a CA; the caller then
// passes its own key as `issuer_key`. The caller frees the result.
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* x = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Valid from an hour ago until a day from now, so small clock differences do no harm.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  if (issuer) {
    // Clients compare the host they connect to with these names, so the address tests use has to
    // be listed.
    add_ext(x, issuer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    add_ext(x, issuer, NID_basic_constraints, "critical,CA:FALSE");
  } else {
    add_ext(x, x, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // Comes last because the signature covers all the fields set above.
  X509_sign(x, issuer_key, EVP_sha256());
  return x;
}

}  // namespace

TestPki make_test_pki() {
  Key ca_key, server_key;
  X509* ca = make_cert(ca_key.p, "Mirvo Test CA", nullptr, ca_key.p, 1);
  X509* server = make_cert(server_key.p, "127.0.0.1", ca, ca_key.p, 2);
  TestPki pki{pem_of(ca), pem_of(server), pem_of(server_key.p)};
  X509_free(ca);
  X509_free(server);
  return pki;
}

struct LoopbackServer::Impl {
  // Declared first so that it is destroyed last, after the acceptor and the sockets in `conns`
  // that depend on it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<asio::ssl::context> tls;
  std::thread accept_thread;
  std::mutex mu;
  std::list<std::thread> sessions;
  std::list<std::shared_ptr<Conn>> conns;
};

LoopbackServer::LoopbackServer(Session session, const TestPki* tls, bool resume_tls,
                               int receive_buffer)
    : impl_(new Impl) {
  Impl& m = *impl_;
  if (tls) {
    m.tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    m.tls->use_certificate_chain(asio::buffer(tls->server_cert));
    m.tls->use_private_key(asio::buffer(tls->server_key), asio::ssl::context::pem);
    if (!resume_tls) {
      SSL_CTX_set_options(m.tls->native_handle(), SSL_OP_NO_TICKET);
      SSL_CTX_set_session_cache_mode(m.tls->native_handle(), SSL_SESS_CACHE_OFF);
    }
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  m.acceptor.open(ep.protocol());
  m.acceptor.set_option(tcp::acceptor::reuse_address(true));
  // Set on the listener, so the window offered in the handshake is small too.
  if (receive_buffer > 0)
    m.acceptor.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
  m.acceptor.bind(ep);
  m.acceptor.listen();
  port_ = m.acceptor.local_endpoint().port();
  m.accept_thread = std::thread([this, session] {
    Impl& m = *impl_;
    for (;;) {
      tcp::socket s(m.io);
      boost::system::error_code ec;
      m.acceptor.accept(s, ec);
      if (ec) return;
      ++connections_;
      std::shared_ptr<Conn> conn;
      if (m.tls) {
        auto t = std::make_shared<TlsConn>(std::move(s), *m.tls);
        conn = t;
        std::lock_guard g(m.mu);
        m.conns.push_back(conn);
        m.sessions.emplace_back([t, session] {
          if (t->handshake()) session(*t);
          ::shutdown(t->native(), SHUT_RDWR);
        });
      } else {
        conn = std::make_shared<PlainConn>(std::move(s));
        std::lock_guard g(m.mu);
        m.conns.push_back(conn);
        m.sessions.emplace_back([conn, session] {
          session(*conn);
          ::shutdown(conn->native(), SHUT_RDWR);
        });
      }
    }
  });
}

LoopbackServer::~LoopbackServer() {
  Impl& m = *impl_;
  // shutdown() wakes a blocked accept or read; close happens with the objects.
  ::shutdown(m.acceptor.native_handle(), SHUT_RDWR);
  // Joined first, so no connection can be added while the lists are walked. The lock is then held
  // during the joins, which works because session threads never take it.
  m.accept_thread.join();
  std::lock_guard g(m.mu);
  for (auto& c : m.conns) ::shutdown(c->native(), SHUT_RDWR);
  for (auto& t : m.sessions) t.join();
}

std::string LoopbackServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

std::string LoopbackServer::url(std::string_view scheme, std::string_view path) const {
  return std::string(scheme) + "://" + host() + std::string(path);
}

// The port was free a moment ago and is released on return, so a connection to it is refused
// unless another process takes it.
int closed_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Each extra header must bring its own line break, since the blank line that ends the head follows
// directly.
std::string http_answer(int status, std::string_view body, std::string_view extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra_headers) + "\r\n" + std::string(body);
}

std::string websocket_accept_answer(const std::string& request) {
  std::smatch m;
  std::regex_search(request, m, std::regex("Sec-WebSocket-Key: (\\S+)\r\n"));
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         websocket_accept_for(m[1].str()) + "\r\n\r\n";
}

int read_websocket_frame(Conn& c, WebSocketFrame& frame) {
  const FrameReadFn read = [&c](char* out, std::size_t n) {
    const std::string bytes = c.read_exact(n);
    // A stream that ends inside a frame becomes a socket error, so a partial frame is never taken
    // for a whole one.
    if (bytes.size() != n) return kNetSocketError;
    std::memcpy(out, bytes.data(), n);
    return kNetOk;
  };
  return websocket_read_frame(read, frame, 1 << 20);
}

}  // namespace mirvo::test
