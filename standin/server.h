#pragma once
// A loopback HTTP/1.x server over Boost.Beast: one thread per connection, so
// handlers may block (long polls). The same port answers TLS and plain HTTP
// (told apart by the first byte) and can upgrade plain connections to
// WebSocket.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirvo::standin {

struct Request {
  bool tls = false;
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // decoded path without the query
  std::string query_text;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string host;  // Host header without its port, lower case
  std::string header(const std::string& name) const;
  // Decoded query parameters; the first value of a repeated name wins.
  std::map<std::string, std::string> query() const;
};

struct Response {
  int status = 200;
  std::string content_type = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool compressible = false;  // gzip it when the request accepts gzip
  bool drop = false;          // close the connection without answering
};

class WsPeer {
 public:
  virtual ~WsPeer() = default;
  // Frames that this connection cannot write (it ended first) go to the
  // handlers' ws_unsent, so none is lost without a word.
  virtual void send_text(std::string text) = 0;
  // Closes from the server side: the frames waiting to be written and a close
  // frame, or a bare TCP close.
  virtual void close(bool with_close_frame) = 0;
  virtual int id() const = 0;
  // The upgrade request the connection was opened with.
  virtual const Request& request() const = 0;
};

struct Handlers {
  std::function<bool()> refuse;  // asked after accept; true closes at once
  std::function<Response(const Request&)> http;
  // For an upgrade request: nullopt accepts, a response refuses.
  std::function<std::optional<Response>(const Request&)> ws_check;
  std::function<void(std::shared_ptr<WsPeer>, const Request&)> ws_open;
  std::function<void(WsPeer&, const std::string&)> ws_message;
  std::function<void(WsPeer&)> ws_closed;
  // Frames given to a connection that ended before writing them, oldest
  // first; called after its ws_closed.
  std::function<void(WsPeer&, std::vector<std::string>)> ws_unsent;
  std::function<void(WsPeer&)> ws_pong;
};

struct TlsMaterial;

class Server {
 public:
  // tls may be null: plain HTTP only. ws_ping_ms > 0: pings on every WebSocket.
  Server(Handlers handlers, std::shared_ptr<const TlsMaterial> tls, int ws_ping_ms);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool listen(const std::string& address, int port, std::string* error);
  int port() const;
  void start();
  void stop();  // closes every connection and joins every thread

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// gzip (RFC 1952) of `data`.
std::string gzip_compress(const std::string& data);
// Percent-decoding; '+' becomes a blank in query values.
std::string url_decode(const std::string& s, bool plus_is_space);

}  // namespace mirvo::standin
