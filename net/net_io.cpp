#include "net/net_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "core/app_state.h"
#include "net/net_state.h"

namespace mirvo::net_detail {

void print(const char* fmt, ...) {
  std::FILE* out = net_state().diag;
  if (!out) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(out, fmt, ap);
  va_end(ap);
  std::fflush(out);
}

int wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int rc = ::poll(&p, 1, timeout_ms);
    if (rc > 0) return 1;
    if (rc == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<std::size_t>(sent);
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
    std::size_t e = line.find_first_of(" \t\r\n", b);
    if (e == std::string_view::npos) e = line.size();
    out.assign(line.substr(b, std::min(e - b, max)));
    return true;
  }
  return false;
}

std::string redact_authorization(std::string header) {
  for (std::size_t pos = 0; pos < header.size();) {
    std::size_t eol = header.find("\r\n", pos);
    if (eol == std::string::npos) eol = header.size();
    std::size_t colon = header.find(':', pos);
    if (colon < eol && iequal(std::string_view(header).substr(pos, colon - pos), "Authorization")) {
      header.replace(colon + 1, eol - colon - 1, " ***");
      eol = colon + 5;
    }
    pos = eol + 2;
  }
  return header;
}

void apply_tls(CURL* h) {
  const Settings& s = app().settings;
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, s.tls_verify ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, s.tls_verify ? 2L : 0L);
  if (s.tls_verify && !s.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, s.ca_file.c_str());
}

}  // namespace mirvo::net_detail
