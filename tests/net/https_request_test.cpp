#include "net/https_request.h"

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "core/app_state.h"
#include "core/text_util.h"
#include "net/net_state.h"
#include "tests/net/loopback.h"
#include "tests/support/test_env.h"

namespace mirvo {
namespace {

using test::Conn;
using test::http_answer;
using test::LoopbackServer;

// Widens byte by byte, which is right for ASCII only.
std::u16string wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::u16string host_of(const LoopbackServer& s) { return wide(s.host()); }

// Needs a line break on both sides, so the request line never counts and the value must match
// completely, including case and spacing.
bool has_line(const std::string& head, const std::string& line) {
  return head.find("\r\n" + line + "\r\n") != std::string::npos;
}

// Only the head is lowered, so `name` must be given in lower case.
bool has_name(const std::string& head, const std::string& name) {
  std::string lower;
  for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("\r\n" + name + ":") != std::string::npos;
}

const std::u16string kBlock =
    u"Accept:application/json, text/plain, */*\r\nAccept-Encoding: deflate,gzip";

class HttpsRequestTest : public test::TestEnv {
 protected:
  // A server that records each request and gives the current answer.
  void serve(const test::TestPki* tls = nullptr) {
    server = std::make_unique<LoopbackServer>(
        [this](Conn& c) {
          // One request per connection: after the reply the session returns and the server shuts
          // the socket down.
          Conn::Request r = c.read_request();
          std::string reply;
          {
            std::lock_guard g(mu);
            requests.push_back(r);
            // Copied under the lock and written after it, so a slow client does not hold up
            // set_answer().
            reply = answer;
          }
          c.write(reply);
        },
        tls);
  }
  // The previous session may still be writing its copy.
  void set_answer(std::string a) {
    std::lock_guard g(mu);
    answer = std::move(a);
  }
  std::u16string host() const { return wide(server->host()); }
  std::unique_ptr<LoopbackServer> server;
  std::mutex mu;
  std::vector<Conn::Request> requests;
  std::string answer;
  std::string out;
};

TEST_F(HttpsRequestTest, GetSendsTheFixedValuesAndTheBlockAsGiven) {
  set_answer(http_answer(200, "{\"authorization\":\"x\"}"));
  serve();
  ASSERT_EQ(http_get(0, kBlock, host(), u"/public/wkauth?sitename=a%20b", out, 110000), 1);
  EXPECT_EQ(out, "{\"authorization\":\"x\"}");
  ASSERT_EQ(requests.size(), 1u);
  const std::string& head = requests[0].head;
  EXPECT_EQ(head.rfind("GET /public/wkauth?sitename=a%20b HTTP/1.1\r\n", 0), 0u);
  EXPECT_TRUE(has_line(head, "User-Agent: Mozilla/4.0 (compatible; Indy Library)"));
  EXPECT_TRUE(has_line(head, "Accept:application/json, text/plain, */*"));
  EXPECT_TRUE(has_line(head, "Accept-Encoding: deflate,gzip"));

  set_answer(http_answer(200, ""));
  // An empty answer is a success and must replace the old content.
  out = "old";
  ASSERT_EQ(http_get(0, kBlock, host(), u"/", out, 110000), 1);
  EXPECT_EQ(out, "");
}

TEST_F(HttpsRequestTest, PostAnswersCarryTheirStatus) {
  set_answer(http_answer(404, "not here"));
  serve();
  EXPECT_EQ(http_post(kBlock, host(), u"/public/jointauth/v1", "{\"site\":1}", out, 110000), 404);
  EXPECT_EQ(out, "not here");
  const Conn::Request& r = requests.at(0);
  EXPECT_EQ(r.head.rfind("POST /public/jointauth/v1 HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(r.body, "{\"site\":1}");
  EXPECT_FALSE(has_name(r.head, "user-agent"));
  EXPECT_FALSE(has_name(r.head, "content-type"));
  EXPECT_FALSE(has_name(r.head, "expect"));

  // Redirects are answers too, not followed.
  set_answer("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 3\r\n\r\nmov");
  // The post call shows the 302 itself, the get call only its success. Three requests in all prove
  // that /elsewhere was never asked for.
  EXPECT_EQ(http_post(kBlock, host(), u"/p", "x", out, 110000), 302);
  EXPECT_EQ(http_get(0, kBlock, host(), u"/g", out, 110000), 1);
  EXPECT_EQ(out, "mov");
  EXPECT_EQ(requests.size(), 3u);
}

TEST_F(HttpsRequestTest, RequestBodyOfTenThousandBytesIsRefused) {
  set_answer(http_answer(200, "ok"));
  serve();
  EXPECT_EQ(http_post(kBlock, host(), u"/p", std::string(9999, 'a'), out, 110000), 200);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body.size(), 9999u);

  EXPECT_EQ(http_post(kBlock, host(), u"/p", std::string(10000, 'a'), out, 110000), -1);
  // 5000 characters would pass if characters were counted; the refusal shows that the limit
  // applies to the converted bytes.
  EXPECT_EQ(https_post(kBlock, host(), u"/p", std::u16string(5000, u'中'), out, 110000), -1);
  EXPECT_EQ(app().last_notice(), u"消息太长，发送失败");
  // The one connection is that of the 9999-byte request: an oversized body is refused before
  // connecting.
  EXPECT_EQ(server->connections(), 1);
}

TEST_F(HttpsRequestTest, TlsRequestsVerifyAgainstTheConfiguredCa) {
  test::TestPki pki = test::make_test_pki();
  write_file(dir() + "ca.pem", pki.ca_cert);
  app().settings.ca_file = dir() + "ca.pem";
  set_answer(http_answer(200, "done"));
  serve(&pki);
  ASSERT_EQ(http_get(1, kBlock, host(), u"/s", out, 110000), 1);
  EXPECT_EQ(out, "done");
  // The logout body goes out in the local code page.
  EXPECT_EQ(https_post(u"", host(), u"/logout", u"sid=中&uin=1", out, 110000), 200);
  EXPECT_EQ(requests.at(1).body, A(u"sid=中&uin=1"));

  // The same server now fails, because nothing vouches for the test CA any more. No answer is
  // passed on.
  app().settings.ca_file.clear();
  out = "untouched";
  EXPECT_EQ(http_get(1, kBlock, host(), u"/s", out, 110000), 0);
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(https_post(u"", host(), u"/logout", u"x", out, 110000), -1);
}

TEST_F(HttpsRequestTest, UnreachableHostFailsAndLeavesTheOutput) {
  // closed_port() has released the port, so the connection is refused.
  std::u16string dead = u"127.0.0.1:" + wide(std::to_string(test::closed_port()));
  out = "untouched";
  EXPECT_EQ(http_get(0, kBlock, dead, u"/", out, 100), 0);
  EXPECT_EQ(http_post(kBlock, dead, u"/", "x", out, 100), -1);
  EXPECT_EQ(out, "untouched");
}

TEST_F(HttpsRequestTest, AnswerLimits) {
  set_answer(http_answer(200, std::string(5000, 'b')));
  serve();
  ASSERT_EQ(http_get(0, kBlock, host(), u"/", out, 1001), 1);  // cut, room for the terminator
  EXPECT_EQ(out, std::string(1000, 'b'));
  out = "untouched";
  // Unlike http_get, the post call does not cut: 5000 bytes fail with a limit of 1001 and fit with
  // 5001, one more for the terminator.
  EXPECT_EQ(http_post(kBlock, host(), u"/", "x", out, 1001), -1);
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(http_post(kBlock, host(), u"/", "x", out, 5001), 200);
  EXPECT_EQ(out.size(), 5000u);
}

// An answer is whole or it is no answer: a body that ends before its
// Content-Length, or one trickled out past the bound on the whole request,
// is a failure, never a short answer with its status.
TEST_F(HttpsRequestTest, AnAnswerBrokenOffOrTrickledPastTheBoundFails) {
  net_state().request_deadline_ms = 1000;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n";
  std::atomic<std::size_t> trickled{0};
  struct Case {
    const char* name;
    bool trickle;  // 2 bytes each 100 ms, until the client goes
  } cases[] = {{"short body", false}, {"trickled body", true}};
  for (const Case& c : cases) {
    trickled = 0;
    LoopbackServer server([&](Conn& conn) {
      conn.read_request();
      if (!c.trickle) {
        conn.write(head + std::string(120, 'x'));
        return;
      }
      conn.write(head);
      while (trickled < 9000 && conn.write("xx")) {
        trickled += 2;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    const std::u16string host = wide(server.host());
    out = "untouched";
    RequestOutcome outcome;
    EXPECT_EQ(http_post(kBlock, host, u"/p", "x", out, 110000, &outcome), -1) << c.name;
    EXPECT_EQ(outcome.status, 200) << c.name;
    EXPECT_FALSE(outcome.error.empty()) << c.name;
    EXPECT_EQ(http_get(0, kBlock, host, u"/g", out, 110000, &outcome), 0) << c.name;
    EXPECT_EQ(out, "untouched") << c.name;
    // The client gave up long before the server would have finished.
    if (c.trickle) {
      EXPECT_LT(trickled.load(), 9000u);
    }
  }
}

// The logout goes out after the process stop: it runs to its answer, or to
// its own bound when none comes.
TEST_F(HttpsRequestTest, ARequestMadeAfterTheStopRunsToItsAnswerOrItsBound) {
  test::TestPki pki = test::make_test_pki();
  write_file(dir() + "ca.pem", pki.ca_cert);
  app().settings.ca_file = dir() + "ca.pem";
  std::atomic<bool> answer{true}, closed{false};
  LoopbackServer server(
      [&](Conn& c) {
        c.read_request();
        if (answer) {
          c.write(http_answer(200, ""));
        } else {
          closed = c.at_end();  // held until the client goes
        }
      },
      &pki);
  app().stopping = true;
  const RequestBounds bounds{1000, /*ends_on_stop=*/false};
  EXPECT_EQ(https_post(u"", host_of(server), u"/logout", u"sid=1", out, 100, bounds), 200);
  answer = false;
  EXPECT_EQ(https_post(u"", host_of(server), u"/logout", u"sid=1", out, 100, bounds), -1);
  EXPECT_TRUE(test::eventually([&] { return closed.load(); }));
  app().stopping = false;
}

}  // namespace
}  // namespace mirvo
