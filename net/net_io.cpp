#include "net/net_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "core/app_state.h"
#include "core/text_util.h"
#include "core/threads.h"
#include "net/net_state.h"

namespace mirvo::net_detail {

void print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  // The measuring pass uses up ap, so the second pass needs its own copy.
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, again);
  va_end(again);
  if (std::FILE* out = net_state().diag) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
  }
  // The log takes one entry per line; the texts end with their own newlines.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  write_log(text);
}

namespace {
int wait_for(int fd, short events, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  // The stop's descriptor is readable while the process stops: one wait
  // hears both.
  pollfd p[2] = {{fd, events, 0}, {app().stopping.fd(), POLLIN, 0}};
  const auto end = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  for (;;) {
    if (stop_requested()) return -1;
    int wait = -1;
    if (timeout_ms >= 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
      wait = static_cast<int>(std::max<long long>(left, 0));
    }
    int rc = ::poll(p, 2, wait);
    if (rc < 0 && errno != EINTR) return -1;
    if (p[1].revents) return -1;
    if (p[0].revents) return 1;
    // The fd was looked at once when the time was up.
    if (rc == 0) return 0;
  }
}
}  // namespace

int wait_readable(int fd, int timeout_ms) { return wait_for(fd, POLLIN, timeout_ms); }

int wait_writable(int fd, int timeout_ms) { return wait_for(fd, POLLOUT, timeout_ms); }

bool send_all(int fd, const char* data, std::size_t n, std::size_t* sent) {
  while (n > 0) {
    // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE that could end the
    // process.
    ssize_t done = ::send(fd, data, n, MSG_NOSIGNAL);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    n -= static_cast<std::size_t>(done);
    if (sent) *sent += static_cast<std::size_t>(done);
  }
  return true;
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

namespace {
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, which a plain char above 127 may
    // be.
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}
}  // namespace

bool header_value(std::string_view header, std::string_view name, std::size_t max,
                  std::string& out) {
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t eol = header.find("\r\n", pos);
    std::string_view line = header.substr(pos, eol == std::string_view::npos ? eol : eol - pos);
    pos = eol == std::string_view::npos ? header.size() : eol + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    if (!iequal(key, name)) continue;
    std::size_t b = colon + 1;
    while (b < line.size() && (line[b] == ' ' || line[b] == '\t')) ++b;
    // The value ends at its first blank, so "text/html; charset=x" yields "text/html;". A line
    // with nothing after the colon yields an empty value and still counts as found.
    std::size_t e = line.find_first_of(" \t\r\n", b);
    if (e == std::string_view::npos) e = line.size();
    out.assign(line.substr(b, std::min(e - b, max)));
    return true;
  }
  return false;
}

// The results point into block, which must outlive them. "A\r\nB" gives "A\r\n" and "B".
std::vector<std::string_view> header_lines(std::string_view block) {
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0; pos < block.size();) {
    const std::size_t eol = block.find('\n', pos);
    const std::size_t end = eol == std::string_view::npos ? block.size() : eol + 1;
    lines.push_back(block.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

std::string redact_authorization(std::string header) {
  for (std::size_t pos = 0; pos < header.size();) {
    std::size_t eol = header.find("\r\n", pos);
    if (eol == std::string::npos) eol = header.size();
    std::size_t colon = header.find(':', pos);
    // Requiring colon < eol rejects both a missing colon and one that belongs to a later line.
    if (colon < eol && iequal(std::string_view(header).substr(pos, colon - pos), "Authorization")) {
      header.replace(colon + 1, eol - colon - 1, " ***");
      // The line's length has changed: the new value is 4 characters from colon + 1, so its end is
      // now at colon + 5.
      eol = colon + 5;
    }
    pos = eol + 2;
  }
  return header;
}

void apply_tls(CURL* h) {
  const Settings& s = app().settings;
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, s.tls_verify ? 1L : 0L);
  // The value 2 makes libcurl match the certificate against the host name.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, s.tls_verify ? 2L : 0L);
  if (s.tls_verify && !s.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, s.ca_file.c_str());
}

}  // namespace mirvo::net_detail
