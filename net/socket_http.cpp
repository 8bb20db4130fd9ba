#include "net/socket_http.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "core/app_state.h"
#include "core/settings.h"
#include "net/net_io.h"
#include "net/net_state.h"

namespace mirvo {

using net_detail::print;

namespace {

constexpr std::size_t kHostCapacity = 255;
constexpr std::size_t kFieldMax = 255;
constexpr std::size_t kLocationMax = 1023;
constexpr std::size_t kNameMax = 120;
constexpr std::size_t kExtensionMax = 16;
// A path that dies without a FIN or a reset (a NAT forgetting the flow, a
// dropped route, a cable) ends the connection within kDeadPathMs, and
// nothing is asked of the peer's program: keep-alive probes from
// kKeepIdleS of silence, and the same bound on data (or a SYN) left
// unacknowledged. TCP alone would take about 15 minutes.
constexpr int kKeepIdleS = 10;
constexpr int kKeepIntervalS = 5;
constexpr int kKeepCount = 3;
constexpr unsigned kDeadPathMs = 20000;

// Where the host starts (just past the scheme), or npos.
std::size_t host_start(std::string_view url) {
  std::size_t p = url.find("http://");
  if (p != std::string_view::npos) return p + 7;
  p = url.find("ws://");
  return p == std::string_view::npos ? p : p + 5;
}

// "host[:port]" of a URL: the server a connection to it reaches.
std::string_view server_of(std::string_view url) {
  std::size_t b = host_start(url);
  return b == std::string_view::npos ? std::string_view()
                                     : url.substr(b, url.find_first_of("/?", b) - b);
}

// The header lines without their "Authorization" lines.
std::string lines_without_authorization(std::string_view lines) {
  std::string out, value;
  for (std::string_view line : net_detail::header_lines(lines))
    if (!net_detail::header_value(line, "Authorization", 0, value)) out.append(line);
  return out;
}

// Appends to a request header unless it would reach the header capacity.
bool append_bounded(std::string& out, std::string_view piece) {
  // Keeps the total at 2,047 bytes or less; a piece that does not fit is left out whole, never
  // cut.
  if (out.size() + piece.size() >= kHeaderBlockCapacity) return false;
  out.append(piece);
  return true;
}

struct Multipart {
  std::string head;  // boundary line, disposition, content type, blank line
  std::string tail;  // closing boundary
  // With boundary "B", no part name and type "image/png", head is 5 + 32 + 27 = 64 bytes and tail
  // is 9, so a body of 100 bytes is announced as 173. It must match what request_once sends, byte
  // for byte.
  std::size_t length(std::size_t body) const { return head.size() + body + tail.size(); }
};

Multipart make_multipart(const HttpRequest& r, const std::string& boundary) {
  Multipart m;
  m.head = "--" + boundary + "\r\n";
  m.head += r.part_name.empty()
                ? "Content-Disposition: form-data\r\n"
                : "Content-Disposition: form-data; name=\"" + r.part_name + "\"\r\n";
  m.head += r.content_type.empty() ? "Content-Type: application/octet-stream; charset=UTF-8\r\n\r\n"
                                   : "Content-Type: " + r.content_type + "\r\n\r\n";
  // The leading line break belongs to the delimiter, not to the data, so the body goes out
  // unchanged between head and tail.
  m.tail = "\r\n--" + boundary + "--\r\n";
  return m;
}

// Builds everything up to and including the blank line. `ok` short-circuits, so after the first
// piece that does not fit nothing more is appended, and the whole header is refused with
// kNetNoMemory rather than sent short. For a multipart request r.content_type describes the part
// and stands in mp.head, not here.
int build_request_header(const HttpRequest& r, const std::string& boundary, const Multipart& mp,
                         std::string& out) {
  std::string path, host;
  int rc = url_path(r.url, path);
  if (rc != 0) return rc;
  rc = url_host(r.url, host, kHostCapacity);
  if (rc != 0) return rc;
  if (r.method == kHttpGet) {
    out = "GET ";
  } else if (r.method == kHttpPost) {
    out = "POST ";
  } else {
    return kNetBadMethod;
  }
  bool ok = append_bounded(out, path) && append_bounded(out, " HTTP/1.0\r\n");
  if (r.multipart) {
    ok = ok &&
         append_bounded(out, "Content-Type: multipart/form-data;boundary=" + boundary + "\r\n");
  } else if (!r.content_type.empty()) {
    ok = ok && append_bounded(out, "Content-Type: " + r.content_type + "\r\n");
  }
  // The same condition decides in request_once whether a body is sent; change both together, or
  // the announced length and the bytes sent disagree. A POST with an empty, non-multipart body
  // gets neither.
  if (r.method == kHttpPost && (r.multipart || !r.body.empty())) {
    std::size_t length = r.multipart ? mp.length(r.body.size()) : r.body.size();
    ok = ok && append_bounded(out, "Content-Length: " + std::to_string(length) + "\r\n");
  }
  ok = ok && append_bounded(out, "User-Agent: Mirvo-Agent1.0\r\n") &&
       append_bounded(out, "Host: " + host + "\r\n") &&
       append_bounded(out, "Origin: http://" + host + "\r\n") &&
       append_bounded(out, r.extra_headers) && append_bounded(out, "\r\n");
  return ok ? kNetOk : kNetNoMemory;
}

// The bytes are printed by explicit length because a callback gets no promise of a terminating
// zero. Returning 0 for each kind means this callback never aborts a transfer.
int default_callback(void*, int kind, const char* bytes, std::size_t length) {
  if (kind == kTransferHeader) {
    print("Response Header: \n%.*s\n", static_cast<int>(length), bytes);
  } else if (kind == kTransferBody) {
    print("Response Body: \n%.*s\n\n", static_cast<int>(std::min<std::size_t>(length, 511)), bytes);
  }
  return 0;
}

using Deadline = std::chrono::steady_clock::time_point;

Deadline after_ms(long ms) {
  // The steady clock keeps a change of the system time from moving a running deadline.
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

// wait_readable for up to wait_ms, but not past the deadline (0 once it is past).
int wait_readable_before(int fd, int wait_ms, Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  // The cast drops fractions, so with 0.6 ms left the count is 0 and the wait is over. With 300 ms
  // left and a wait_ms of 1000, the wait lasts 300 ms at most.
  if (left <= 0) return 0;
  return net_detail::wait_readable(fd, static_cast<int>(std::min<long long>(left, wait_ms)));
}

// Receives exactly body.size() bytes. A period of body_wait_ms without data,
// or the whole body taking longer than body_deadline_ms, ends it.
int receive_body(int fd, std::string& body) {
  NetState& st = net_state();
  const auto deadline = after_ms(st.body_deadline_ms);
  std::size_t got = 0;
  while (got < body.size()) {
    int w = wait_readable_before(fd, st.body_wait_ms, deadline);
    if (w == 0) {
      print("recv body timeout\n");
      return kNetBadBody;
    }
    if (w < 0) {
      print("recv body error\n");
      return kNetSocketError;
    }
    ssize_t n = ::recv(fd, body.data() + got, body.size() - got, 0);
    // An interrupted call goes back through the wait, still under the same deadline, so signals
    // cannot prolong the body.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      print("recv body error\n");
      return kNetSocketError;
    }
    // The peer closed before the announced length arrived. The partial body is refused here and
    // never reaches the callback.
    if (n == 0) {
      print("recv body error\n");
      return kNetBadBody;
    }
    got += static_cast<std::size_t>(n);
  }
  return kNetOk;
}

// The first part of a multipart answer: its data and content type.
int decode_multipart(const std::string& content_type, std::string_view body, std::string& data,
                     std::string& part_type) {
  std::size_t b = content_type.find("boundary=");
  if (b == std::string::npos) {
    print("no boundary for multipart-formdata\n");
    return kNetBadBody;
  }
  // Everything after "boundary=" counts as the boundary, taken as it stands.
  std::string boundary = content_type.substr(b + 9);
  if (boundary.size() >= 256) {
    print("boundary for multipart-formdata is too long\n");
    return kNetBadBody;
  }
  auto fail = [] {
    print("can't get data from multipart-formdata\n");
    return kNetBadBody;
  };
  std::string open = "--" + boundary + "\r\n";
  std::size_t p = body.find(open);
  if (boundary.empty() || p == std::string_view::npos) return fail();
  p += open.size();
  // Walks the part's header lines until an empty one. For boundary "B" and the single line
  // "Content-Type: image/png", p starts at 5, the line ends at 28, the empty line is at 30 and the
  // data begins at 32.
  for (;;) {
    std::size_t eol = body.find("\r\n", p);
    if (eol == std::string_view::npos) return fail();
    std::string_view line = body.substr(p, eol - p);
    p = eol + 2;
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    // A line without a colon gets an empty name, so it is only printed and does not end the
    // search.
    std::string_view name = colon == std::string_view::npos ? "" : line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? line : line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    std::string n(name), v(value);
    if (name.empty()) {
      print("Unknow field %s: %s\n", n.c_str(), v.c_str());
    } else if (strcasecmp(n.c_str(), "Content-Type") == 0) {
      part_type = v.substr(0, kFieldMax);
    } else if (strcasecmp(n.c_str(), "Content-Transfer-Encoding") == 0) {
      print("Unsupport field: %s: %s\n", n.c_str(), v.c_str());
    }
  }
  // The line break before the delimiter is part of the match and so stays out of the data. Only
  // the first part is taken; a missing delimiter means the part is incomplete and fails.
  std::size_t end = body.find("\r\n--" + boundary, p);
  if (end == std::string_view::npos) return fail();
  data.assign(body.substr(p, end - p));
  return kNetOk;
}

// One request on one connection; kNetRedirect when the answer redirects.
int request_once(HttpRequest& r, const TransferCallback& cb, void* user) {
  int fd = -1;
  int rc = socket_connect(r.url, fd);
  if (rc != 0) {
    print("can't create socket. url: %s\n", r.url.c_str());
    return rc;
  }
  // Closes the socket on every return below, including the redirect, so the next round starts with
  // no connection left over.
  struct Closer {
    int fd;
    ~Closer() { net_detail::close_fd(fd); }
  } closer{fd};

  std::string boundary;
  if (r.multipart) {
    // 23 fixed characters, at most 16 hex digits and the terminator make 40 bytes, which fits.
    char b[64];
    std::snprintf(b, sizeof b, "------MirvoFormBoundary%x%x", net_state().random32(),
                  net_state().random32());
    boundary = b;
  }
  Multipart mp = r.multipart ? make_multipart(r, boundary) : Multipart{};
  std::string header;
  rc = build_request_header(r, boundary, mp, header);
  if (rc != 0) {
    print("can't construct http request header\n");
    return rc;
  }
  if (!net_detail::send_all(fd, header.data(), header.size())) {
    print("send http request header error\n");
    return kNetSocketError;
  }
  print("Request Header: \n%s\n", net_detail::redact_authorization(header).c_str());
  // The header announced head, body and tail as one length, so they follow in exactly this order;
  // the first failed send stops the rest.
  if (r.method == kHttpPost && (r.multipart || !r.body.empty())) {
    bool sent = r.multipart ? net_detail::send_all(fd, mp.head.data(), mp.head.size()) &&
                                  net_detail::send_all(fd, r.body.data(), r.body.size()) &&
                                  net_detail::send_all(fd, mp.tail.data(), mp.tail.size())
                            : net_detail::send_all(fd, r.body.data(), r.body.size());
    if (!sent) {
      print("send http body error\n");
      return kNetSocketError;
    }
  }

  rc = read_header_block(fd, header);
  if (rc != 0) {
    print("get http response header error\n");
    return rc;
  }
  HttpResponseHead head;
  rc = parse_response_head(header, head);
  // Stored before the result is checked, so the caller sees the status even when it is refused.
  r.status = head.status;
  if (rc != 0) {
    print("parse http response header error\n");
    return rc;
  }
  // The callback gets the header of redirects and error answers too, so it can run several times
  // for one socket_http_request.
  if (cb(user, kTransferHeader, header.data(), header.size()) != 0) {
    print("http header callback return error\n");
    return kNetCallbackAbort;
  }
  // An answer of 400 or above counts as a completed request: kNetOk, no body read, r.content_type
  // still the request's own. Callers must look at r.status to tell it from success.
  if (head.status >= 400) return kNetOk;
  if (head.status >= 300) {
    r.url = head.location;
    return kNetRedirect;
  }
  // Without an announced length no body is read and the body callback does not run. An unusable
  // length is -2 and falls through to the refusal below.
  if (head.content_length == 0 || head.content_length == -1) return kNetOk;
  if (head.content_length < 0 || head.content_length > static_cast<long long>(kMaxHttpBody)) {
    print("http body length is too large to recv\n");
    return kNetBadBody;
  }
  std::string body;
  try {
    body.resize(static_cast<std::size_t>(head.content_length));
  } catch (const std::bad_alloc&) {
    print("less memory for http body recv\n");
    return kNetNoMemory;
  }
  rc = receive_body(fd, body);
  if (rc != 0) return rc;
  if (head.content_type.find("multipart") != std::string::npos) {
    std::string data, part_type;
    rc = decode_multipart(head.content_type, body, data, part_type);
    if (rc != 0) return rc;
    if (cb(user, kTransferBody, data.data(), data.size()) != 0) {
      print("http body callback return error\n");
      return kNetCallbackAbort;
    }
    // Replaced only after the callback accepted the body; until then the field still holds the
    // type that was sent.
    r.content_type = part_type;
    return kNetOk;
  }
  if (cb(user, kTransferBody, body.data(), body.size()) != 0) {
    print("http body callback return error\n");
    return kNetCallbackAbort;
  }
  r.content_type = head.content_type;
  return kNetOk;
}

// Reduces a server-chosen text to letters, digits, "-", "_" and (when
// allowed) ".", never starting with a dot, cut at max bytes.
std::string safe_name(std::string_view text, bool allow_dot, std::size_t max) {
  // One byte comes out for each byte in, so the cut at max also bounds the result. "..x" becomes
  // "_.x" with dots allowed: the first dot is replaced, the second is no longer at the start.
  std::string out;
  for (char c : text.substr(0, max)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || (allow_dot && c == '.' && !out.empty());
    out += ok ? c : '_';
  }
  return out;
}

}  // namespace

int url_host(std::string_view url, std::string& out, std::size_t capacity) {
  std::size_t b = host_start(url);
  if (b == std::string_view::npos) {
    print("error url: %.*s\n", static_cast<int>(url.size()), url.data());
    return kNetBadParams;
  }
  std::size_t e = url.find_first_of(":/", b);
  std::string_view host = url.substr(b, e == std::string_view::npos ? e : e - b);
  if (host.size() >= capacity) {
    print("hostname at url %.*s too long\n", static_cast<int>(url.size()), url.data());
    return kNetNoMemory;
  }
  out.assign(host);
  return kNetOk;
}

int url_path(std::string_view url, std::string& out) {
  std::size_t b = host_start(url);
  if (b == std::string_view::npos) {
    print("error url: %.*s\n", static_cast<int>(url.size()), url.data());
    return kNetBadParams;
  }
  std::size_t slash = url.find('/', b);
  std::string_view path = slash == std::string_view::npos ? "/" : url.substr(slash);
  if (path.size() >= kUrlCapacity) {
    print("uri %.*s is too long\n", static_cast<int>(url.size()), url.data());
    return kNetBadParams;
  }
  out.assign(path);
  return kNetOk;
}

int url_port(std::string_view url) {
  std::size_t b = host_start(url);
  if (b == std::string_view::npos) return -1;
  std::size_t e = url.find_first_of(":/", b);
  if (e == std::string_view::npos || url[e] != ':') return 80;
  int port = 0;
  std::size_t i = e + 1;
  // Stopping once port exceeds 65535 keeps it at 655359 or less, so it cannot overflow. "h:655360"
  // stops at 65536 with a digit left over, so `ends` is false and the result is -1; "h:" fails
  // because no digit was read.
  for (; i < url.size() && url[i] >= '0' && url[i] <= '9' && port <= 65535; ++i)
    port = port * 10 + (url[i] - '0');
  bool ends = i == url.size() || url[i] == '/' || url[i] == '?';
  return i > e + 1 && ends && port >= 1 && port <= 65535 ? port : -1;
}

int socket_connect(std::string_view url, int& fd) {
  std::string host;
  int rc = url_host(url, host, kHostCapacity);
  if (rc != 0) return rc;
  int port = url_port(url);
  if (port < 0) {
    print("error url: %.*s\n", static_cast<int>(url.size()), url.data());
    return kNetBadParams;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
    print("can't get ip for %s\n", host.c_str());
    return kNetNoHost;
  }
  sockaddr_in addr = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
  ::freeaddrinfo(found);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    print("can't create socket\n");
    return kNetSocketError;
  }
  const int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
  ::setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &kDeadPathMs, sizeof kDeadPathMs);
  // Connected without blocking, so a stop of the process ends the wait.
  int flags = ::fcntl(s, F_GETFL);
  ::fcntl(s, F_SETFL, flags | O_NONBLOCK);
  int c = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (c < 0 && (errno == EINPROGRESS || errno == EINTR)) {
    int error = 0;
    socklen_t len = sizeof error;
    c = net_detail::wait_writable(s, -1) == 1 &&
                ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0
            ? 0
            : -1;
  }
  ::fcntl(s, F_SETFL, flags);
  if (c < 0) {
    print("socket connect error\n");
    net_detail::close_fd(s);
    fd = -1;
    return kNetSocketError;
  }
  // Frames leave in pieces (header, 512-byte payload parts): each must go out
  // at once instead of waiting for the peer's delayed ACK.
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  fd = s;
  return kNetOk;
}

