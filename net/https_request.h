#pragma once
// The request layer of the platform sign-in and the WeChat logout: one blocking
// request per call, nothing kept between calls. Headers, host and path come as
// wide text; the host may carry ":port" (otherwise 80, or 443 for TLS).
#include <cstddef>
#include <string>
#include <string_view>

namespace mirvo {

inline constexpr std::size_t kGetBodyLimit = 6553600;
inline constexpr std::size_t kPostBodyLimit = 5999999;
// A request body of this many bytes or more is refused.
inline constexpr std::size_t kPostRequestLimit = 10000;

// What one request met, for a caller that explains a failure to the user.
struct RequestOutcome {
  long status = 0;    // the answer's HTTP status; 0: no answer arrived
  std::string error;  // why no whole answer arrived (host and connection
                      // error, an answer broken off, the time up)
};

// How long one request may take in all, and whether a stop of the process
// ends it at once.
struct RequestBounds {
  long total_ms = 0;         // 0: NetState::request_deadline_ms
  bool ends_on_stop = true;  // false: a request of the exit path, made after the stop
};

// Every request ends within its bound, and at once when the process stops;
// an answer whose body breaks off (fewer bytes than its Content-Length, the
// time up) is no answer.
//
// mode 0: plain HTTP, mode 1: TLS. The body is cut at the limit or at
// capacity - 1 bytes (the terminator's place in the caller's buffer).
// Returns 1 when an answer arrived whole (any status), 0 otherwise; out_body
// is left untouched on 0.
int http_get(int mode, std::u16string_view headers, std::u16string_view host,
             std::u16string_view path, std::string& out_body, std::size_t capacity,
             RequestOutcome* outcome = nullptr);

// Plain HTTP POST. Returns the HTTP status, or -1 (nothing sent for a body of
// kPostRequestLimit bytes or more, which posts "消息太长，发送失败"; an answer
// over the limit or capacity - 1 bytes).
int http_post(std::u16string_view headers, std::u16string_view host, std::u16string_view path,
              std::string_view body, std::string& out_body, std::size_t capacity,
              RequestOutcome* outcome = nullptr);

// TLS POST; the body is converted to the local code page first.
int https_post(std::u16string_view headers, std::u16string_view host, std::u16string_view path,
               std::u16string_view body, std::string& out_body, std::size_t capacity,
               const RequestBounds& bounds = {});

}  // namespace mirvo
