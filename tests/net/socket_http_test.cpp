/*
 * Checks the plain-socket HTTP client and its URL splitters against scripted servers on 127.0.0.1.
 * A test starts a LoopbackServer whose session reads the request and writes a prepared answer,
 * fills an HttpRequest with that server's URL, and then looks at the result code, the fields
 * written back into the request and the pieces the callback received. Some tests go through
 * platform_fetch and platform_download instead, which add an authorization and a file on disk.
 * Variables that a session shares with its test are declared before the server, so they outlive
 * it.
 */
#include "net/socket_http.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "net/net_state.h"
#include "tests/net/loopback.h"
#include "tests/support/test_env.h"

namespace mirvo {
namespace {

using test::Conn;
using test::http_answer;
using test::LoopbackServer;

// Keeps what the client hands to its callback, split by kind: a kTransferHeader piece goes to
// headers, a piece of another kind to bodies.
class SocketHttpTest : public test::TestEnv {
 protected:
  // Runs one request; records what the callback saw.
  int run(HttpRequest& r) {
    // Emptied first, so the vectors show this run alone when a test makes several requests.
    headers.clear();
    bodies.clear();
    return socket_http_request(
        r,
        [this](void*, int kind, const char* bytes, std::size_t n) {
          (kind == kTransferHeader ? headers : bodies).emplace_back(bytes, n);
          // Zero lets the transfer go on; CallbackRefusalAborts shows that 1 ends it.
          return 0;
        },
        nullptr);
  }
  // One entry for each callback call, so the sizes count the calls.
  std::vector<std::string> headers, bodies;
};

TEST_F(SocketHttpTest, UrlParts) {
  struct Case {
    const char* url;
    int host_rc;
    const char* host;
    int path_rc;
    const char* path;
    int port;
  } cases[] = {
      {"http://host:8080/a?b=1", 0, "host", 0, "/a?b=1", 8080},
      {"http://host", 0, "host", 0, "/", 80},
      {"ws://chat.example:81/sock", 0, "chat.example", 0, "/sock", 81},
      {"https://host/a", kNetBadParams, "", kNetBadParams, "", -1},
      {"http://host:x/a", 0, "host", 0, "/a", -1},
      {"http://host:99999/", 0, "host", 0, "/", -1},
  };
  for (const Case& c : cases) {
    std::string host, path;
    EXPECT_EQ(url_host(c.url, host, 255), c.host_rc) << c.url;
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(url_path(c.url, path), c.path_rc) << c.url;
    EXPECT_EQ(path, c.path) << c.url;
    EXPECT_EQ(url_port(c.url), c.port) << c.url;
  }
  std::string out;
  // The limit of 255 counts a terminator: 254 letters fit, 255 do not. A path may hold 1023
  // characters with its slash, so 1 + 1022 passes and 1 + 1023 is refused, with kNetBadParams and
  // not kNetNoMemory.
  EXPECT_EQ(url_host("http://" + std::string(255, 'h') + "/", out, 255), kNetNoMemory);
  EXPECT_EQ(url_host("http://" + std::string(254, 'h') + "/", out, 255), 0);
  EXPECT_EQ(url_path("http://h/" + std::string(1023, 'p'), out), kNetBadParams);
  EXPECT_EQ(url_path("http://h/" + std::string(1022, 'p'), out), 0);
}

TEST_F(SocketHttpTest, GetSendsExactRequestAndHandsOverHeaderAndBody) {
  std::string seen;
  LoopbackServer server([&](Conn& c) {
    // Stored before the answer is written, so it is complete by the time run returns.
    seen = c.read_until("\r\n\r\n");
    c.write(http_answer(200, "hello", "Content-Type: text/plain; charset=x\r\n"));
  });
  HttpRequest r;
  r.url = server.url("http", "/a?b=1");
  r.extra_headers = "X-Extra: 1\r\n";
  ASSERT_EQ(run(r), 0);
  // Compared whole, so a changed header order fails too. Host and Origin carry no port, and the
  // extra headers come last, right before the blank line.
  EXPECT_EQ(seen,
            "GET /a?b=1 HTTP/1.0\r\nUser-Agent: Mirvo-Agent1.0\r\nHost: 127.0.0.1\r\n"
            "Origin: http://127.0.0.1\r\nX-Extra: 1\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/plain;");  // the value ends at the first blank
  // The header block arrives in a single call, status line included.
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(bodies, std::vector<std::string>{"hello"});
}

TEST_F(SocketHttpTest, MultipartPostAnnouncesTheBytesItSends) {
  Conn::Request got;
  LoopbackServer server([&](Conn& c) {
    got = c.read_request();
    c.write(http_answer(200, ""));
  });
  HttpRequest r;
  r.url = server.url("http", "/up");
  r.method = kHttpPost;
  r.multipart = true;
  r.part_name = "file";
  r.body = "0123456789";
  ASSERT_EQ(run(r), 0);
  std::smatch m;
  // The boundary ends in digits the test cannot know, so the first group captures it and the body
  // is checked against that same text. The second group is the announced length.
  ASSERT_TRUE(std::regex_search(got.head, m,
                                std::regex("^POST /up HTTP/1\\.0\r\nContent-Type: "
                                           "multipart/form-data;boundary=(------"
                                           "MirvoFormBoundary[0-9a-f]+)\r\nContent-Length: "
                                           "(\\d+)\r\nUser-Agent: Mirvo-Agent1.0\r\n")));
  std::string boundary = m[1];
  // The boundary stands in the body twice. The other 124 bytes are the 10 of the content and 114
  // of dashes, part headers and line ends.
  EXPECT_EQ(std::stoul(m[2]), 2 * boundary.size() + 124);
  EXPECT_EQ(got.body, "--" + boundary +
                          "\r\nContent-Disposition: form-data; name=\"file\"\r\n"
                          "Content-Type: application/octet-stream; charset=UTF-8\r\n\r\n"
                          "0123456789\r\n--" +
                          boundary + "--\r\n");
}

TEST_F(SocketHttpTest, RawPostCarriesTypeAndLength) {
  Conn::Request got;
  LoopbackServer server([&](Conn& c) {
    got = c.read_request();
    c.write(http_answer(200, ""));
  });
  HttpRequest r;
  r.url = server.url("http", "/p");
  r.method = kHttpPost;
  r.content_type = "application/json";
  r.body = "{\"a\":1}";
  ASSERT_EQ(run(r), 0);
  EXPECT_EQ(got.head.substr(0, got.head.find("User-Agent")),
            "POST /p HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: 7\r\n");
  EXPECT_EQ(got.body, "{\"a\":1}");
  // A method number outside the known ones is refused with a code of its own.
  r.method = 7;
  EXPECT_EQ(run(r), kNetBadMethod);
}

// Each answer a server may give, and what the client makes of it.
TEST_F(SocketHttpTest, AnswersEndInTheirResults) {
  net_state().header_wait_ms = 200;
  net_state().body_wait_ms = 200;
  // No case reaches the body callback: a 404 text, an empty body and a body without Content-Length
  // end in success without it. A length must be a number to its last character, so 12ab fails
  // although two bytes follow, and 10 announced with 3 sent fails too. A status that cannot be
  // read stays 0, while 101 is stored and still refused.
  struct Case {
    std::string name;
    std::string answer;
    int result;
    int status;
    std::size_t body_calls;
  } cases[] = {
      {"not found", http_answer(404, "missing"), 0, 404, 0},
      {"empty", http_answer(200, ""), 0, 200, 0},
      {"no length", "HTTP/1.1 200 OK\r\n\r\nbody", 0, 200, 0},
      {"too large", "HTTP/1.1 200 OK\r\nContent-Length: 4194305\r\n\r\n", kNetBadBody, 200, 0},
      {"negative", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", kNetBadBody, 200, 0},
      {"not a number", "HTTP/1.1 200 OK\r\nContent-Length: 12ab\r\n\r\nxx", kNetBadBody, 200, 0},
      {"huge", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", kNetBadBody, 200,
       0},
      {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", kNetBadBody, 200, 0},
      {"short status", "HTTP/1.0\r\n\r\n", kNetBadStatus, 0, 0},
      {"word status", "HTTP/1.1 abc OK\r\n\r\n", kNetBadStatus, 0, 0},
      {"informational", "HTTP/1.1 101 Switching\r\n\r\n", kNetBadStatus, 101, 0},
      {"header cut", "HTTP/1.1 200 OK\r\nContent-Le", kNetSocketError, 0, 0},
      {"header too long", "HTTP/1.1 200 OK\r\nX: " + std::string(2100, 'x') + "\r\n\r\n",
       kNetNoMemory, 0, 0},
  };
  for (const Case& c : cases) {
    LoopbackServer server([&](Conn& conn) {
      conn.read_until("\r\n\r\n");
      conn.write(c.answer);
    });
    HttpRequest r;
    r.url = server.url("http", "/");
    EXPECT_EQ(run(r), c.result) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(bodies.size(), c.body_calls) << c.name;
  }
}

TEST_F(SocketHttpTest, StalledServersTimeOut) {
  net_state().header_wait_ms = 100;
  net_state().body_wait_ms = 100;
  std::atomic<bool> done{false};
  // Sends a beginning and then keeps the connection open, so the client meets silence and not the
  // end of the stream, which would give kNetSocketError for a cut header.
  auto hold = [&](Conn& c, const std::string& first) {
    c.read_until("\r\n\r\n");
    c.write(first);
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  {
    LoopbackServer server([&](Conn& c) { hold(c, "HTTP/1.1 2"); });
    HttpRequest r;
    r.url = server.url("http", "/");
    EXPECT_EQ(run(r), kNetHeaderTimeout);
    // Lets the session's loop end before the server goes out of scope at the brace.
    done = true;
  }
  done = false;
  {
    LoopbackServer server(
        [&](Conn& c) { hold(c, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab"); });
    HttpRequest r;
    r.url = server.url("http", "/");
    // A stall inside the body has no timeout code of its own: 2 of 5 bytes make a bad body, just
    // as an early close does.
    EXPECT_EQ(run(r), kNetBadBody);
    done = true;
  }
  // A byte well within each wait, never the header's end: the whole header's
  // bound ends it long before the 2 KB block would fill.
  net_state().header_deadline_ms = 300;
  done = false;
  {
    // A byte comes every 20 ms, inside the 100 ms wait, so the 300 ms total has to stop it; 2 KB
    // at that pace would take about 40 seconds. The loop also ends when a write fails because the
    // client has gone.
    LoopbackServer server([&](Conn& c) {
      c.read_until("\r\n\r\n");
      c.write("HTTP/1.1 200 OK\r\nX: ");
      while (!done && c.write("a")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    HttpRequest r;
    r.url = server.url("http", "/");
    EXPECT_EQ(run(r), kNetHeaderTimeout);
    done = true;
  }
}

TEST_F(SocketHttpTest, CallbackRefusalAborts) {
  LoopbackServer server([&](Conn& c) {
    c.read_until("\r\n\r\n");
    c.write(http_answer(200, "x"));
  });
  HttpRequest r;
  r.url = server.url("http", "/");
  // Any nonzero return would do for the first call already, so the transfer ends there with
  // kNetCallbackAbort and not with the server's 200.
  EXPECT_EQ(socket_http_request(r, [](void*, int, const char*, std::size_t) { return 1; }),
            kNetCallbackAbort);
}

TEST_F(SocketHttpTest, FollowsAtMostThreeRedirects) {
  std::vector<std::string> paths;
  std::mutex mu;
  int hops = 0;
  // The session needs the server's own URL, which exists only once the server is built, so it goes
  // through a pointer that is set before the first request.
  LoopbackServer* self = nullptr;
  LoopbackServer server([&](Conn& c) {
    std::string head = c.read_until("\r\n\r\n");
    std::lock_guard g(mu);
    // The method and its blank take 4 characters, so in "GET /r1 HTTP/1.0" the path runs from
    // position 4 up to the blank at 7, which is 3 characters.
    paths.push_back(head.substr(4, head.find(' ', 4) - 4));
    int n = static_cast<int>(paths.size());
    // n counts the present request too. With hops at 3, requests 1 to 3 are sent on to /r1, /r2
    // and /r3, and the fourth gets the body.
    c.write(n <= hops ? "HTTP/1.1 302 Found\r\nLocation: " + self->url("http", "/r") +
                            std::to_string(n) + "\r\n\r\n"
                      : http_answer(200, "end"));
  });
  self = &server;
  hops = 3;
  HttpRequest r;
  r.url = server.url("http", "/start");
  EXPECT_EQ(run(r), 0);
  EXPECT_EQ(paths, (std::vector<std::string>{"/start", "/r1", "/r2", "/r3"}));
  EXPECT_EQ(r.redirect_count, 3);
  EXPECT_EQ(bodies, std::vector<std::string>{"end"});

  paths.clear();
  // Now the fourth request is answered by a redirect as well. The client does not follow it, so
  // four paths are seen and the call fails.
  hops = 4;
  HttpRequest r2;
  r2.url = server.url("http", "/start");
  EXPECT_EQ(run(r2), kNetTooManyRedirects);
  EXPECT_EQ(paths.size(), 4u);
}

// The authorization goes only to the host and port it was given for: a
// redirect elsewhere (another port is another server) goes without it.
TEST_F(SocketHttpTest, AuthorizationIsNotCarriedToAnotherServer) {
  std::string seen_elsewhere;
  LoopbackServer elsewhere([&](Conn& c) {
    seen_elsewhere = c.read_until("\r\n\r\n");
    c.write(http_answer(200, "X", "Content-Type: image/png\r\n"));
  });
  std::vector<std::string> seen_home;
  std::mutex mu;
  LoopbackServer* home_self = nullptr;
  LoopbackServer home([&](Conn& c) {
    std::string head = c.read_until("\r\n\r\n");
    std::lock_guard g(mu);
    seen_home.push_back(head);
    c.write(head.rfind("GET /first ", 0) == 0
                ? "HTTP/1.1 302 Found\r\nLocation: " + home_self->url("http", "/second") +
                      "\r\n\r\n"
                : "HTTP/1.1 302 Found\r\nLocation: " + elsewhere.url("http", "/img") + "\r\n\r\n");
  });
  home_self = &home;
  std::string type, body;
  ASSERT_EQ(platform_fetch(home.url("http", "/first"), "tok123", type, body), 0);
  EXPECT_EQ(body, "X");
  // Two requests came here, and both must carry the authorization: a redirect within the same host
  // and port keeps it.
  ASSERT_EQ(seen_home.size(), 2u);
  for (const std::string& head : seen_home)
    EXPECT_NE(head.find("\r\nAuthorization: tok123\r\n"), std::string::npos) << head;
  EXPECT_EQ(seen_elsewhere.rfind("GET /img ", 0), 0u) << seen_elsewhere;
  EXPECT_EQ(seen_elsewhere.find("tok123"), std::string::npos) << seen_elsewhere;
}

TEST_F(SocketHttpTest, ConnectFailures) {
  HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/";
  EXPECT_EQ(run(r), kNetSocketError);
  // The .invalid domain is reserved and does not resolve, so this fails at the name lookup, before
  // there is an address to connect to.
  r.url = "http://no-such-host.invalid/";
  EXPECT_EQ(run(r), kNetNoHost);
  r.url = "https://127.0.0.1/";
  EXPECT_EQ(run(r), kNetBadParams);
}

TEST_F(SocketHttpTest, MultipartAnswerGivesItsFirstPart) {
  std::string answer;
  LoopbackServer server([&](Conn& c) {
    c.read_until("\r\n\r\n");
    std::string reply = answer;  // copied before the client can see an answer
    c.write(reply);
  });
  std::string part =
      "--XYZ\r\nContent-Type: image/png\r\nContent-Disposition: "
      "form-data\r\n\r\nPNGDATA\r\n--XYZ--\r\n";
  answer = http_answer(200, part, "Content-Type: multipart/form-data;boundary=XYZ\r\n");
  HttpRequest r;
  r.url = server.url("http", "/");
  ASSERT_EQ(run(r), 0);
  // The callback gets the part's content without delimiters or part headers, and the part's own
  // type replaces the multipart one in the request.
  EXPECT_EQ(bodies, std::vector<std::string>{"PNGDATA"});
  EXPECT_EQ(r.content_type, "image/png");

  // With no boundary, or one that does not occur in the body, no part can be found: the call fails
  // and no body piece is handed over.
  for (std::string type : {"multipart/form-data", "multipart/form-data;boundary=OTHER"}) {
    answer = http_answer(200, part, "Content-Type: " + type + "\r\n");
    HttpRequest bad;
    bad.url = server.url("http", "/");
    EXPECT_EQ(run(bad), kNetBadBody) << type;
    EXPECT_TRUE(bodies.empty()) << type;
  }
}

TEST_F(SocketHttpTest, PlatformFetchSendsTheAuthorization) {
  std::string seen, answer = http_answer(200, "DATA", "Content-Type: image/jpeg\r\n");
  LoopbackServer server([&](Conn& c) {
    seen = c.read_until("\r\n\r\n");
    std::string reply = answer;  // copied before the client can see an answer
    c.write(reply);
  });
  char* printed = nullptr;
  std::size_t printed_size = 0;
  // The diagnostics go to a memory stream. Its buffer and size are settled by fclose, so they are
  // read after it, and the test then frees the buffer.
  net_state().diag = open_memstream(&printed, &printed_size);
  std::string type, body;
  ASSERT_EQ(platform_fetch(server.url("http", "/f"), "tok123", type, body), 0);
  std::fclose(net_state().diag);
  // Cleared because the second fetch below must not print to the closed stream.
  net_state().diag = nullptr;
  std::string diagnostics(printed, printed_size);
  std::free(printed);
  EXPECT_NE(seen.find("\r\nAuthorization: tok123\r\n"), std::string::npos);
  // The diagnostics show the request without the secret.
  EXPECT_NE(diagnostics.find("\r\nAuthorization: ***\r\n"), std::string::npos);
  EXPECT_EQ(diagnostics.find("tok123"), std::string::npos);
  EXPECT_EQ(type, "image/jpeg");
  EXPECT_EQ(body, "DATA");

  // An empty body is a success for socket_http_request, but a fetch without data is a failure.
  answer = http_answer(200, "");
  EXPECT_EQ(platform_fetch(server.url("http", "/f"), "t", type, body), kNetBadBody);
}

TEST_F(SocketHttpTest, DownloadsStayInsideTheDownloadFolder) {
  std::string type_header;
  LoopbackServer server([&](Conn& c) {
    c.read_until("\r\n\r\n");
    c.write(http_answer(200, "BYTES", type_header));
  });
  const std::string dir = app().settings.download_dir + "/";
  // The name is the text after the last slash or backslash. A leading dot and characters such as %
  // ? = become underscores, and an empty name becomes download. The subtype is then appended, even
  // to a name that has an extension: p.jpg with image/jpeg gives p.jpg.jpeg. A missing type, or
  // the 130 letters without a slash, adds nothing.
  struct Case {
    std::string path;
    std::string type;
    std::string file;
  } cases[] = {
      {"/img/p.jpg", "image/jpeg", "p.jpg.jpeg"},
      {"/v/a.mp3", "", "a.mp3"},
      {"/x/..", "a/b", "_..b"},
      {"/x/..%2F..%2Fetc%2Fpasswd", "text/plain", "_._2F.._2Fetc_2Fpasswd.plain"},
      {"/x/a\\..\\..\\evil", "image/../../png", "evil.png"},
      {"/x/", "image/gif", "download.gif"},
      {"/x/.bashrc?x=1", "text/x y", "_bashrc_x_1.x"},
      {"/x/n", std::string(130, 't'), "n"},
  };
  for (const Case& c : cases) {
    type_header = c.type.empty() ? "" : "Content-Type: " + c.type + "\r\n";
    std::string type, saved;
    ASSERT_EQ(platform_download(server.url("http", c.path), "t", type, &saved), 0) << c.path;
    EXPECT_EQ(saved, dir + c.file) << c.path;
    EXPECT_EQ(read_file(dir + c.file), "BYTES") << c.path;
  }
  // A link placed in the folder is not written through.
  write_file(this->dir() + "target", "keep");
  // The link has the very name that /l with image/jpeg leads to, so the download runs into it.
  ASSERT_EQ(::symlink((this->dir() + "target").c_str(), (dir + "l.jpeg").c_str()), 0);
  type_header = "Content-Type: image/jpeg\r\n";
  std::string type, saved;
  EXPECT_EQ(platform_download(server.url("http", "/l"), "t", type, &saved), 0);
  // The fetch itself worked, so the result is 0; the empty name tells the caller that no file was
  // saved.
  EXPECT_EQ(saved, "");
  EXPECT_EQ(read_file(this->dir() + "target"), "keep");
}

}  // namespace
}  // namespace mirvo