int read_header_block(int fd, std::string& out) {
  const NetState& st = net_state();
  // A peer trickling one byte within each wait would otherwise hold the
  // call for hours on a header of 2 KB.
  const auto deadline = after_ms(st.header_deadline_ms);
  out.clear();
  for (;;) {
    int w = wait_readable_before(fd, st.header_wait_ms, deadline);
    if (w == 0) {
      print("socket timeout\n");
      return kNetHeaderTimeout;
    }
    if (w < 0) return kNetSocketError;
    // Reading single bytes leaves everything after the blank line in the socket, where
    // receive_body or another reader picks it up.
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return kNetSocketError;
    out += c;
    // Tested before the size, so a header whose blank line ends at byte 2,047 is still accepted.
    if (out.size() >= 4 && out.compare(out.size() - 4, 4, "\r\n\r\n") == 0) return kNetOk;
    if (out.size() >= kHeaderBlockCapacity - 1) {
      print("http header is too long\n");
      return kNetNoMemory;
    }
  }
}

int parse_response_head(std::string_view header, HttpResponseHead& head) {
  // In "HTTP/1.0 200 OK" the text from index 9 is "200 ", which atoi reads as 200. A shorter
  // header or a text there gives 0 and is refused.
  head = HttpResponseHead{};
  // The status is the number just after "HTTP/1.x ".
  if (header.size() > 9) head.status = std::atoi(std::string(header.substr(9, 4)).c_str());
  if (head.status < 200) return kNetBadStatus;
  if (head.status < 300) {
    net_detail::header_value(header, "Content-Type", kFieldMax, head.content_type);
    std::string length;
    if (net_detail::header_value(header, "Content-Length", kFieldMax, length)) {
      char* end = nullptr;
      errno = 0;
      long long v = std::strtoll(length.c_str(), &end, 10);
      // strtoll accepts signs and stops at the first non-digit, so "12abc", "+5" and an empty
      // value are caught here. They become -2, since -1 already means that no length was
      // announced.
      bool number =
          !length.empty() && *end == '\0' && errno == 0 && length[0] != '-' && length[0] != '+';
      head.content_length = number ? v : -2;
    }
  } else if (head.status < 400) {
    net_detail::header_value(header, "Location", kLocationMax, head.location);
  }
  return kNetOk;
}

