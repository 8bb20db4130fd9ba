/*
 * Answers GET and HEAD requests over HTTP from a single libmicrohttpd thread, with pages made by
 * the handler in the caller's routes. Starting binds the socket, fills the shared Impl and only
 * then launches the daemon, whose thread reads the routes and cookie name without a lock. Each
 * request then passes the method check, the access check and the handler in that order, so a
 * refused request does not reach the handler. The token is taken as the routes give it; the token
 * file reader and the loopback test for listen addresses are separate helpers for the caller.
 */
#include "robot/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/settings.h"
#include "core/text_util.h"

namespace mirvo::robot {

namespace {

// A slow client is cut off after this long without progress.
constexpr unsigned kConnectionTimeoutS = 10;
// Scrapers, probes and browsers at once; more wait for the next accept.
constexpr unsigned kConnectionLimit = 16;
// The refusal text in read_token_file spells these limits out, so change both together.
constexpr std::size_t kTokenMin = 16, kTokenMax = 256;

// The marks listed include no space, comma or semicolon, since the token is written unquoted into
// a Set-Cookie line, where a semicolon would end the value.
bool token_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("-._~+/=", c) != nullptr;
}

// A Host header naming loopback: localhost, 127.x.x.x or [::1], with or without a port.
bool loopback_host(std::string_view host) {
  // Brackets keep the address's own colons apart from the port's: "[::1]:8080" has its colon at
  // index 5 and passes, while "[::1]x" does not.
  if (host.starts_with("[::1]")) return host.size() == 5 || host[5] == ':';
  // With no colon, find gives npos and the whole host is kept. The full name must match, so
  // "127.0.0.1.example.com" fails in inet_pton, which takes nothing but four dotted numbers.
  const std::string name(host.substr(0, host.find(':')));
  if (ascii_lower(name) == "localhost") return true;
  in_addr a{};
  return ::inet_pton(AF_INET, name.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// Gives null when the request lacks the value, so callers test before use. The text belongs to the
// connection and must not be freed.
const char* header(MHD_Connection* c, MHD_ValueKind kind, const char* name) {
  return MHD_lookup_connection_value(c, kind, name);
}

}  // namespace

struct HttpServer::Impl {
  // Stays null until a start succeeds, which is how the destructor knows whether there is anything
  // to stop.
  MHD_Daemon* daemon = nullptr;
  int port = 0;
  // Must not change once the daemon runs, because its thread reads this unlocked.
  HttpRoutes routes;
  std::string cookie;  // the token cookie's name, one per port

  // Who may see a guarded path: none when it is not guarded or no token is
  // set; the answer to give instead otherwise (a 401, or the redirect that
  // swaps a ?token= for the cookie).
  std::optional<HttpAnswer> refusal(MHD_Connection* c, std::string_view path,
                                    std::string& set_cookie) const {
    // Without a guard function every path is open.
    if (!routes.guarded || !routes.guarded(path)) return std::nullopt;
    if (routes.token.empty()) {
      // Served on loopback with nothing asked: only to a loopback name, so a
      // site whose name was rebound to 127.0.0.1 cannot read the code.
      const char* host = header(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
      // A request with no Host header at all gets the 403 too.
      if (host && loopback_host(host)) return std::nullopt;
      return HttpAnswer{403,
                        "this page answers to a loopback address only (127.0.0.1, [::1], "
                        "localhost)\n"};
    }
    if (const char* auth = header(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION)) {
      const std::string_view a(auth);
      // "Bearer " is 7 characters, so substr(7) leaves just the token. A wrong one is not refused
      // here: the cookie and the query still get their turn.
      if (a.starts_with("Bearer ") && token_matches(a.substr(7), routes.token)) return std::nullopt;
    }
    if (const char* kept = header(c, MHD_COOKIE_KIND, cookie.c_str());
        kept && token_matches(kept, routes.token))
      return std::nullopt;
    if (const char* given = header(c, MHD_GET_ARGUMENT_KIND, "token");
        given && token_matches(given, routes.token)) {
      // The token leaves the address bar and the history at once.
      set_cookie = cookie + "=" + routes.token + "; Path=/; HttpOnly; SameSite=Strict";
      // The path comes from libmicrohttpd without its query string, so the redirect built from it
      // no longer carries the token.
      return HttpAnswer{303, "see " + std::string(path) + "\n"};
    }
    return HttpAnswer{401,
                      "a token is needed: open the page once with ?token=… or send "
                      "Authorization: Bearer …\n"};
  }

  // Runs on the daemon's thread, with the Impl as its first argument. There is one such thread, so
  // a slow handler holds up all other connections.
  static MHD_Result answer(void* self, MHD_Connection* c, const char* url, const char* method,
                           const char*, const char*, size_t*, void**) {
    const Impl& s = *static_cast<Impl*>(self);
    const std::string_view path(url), verb(method);
    HttpAnswer a;
    std::string set_cookie;
    // Tested before the token, so a POST gets 405 even on a guarded path. HEAD takes the same way
    // as GET; libmicrohttpd leaves the body out when sending.
    if (verb != "GET" && verb != "HEAD") {
      a = {405, "only GET and HEAD\n"};
    } else if (std::optional<HttpAnswer> refused = s.refusal(c, path, set_cookie)) {
      a = std::move(*refused);
    } else {
      a = s.routes.handler(path);
    }
    // The body is a local string that is gone before the sending ends, hence the copy.
    MHD_Response* response =
        MHD_create_response_from_buffer(a.body.size(), a.body.data(), MHD_RESPMEM_MUST_COPY);
    // MHD_NO makes the library close the connection with no answer.
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, a.type.c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    MHD_add_response_header(response, "Content-Security-Policy",
                            "default-src 'self'; frame-ancestors 'none'");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    if (a.status == 405) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    if (a.status == 401)
      MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                              "Bearer realm=\"mirvo-robot\"");
    if (a.status == 303) {
      // Back to the path asked for, unless it holds what a header line must not.
      std::string back(path);
      for (char c : back)
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7F)
          back = "/";
      MHD_add_response_header(response, MHD_HTTP_HEADER_LOCATION, back.c_str());
      MHD_add_response_header(response, MHD_HTTP_HEADER_SET_COOKIE, set_cookie.c_str());
    }
    const MHD_Result queued = MHD_queue_response(c, static_cast<unsigned>(a.status), response);
    // Queueing took its own reference, so this drops just ours; without it every request would
    // leak a response.
    MHD_destroy_response(response);
    return queued;
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}

// Stopping waits for the server's thread to end, and it happens before impl_ is freed, so no
// request can still be using the Impl.
HttpServer::~HttpServer() {
  if (impl_->daemon) MHD_stop_daemon(impl_->daemon);
}

int HttpServer::port() const { return impl_->port; }

bool HttpServer::start(const std::string& listen, HttpRoutes routes, std::string& error) {
  std::optional<ListenAddress> address = parse_listen_address(listen);
  if (!address) {
    error = "not an address to listen on: " + listen;
    return false;
  }
  const int family = address->address.ss_family;
  // Bound here, so a taken port is told by its reason.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // The checks stop at the first failure, leaving errno from that call. SO_REUSEADDR lets a
  // restart bind while old connections linger in TIME_WAIT.
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0 ||
      ::listen(fd, 16) != 0) {
    // The message is built before close, which could overwrite errno.
    error = "cannot listen on " + listen + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  // Asked of the socket, not the given address: listening on port 0 lets the kernel pick, and this
  // is the port it chose.
  const int port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  impl_->routes = std::move(routes);
  // Browsers share cookies between ports of one host, so two servers with the same cookie name
  // would overwrite each other's token.
  impl_->cookie = "mirvo_token_" + std::to_string(port);
  // The server's thread takes no signal: the process's own watcher does.
  sigset_t all, before;
  sigfillset(&all);
  // A new thread inherits its creator's signal mask, so everything is blocked just around the
  // daemon's start and the caller's mask is put back afterwards, on failure as well.
  pthread_sigmask(SIG_SETMASK, &all, &before);
  // The port argument is 0 because the bound socket is handed over instead. Options are variadic:
  // each value must have exactly the type its option expects, and MHD_OPTION_END must close the
  // list.
  impl_->daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | (family == AF_INET6 ? MHD_USE_IPv6 : 0), 0,
      nullptr, nullptr, &Impl::answer, impl_.get(), MHD_OPTION_LISTEN_SOCKET, fd,
      MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutS, MHD_OPTION_CONNECTION_LIMIT,
      kConnectionLimit, MHD_OPTION_END);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (!impl_->daemon) {
    ::close(fd);
    error = "cannot serve on " + listen;
    return false;
  }
  impl_->port = port;
  return true;
}

bool loopback_listen(std::string_view listen) {
  std::optional<ListenAddress> a = parse_listen_address(listen);
  if (!a) return false;
  if (a->address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a->address);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a->address);
  return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
}

