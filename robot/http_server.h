#pragma once
// The robot's HTTP pages (the metrics and health pages, the login page) and
// the fleet page of `mirvo-robot status --serve` are served by libmicrohttpd
// on one internal thread: answers are made in memory and copied out whole, so
// a slow or stuck browser holds up nothing but its own connection. Every
// answer carries the headers that keep it out of caches and frames; the pages
// that show the login code can be locked by a token.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvo::robot {

struct HttpAnswer {
  int status = 200;
  std::string body;
  std::string type = "text/plain; charset=utf-8";
};

// Makes the answer to a GET or HEAD of `path` (without its query).
using HttpHandler = std::function<HttpAnswer(std::string_view path)>;

struct HttpRoutes {
  HttpHandler handler;
  // The paths that ask for the token (when one is set).
  std::function<bool(std::string_view path)> guarded;
  // Empty: nothing is asked.
  std::string token;
};

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Serves on `listen` (HOST:PORT, port 0: a free one). False, with `error`,
  // when the address cannot be listened on.
  bool start(const std::string& listen, HttpRoutes routes, std::string& error);
  // The port served (0: none).
  int port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// True for a listen address on loopback (127.0.0.0/8, [::1], localhost).
bool loopback_listen(std::string_view listen);

// The token of a token file: its first line without blanks. False, with
// `error` naming the file and what to do, when the file cannot be read, can be
// read or written by others than its owner (it must be 0600 or stricter), or
// holds a token shorter than 16 characters or with characters other than
// letters, digits and -._~+/=.
bool read_token_file(const std::string& path, std::string& token, std::string& error);

// Compares in a time that tells nothing of where they differ.
bool token_matches(std::string_view given, std::string_view token);

// Text made safe to stand in HTML content or a quoted attribute.
std::string html_escape(std::string_view text);

}  // namespace mirvo::robot
