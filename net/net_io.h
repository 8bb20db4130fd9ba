#pragma once
// Helpers shared by the transport files (not part of the module's interface).
#include <curl/curl.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mirvo::net_detail {

// printf to the module's diagnostic stream.
[[gnu::format(printf, 1, 2)]] void print(const char* fmt, ...);

// 1 readable, 0 the wait expired, -1 an error or the process stopping (a stop
// ends the wait at once).
int wait_readable(int fd, int timeout_ms);
// The same for writability; timeout_ms < 0 waits until ready, an error or a stop.
int wait_writable(int fd, int timeout_ms);
// Sends all bytes (retrying short sends); false on an error. *sent, when
// given, grows by the bytes that went out.
bool send_all(int fd, const char* data, std::size_t n, std::size_t* sent = nullptr);
// Closes a descriptor, ignoring an interrupted close.
void close_fd(int fd);

// Value of the first header line named `name` (compared without case): after
// the colon and spaces or tabs, up to a space, tab, CR, LF or the end; cut at
// `max` bytes. False when there is no such line.
bool header_value(std::string_view header, std::string_view name, std::size_t max,
                  std::string& out);

// The lines of a header block, each with its line end: a line ends after a
// line feed (a carriage return before it or not), the last one at the end.
std::vector<std::string_view> header_lines(std::string_view block);

// The header text with the value of an "Authorization:" line replaced, for
// printing (the platform's authorization is a secret).
std::string redact_authorization(std::string header);

// TLS verification from the settings ([tls] verify, ca_file).
void apply_tls(CURL* h);

}  // namespace mirvo::net_detail