int socket_http_request(HttpRequest& request, const TransferCallback& callback, void* user) {
  const TransferCallback& cb = callback ? callback : TransferCallback(default_callback);
  for (;;) {
    if (request.url.size() >= kUrlCapacity) {
      print("error http request parameters\n");
      return kNetBadParams;
    }
    // A copy, because request_once may replace request.url and a view into it would dangle. The
    // comparison below is on text with the port, so "h" and "h:80" count as different servers.
    const std::string from(server_of(request.url));
    int rc = request_once(request, cb, user);
    if (rc != kNetRedirect) return rc;
    // The authorization is for the server it was given for, not for whichever
    // server a redirect names.
    if (server_of(request.url) != from)
      request.extra_headers = lines_without_authorization(request.extra_headers);
    // The fourth redirect fails, so at most four requests go out for a fresh HttpRequest. The
    // count is not reset here: a reused request must have it cleared by its caller.
    if (++request.redirect_count > kMaxRedirects) {
      print("too many redirection to continue\n");
      return kNetTooManyRedirects;
    }
  }
}

int platform_fetch(const std::string& url, const std::string& authorization,
                   std::string& content_type, std::string& body) {
  HttpRequest r;
  r.url = url;
  r.extra_headers = "Authorization: " + authorization + "\r\n";
  std::string got;
  int rc = socket_http_request(
      r,
      [&got](void*, int kind, const char* bytes, std::size_t length) {
        if (kind == kTransferBody) got.assign(bytes, length);
        return 0;
      },
      nullptr);
  // Also catches answers of 400 and above and those without a length, which come back as kNetOk
  // with no body. The output arguments are written only on success.
  if (rc == 0 && got.empty()) rc = kNetBadBody;
  if (rc != 0) {
    print("upload request error\n");
    return rc;
  }
  content_type = r.content_type;
  body = std::move(got);
  return kNetOk;
}

