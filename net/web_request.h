#pragma once
// The WeChat web requests: a kept libcurl handle, set up afresh for each call,
// on a kept connection (net/connections.h), cookies shared through one jar:
// each answer's changes are merged into it and the file
// app().cookie_file_name rewritten (replace_file: a failed write leaves the
// file as it was, the changes kept for the next write, the user told once per
// run of failures); the file is read again only when it changed. Gzip
// answers unpacked. URLs are full ("https://host[:port]/path?query"). The wrappers return 1 once a
// handle was made (the callers judge the answer by its content) and 0 otherwise: no handle, an
// answer (raw or inflated) larger than NetState::max_web_answer (logged), an answer that broke off
// after it began (logged), or a transfer cut short by the process stopping; the outputs are empty
// then. Outputs are cut at capacity - 1 bytes (a caller's buffer keeps its terminator), never
// longer.
#include <cstddef>
#include <string>
#include <string_view>

namespace mirvo {

inline constexpr std::size_t kWebHeaderCapacity = 65536;
// The notice of a cookie jar that could not be written.
inline constexpr std::u16string_view kCookiesNotStored =
    u"微信会话的Cookie未能保存，下次启动可能需要重新扫码，请检查工作目录是否可写";
// Room for an answer of the default bound (NetState::max_web_answer) and its terminator.
inline constexpr std::size_t kWebBodyCapacity = 64u * 1024 * 1024 + 1;

int curl_get(const std::string& url, std::string& out_header, std::string& out_body,
             std::size_t body_capacity = kWebBodyCapacity,
             std::size_t header_capacity = kWebHeaderCapacity);
// A POST goes out once: when its kept connection dies before an answer it
// fails rather than being sent again (the service may have acted on it).
int curl_post(const std::string& url, const std::string& body, std::string& out_header,
              std::string& out_body, std::size_t body_capacity = kWebBodyCapacity,
              std::size_t header_capacity = kWebHeaderCapacity);
// Gives up 1 ms into the transfer: returns at once, the outputs normally empty.
int curl_post_nowait(const std::string& url, const std::string& body, std::string& out_header,
                     std::string& out_body, std::size_t body_capacity = kWebBodyCapacity,
                     std::size_t header_capacity = kWebHeaderCapacity);
// Posts the media upload form for the file at `path`. pass_ticket is the
// session's pass_ticket in the local code page; webwx_data_ticket is read from
// the cookie jar.
int curl_upload_media(const std::string& upload_request, const std::string& url,
                      const std::string& path, const std::string& pass_ticket,
                      std::string& out_header, std::string& out_body,
                      std::size_t body_capacity = kWebBodyCapacity,
                      std::size_t header_capacity = kWebHeaderCapacity);

enum class Unpacked {
  kPlain,     // not gzip: copied
  kInflated,  // gzip: inflated
  kCorrupt,   // gzip that does not inflate: out empty
  kTooLarge,  // gzip that inflates past the bound: out empty
};
// A body that starts with 1F 8B 08 is inflated into out, any other body copied;
// either is cut at capacity - 1 bytes. The bound is on the whole inflated size,
// whatever the capacity keeps.
Unpacked inflate_if_gzip(std::string_view body, std::string& out, std::size_t capacity,
                         std::size_t bound);

// libcurl write function; userdata is a CollectBuffer. Returns the bytes
// taken, or 0 (aborting the transfer) when memory runs out or the answer
// passes the buffer's limit (overflow set).
struct CollectBuffer {
  std::string data;
  std::size_t limit = 0;  // 0: the module's default
  bool overflow = false;
};
std::size_t collect_body(char* ptr, std::size_t size, std::size_t nmemb, void* userdata);

struct UploadType {
  const char* mime;        // "image/jpeg" ...
  const char* media_type;  // "pic" or "doc"
};
// By text search anywhere in the path, "jpg", "png", "bmp", "mp3" in this order.
UploadType mime_of_path(std::string_view path);

// The value of the jar line "webwx_data_ticket\t..." up to the end of its line
// (empty when there is none).
std::string jar_data_ticket(std::string_view jar);

}  // namespace mirvo