// Sets token on success alone and error on failure alone, so a failed read leaves the caller's
// token as it was.
bool read_token_file(const std::string& path, std::string& token, std::string& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error = "the token file " + path + " cannot be read: " + std::strerror(errno);
    return false;
  }
  // Any group or other bit refuses the file: 0644 & 077 is 044, while 0600 leaves 0.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    error = "the token file " + path + " is open to others (mode " + mode +
            "): make it its owner's only (chmod 600)";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  std::string line;
  // Only the first line counts. A file with just a newline gets past this and fails the length
  // check below.
  if (!in || !std::getline(in, line)) {
    error = "the token file " + path + " cannot be read or is empty";
    return false;
  }
  const std::string t(trim_blanks(line));
  bool clean = t.size() >= kTokenMin && t.size() <= kTokenMax;
  for (char c : t) clean = clean && token_character(c);
  if (!clean) {
    error = "the token in " + path +
            " must be 16 to 256 letters, digits or -._~+/= (e.g. openssl rand -hex 24)";
    return false;
  }
  token = t;
  return true;
}

bool token_matches(std::string_view given, std::string_view token) {
  // Digests of equal size, so neither the length nor the first difference shows.
  unsigned char a[SHA256_DIGEST_LENGTH], b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), b);
  // CRYPTO_memcmp looks at all 32 bytes wherever they differ, and returns 0 when they are equal.
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

// Works in one pass, so the ampersands it adds are not escaped again: "a<b" becomes "a&lt;b". Call
// it once per text, as a second call would turn that into "a&amp;lt;b". Both quote marks are
// covered, so the result also fits inside a quoted attribute.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace mirvo::robot