// Only a failed fetch is an error. When the file cannot be opened or written the result is still
// kNetOk, and *saved_path left unchanged is the sign of it.
int platform_download(const std::string& url, const std::string& authorization,
                      std::string& content_type, std::string* saved_path) {
  std::string body;
  int rc = platform_fetch(url, authorization, content_type, body);
  if (rc != 0) return rc;
  std::string extension;
  // "image/svg+xml" gives "svg_xml"; a type of 128 bytes or more gives no extension.
  if (content_type.size() < 128) {
    std::size_t slash = content_type.rfind('/');
    extension = safe_name(content_type.substr(slash == std::string::npos ? 0 : slash + 1), false,
                          kExtensionMax);
  }
  // The query stays in the name: ".../a.jpg?x=1" answered as image/png is saved as
  // "a.jpg_x_1.png". No slash survives safe_name, so the file stays inside the folder. A URL
  // ending in a slash leaves the name empty.
  std::size_t cut = url.find_last_of("/\\");
  std::string name = safe_name(url.substr(cut == std::string::npos ? 0 : cut + 1), true, kNameMax);
  if (name.empty()) name = "download";
  std::string dir = download_dir(app().settings);
  // Joined with nothing in between, so dir has to end with its own slash. An existing file of that
  // name is overwritten.
  std::string path = dir + name + (extension.empty() ? "" : "." + extension);
  print("download: %s\n", path.c_str());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // No symlink in the folder may redirect the write.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return kNetOk;
  bool written = true;
  // write may take only part of the data, so the offset moves by what was taken; a result of 0
  // counts as failure and ends the loop.
  for (std::size_t off = 0; off < body.size() && written;) {
    ssize_t n = ::write(fd, body.data() + off, body.size() - off);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) off += static_cast<std::size_t>(n);
  }
  // close stands first so that it runs even after a failed write; it can itself report a write
  // error. A file that is not complete is removed.
  written = ::close(fd) == 0 && written;
  if (!written) {
    ::unlink(path.c_str());
    return kNetOk;
  }
  if (saved_path) *saved_path = path;
  return kNetOk;
}

}  // namespace mirvo
