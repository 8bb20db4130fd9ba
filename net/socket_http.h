#pragma once
// The platform side's own HTTP/1.0 client on plain sockets: URL parsing,
// connecting and header reading (shared with the WebSocket client), one
// request with a raw or single-part multipart body, Content-Length answers of
// up to 4 MiB, and the downloads of platform pictures and voices.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace mirvo {

// Results of the socket clients: 0 or one of these.
inline constexpr int kNetOk = 0;
inline constexpr int kNetNoMemory = -1;       // out of memory, or a header or host too long
inline constexpr int kNetBadStatus = -2;      // answer status below 200
inline constexpr int kNetBadBody = -3;        // body refused, incomplete, stalled or undecodable
inline constexpr int kNetSocketError = -4;    // create, connect, send or receive failed
inline constexpr int kNetHeaderTimeout = -5;  // timeout while reading a header
inline constexpr int kNetCallbackAbort = -6;  // the callback returned non-zero
inline constexpr int kNetBadParams = -8;      // bad parameters or an unparsable URL
inline constexpr int kNetTooManyRedirects = -9;
inline constexpr int kNetNoHost = -10;    // name not resolved
inline constexpr int kNetRedirect = -11;  // internal: a redirect to follow
inline constexpr int kNetBadMethod = -13;
inline constexpr int kNetHandshakeRejected = -14;  // WebSocket accept missing or wrong

inline constexpr int kHttpGet = 0;
inline constexpr int kHttpPost = 1;

inline constexpr std::size_t kUrlCapacity = 1024;
inline constexpr std::size_t kHeaderBlockCapacity = 2048;
inline constexpr std::size_t kMaxHttpBody = 0x400000;
inline constexpr int kMaxRedirects = 3;

struct HttpRequest {
  std::string url;            // "http://" or "ws://" URL; a redirect replaces it
  std::string part_name;      // multipart field name; empty: the part has no name
  std::string content_type;   // in: the body's type; after a 2xx answer: the answer's
  std::string extra_headers;  // lines each ended by "\r\n", sent as they are
  int method = kHttpGet;
  bool multipart = false;  // send the body as one multipart/form-data part
  int redirect_count = 0;
  int status = 0;         // status of the last answer
  std::string_view body;  // POST body (owned by the caller)
};

struct HttpResponseHead {
  int status = 0;
  long long content_length = -1;  // -1: not announced
  std::string content_type;       // at most 255 bytes
  std::string location;           // at most 1,023 bytes
};

// Transfer kinds handed to a TransferCallback.
inline constexpr int kTransferHeader = 0;  // the whole answer header text
inline constexpr int kTransferBody = 1;    // body bytes (or a WebSocket payload)
inline constexpr int kTransferIdle = 2;    // WebSocket idle tick
// Non-zero aborts the transfer with kNetCallbackAbort.
using TransferCallback =
    std::function<int(void* user, int kind, const char* bytes, std::size_t length)>;

// Host of an "http://" (searched anywhere) or "ws://" URL, up to ":" or "/".
// 0, kNetBadParams (no scheme) or kNetNoMemory (capacity characters or more).
int url_host(std::string_view url, std::string& out, std::size_t capacity);
// Path and query from the first "/" after the host; "/" when none. 0 or
// kNetBadParams (no scheme, or 1,024 characters or more).
int url_path(std::string_view url, std::string& out);
// The port after "host:" in the URL, else 80; -1 when it is not a port number.
int url_port(std::string_view url);

// Resolves and connects (IPv4, blocking). On success *fd is the socket, on
// which a dead path (no FIN, no reset) ends reads and writes within 30 s.
int socket_connect(std::string_view url, int& fd);

// Reads one byte at a time until "\r\n\r\n" (each byte waited for up to the
// module's header wait, the whole header up to its deadline). 0,
// kNetHeaderTimeout, kNetSocketError, or
// kNetNoMemory for a header block of 2,048 bytes or more.
int read_header_block(int fd, std::string& out);

// Parses an answer header (status at its tenth character; Content-Type,
// Content-Length for 2xx, Location for 3xx). kNetBadStatus for a status below
// 200 or a status that is not a number.
int parse_response_head(std::string_view header, HttpResponseHead& head);

// One request, following at most three redirects. An empty callback prints
// the header and the start of the body.
int socket_http_request(HttpRequest& request, const TransferCallback& callback = {},
                        void* user = nullptr);

// GET with the line "Authorization: <authorization>"; the body (never empty:
// an empty one is kNetBadBody) and the answer's content type.
int platform_fetch(const std::string& url, const std::string& authorization,
                   std::string& content_type, std::string& body);

// platform_fetch, then saves the body under download_dir(settings) (created
// when missing) as "<name>.<extension>": the name is the URL's last segment,
// the extension the content type's part after its last "/", both reduced to
// safe characters. The written path goes to *saved_path when given.
int platform_download(const std::string& url, const std::string& authorization,
                      std::string& content_type, std::string* saved_path = nullptr);

}  // namespace mirvo
