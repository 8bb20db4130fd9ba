#include "net/web_request.h"

#include <sys/stat.h>

#include <condition_variable>
#include <ctime>
#include <functional>
#include <sstream>
#include <thread>
#include <type_traits>

#include "automation/listen_rules.h"  // its MediaKind and UploadType meet in one unit
#include "net/net_state.h"
#include "standin/server.h"
#include "tests/net/loopback.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/test_env.h"

namespace mirvo {
namespace {

using test::Conn;
using test::http_answer;
using test::LoopbackServer;

// Splits a request head for comparison in order. The carriage return is taken off and empty lines
// are dropped, so the blank line that ends the head adds no entry.
std::vector<std::string> lines_of(const std::string& head) {
  std::vector<std::string> out;
  std::istringstream in(head);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// One day ahead, in the GMT form that Expires takes. A cookie with this date is a lasting one;
// without a date it belongs to a session and is dropped by the next call.
std::string future_expiry() {
  std::time_t t = std::time(nullptr) + 86400;
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&t));
  return buf;
}

// The permission bits alone, without the file type. A file that cannot be examined gives -1, which
// no expected mode equals, so a missing jar fails the check.
int mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

class WebRequestTest : public test::TestEnv {
 protected:
  void SetUp() override {
    // The base is set up first, since the lines below use its folder and settings.
    TestEnv::SetUp();
    pki = test::make_test_pki();
    write_file(dir() + "ca.pem", pki.ca_cert);
    // Without this file the test server's certificate has no known signer and the TLS handshakes
    // fail.
    app().settings.ca_file = dir() + "ca.pem";
    app().settings.secondary_host = "wx2.test";
  }
  test::TestPki pki;
  std::string header, body;
};

TEST_F(WebRequestTest, GetOverVerifiedTlsSendsFixedHeadersAndKeepsTheJar) {
  std::vector<std::string> heads;
  std::mutex mu;
  LoopbackServer server(
      [&](Conn& c) {
        std::string head = c.read_until("\r\n\r\n");
        std::lock_guard g(mu);
        heads.push_back(head);
        // The session adds no Content-Encoding header, yet the client has to hand out the inflated
        // text.
        c.write(http_answer(200, standin::gzip_compress("inflated answer"),
                            "Set-Cookie: keep=1; Expires=" + future_expiry() +
                                "; Path=/\r\nSet-Cookie: sess=2; Path=/\r\n"));
      },
      &pki);
  ASSERT_EQ(curl_get(server.url("https", "/cgi?x=1"), header, body), 1);
  EXPECT_EQ(body, "inflated answer");
  EXPECT_EQ(header.rfind("HTTP/1.1 200", 0), 0u);
  ASSERT_EQ(heads.size(), 1u);
  // The whole list is compared, so order and spelling count, down to the names that have no blank
  // after the colon.
  EXPECT_EQ(lines_of(heads[0]),
            (std::vector<std::string>{
                "GET /cgi?x=1 HTTP/1.1", "Host: " + server.host(), "Referer:https://wx2.test/",
                "Accept-Language:zh-CN,zh;q=0.8,en;q=0.6", "Accept-Encoding: gzip,deflate,sdch",
                "Connection:keep-alive", "Accept: image/webp,image/*,*/*;q=0.8",
                "User-Agent:Mozilla/5.0 (Windows NT 6.1) AppleWebKit/537.36 (KHTML, like Gecko) "
                "Chrome/49.0.2623.87 Safari/537.36"}));

  const std::string jar = app().cookie_file_name;
  // The jar holds login cookies in plain text, so only its owner may read it.
  EXPECT_EQ(mode_of(jar), 0600);
  EXPECT_NE(read_file(jar).find("\tkeep\t1"), std::string::npos);
  // The session cookie is written to the file as well; it is the next call that leaves it out.
  EXPECT_NE(read_file(jar).find("\tsess\t2"), std::string::npos);

  // The next call sends the lasting cookie; a cookie session drops the other.
  ASSERT_EQ(curl_get(server.url("https", "/again"), header, body), 1);
  ASSERT_EQ(heads.size(), 2u);
  // Matching the full line with both line ends proves that keep is the only cookie sent.
  EXPECT_NE(heads[1].find("\r\nCookie: keep=1\r\n"), std::string::npos) << heads[1];
  EXPECT_EQ(mode_of(jar), 0600);
}

TEST_F(WebRequestTest, ExistingJarIsMadePrivate) {
  // The jar exists beforehand and is open to all readers, so the mode has to be changed on an
  // existing file, not just chosen when it is created.
  write_file(app().cookie_file_name, "# cookies\n");
  ::chmod(app().cookie_file_name.c_str(), 0644);
  LoopbackServer server([](Conn& c) {
    c.read_until("\r\n\r\n");
    c.write(http_answer(200, "x"));
  });
  ASSERT_EQ(curl_get(server.url("http", "/"), header, body), 1);
  EXPECT_EQ(mode_of(app().cookie_file_name), 0600);
}

TEST_F(WebRequestTest, TlsPeerMustBeTrustedUnlessVerificationIsOff) {
  LoopbackServer server(
      [](Conn& c) {
        c.read_until("\r\n\r\n");
        c.write(http_answer(200, "secret"));
      },
      &pki);
  app().settings.ca_file.clear();  // the system store does not know the test CA
  // A refused certificate still returns 1; here the empty body is what tells the caller that no
  // answer came.
  ASSERT_EQ(curl_get(server.url("https", "/"), header, body), 1);
  EXPECT_EQ(body, "");
  app().settings.tls_verify = false;
  ASSERT_EQ(curl_get(server.url("https", "/"), header, body), 1);
  EXPECT_EQ(body, "secret");
}

TEST_F(WebRequestTest, PostSendsItsBodyWithTheFixedHeaders) {
  Conn::Request got;
  LoopbackServer server([&](Conn& c) {
    got = c.read_request();
    c.write(http_answer(200, "{\"Ret\":0}"));
  });
  ASSERT_EQ(curl_post(server.url("http", "/webwxsync?a=1"), "{\"x\":1}", header, body), 1);
  EXPECT_EQ(body, "{\"Ret\":0}");
  EXPECT_EQ(got.body, "{\"x\":1}");
  // A POST has its own header set: the Referer carries the language, and there is no User-Agent or
  // Accept-Language. Content-Length 7 is the size of {"x":1}.
  EXPECT_EQ(lines_of(got.head),
            (std::vector<std::string>{"POST /webwxsync?a=1 HTTP/1.1", "Host: " + server.host(),
                                      "Referer:https://wx2.test/?lang=zh_CN",
                                      "Accept-Encoding: gzip,deflate,sdch", "Connection:keep-alive",
                                      "Accept: */*", "Content-Length: 7",
                                      "Content-Type: application/x-www-form-urlencoded"}));
}

TEST_F(WebRequestTest, PostNowaitDoesNotWaitForTheAnswer) {
  LoopbackServer server([](Conn& c) {
    c.read_request();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c.write(http_answer(200, "late"));
  });
  // Filled beforehand, so the checks below prove that the call empties both outputs. No time is
  // measured: had the call waited the 300 ms, the body would be "late".
  header = body = "stale";
  ASSERT_EQ(curl_post_nowait(server.url("http", "/init"), "{}", header, body), 1);
  EXPECT_EQ(body, "");
  EXPECT_EQ(header, "");
}

struct FormPart {
  std::string head;
  std::string data;
};

// Splits a multipart body by the boundary announced in its head.
std::vector<FormPart> form_parts(const Conn::Request& r) {
  // The announced value starts 9 characters after the find, and two dashes are put before it to
  // form the delimiter. The search for a part's end includes the line break before the delimiter,
  // so that break is not counted as data. The loop stops at the delimiter followed by two more
  // dashes. It counts on a well-formed body.
  std::size_t b = r.head.find("boundary=");
  std::string boundary = "--" + r.head.substr(b + 9, r.head.find("\r\n", b) - b - 9);
  std::vector<FormPart> parts;
  std::size_t pos = r.body.find(boundary);
  while (pos != std::string::npos && r.body.compare(pos + boundary.size(), 2, "--") != 0) {
    std::size_t start = pos + boundary.size() + 2;
    std::size_t blank = r.body.find("\r\n\r\n", start);
    std::size_t next = r.body.find("\r\n" + boundary, blank);
    // The blank line is 4 characters long, so the data starts at blank + 4 and has next - blank -
    // 4 bytes.
    parts.push_back(
        {r.body.substr(start, blank - start), r.body.substr(blank + 4, next - blank - 4)});
    // Steps over the line break, so pos stands on the delimiter again as the loop condition
    // expects.
    pos = next + 2;
  }
  return parts;
}

TEST_F(WebRequestTest, UploadPostsTheFormPartsInOrder) {
  Conn::Request got;
  LoopbackServer server([&](Conn& c) {
    got = c.read_request();
    c.write(http_answer(200, "{\"MediaId\":\"@crypt_1\"}"));
  });
  const std::string file = dir() + "pic.png";
  // The length is given because the content has a zero byte in it, at which a plain C string would
  // end. It also checks that the upload treats the file as binary.
  write_file(file, std::string("\x89PNG\0data", 9));
  // The ticket part is taken from the last column of the jar row with that name. The first jar
  // ends its rows with a carriage return, which must not get into the value, and has a short row
  // that must not disturb the search. The second has no such row: the part is still sent, but
  // empty.
  struct Case {
    std::string jar;
    std::string ticket;
  } cases[] = {
      {".qq.com\tTRUE\t/\tFALSE\t1999999999\twebwx_data_ticket\tTICKET+1\r\nx\ty\r\n", "TICKET+1"},
      {".qq.com\tTRUE\t/\tFALSE\t1999999999\tother\tv\n", ""},
  };
  for (const Case& c : cases) {
    write_file(app().cookie_file_name, c.jar);
    ASSERT_EQ(curl_upload_media("{\"req\":1}", server.url("http", "/up?f=json"), file, "PT", header,
                                body),
              1);
    EXPECT_EQ(body, "{\"MediaId\":\"@crypt_1\"}");
    // libcurl may add this header to a POST and then wait for a go-ahead from the server, so the
    // client has to suppress it.
    EXPECT_EQ(got.head.find("Expect:"), std::string::npos);
    EXPECT_NE(got.head.find("\r\nReferer:https://wx2.test/?lang=zh_CN\r\n"), std::string::npos);
    EXPECT_NE(got.head.find("\r\nContent-Type: multipart/form-data; boundary="), std::string::npos);
    auto parts = form_parts(got);
    std::vector<std::pair<std::string, std::string>> named;
    for (const FormPart& p : parts) {
      // Finds the first name=" and steps over its 6 characters. A file part also has filename=",
      // which contains the same text, but it comes after the name.
      std::size_t n = p.head.find("name=\"") + 6;
      named.emplace_back(p.head.substr(n, p.head.find('"', n) - n), p.data);
    }
    // Order matters, so the pairs are kept in a vector and not in a map. The file's 9 bytes are
    // sent twice, under "name" and under "filename", and the size part agrees with them.
    EXPECT_EQ(named, (std::vector<std::pair<std::string, std::string>>{
                         {"id", "WU_FILE_0"},
                         {"name", std::string("\x89PNG\0data", 9)},
                         {"type", "image/png"},
                         {"lastModifiedDate", "Wed Aug 28 2013 10:05:05 GMT+0800"},
                         {"size", "9"},
                         {"mediatype", "pic"},
                         {"uploadmediarequest", "{\"req\":1}"},
                         {"webwx_data_ticket", c.ticket},
                         {"pass_ticket", "PT"},
                         {"filename", std::string("\x89PNG\0data", 9)}}));
    // Stops the test here if the count is off, since parts 1 and 9 are indexed next.
    ASSERT_EQ(parts.size(), 10u);
    EXPECT_NE(parts[1].head.find("filename=\"pic.png\""), std::string::npos);
    EXPECT_NE(parts[9].head.find("Content-Type: image/png"), std::string::npos);
  }
}

TEST_F(WebRequestTest, OutputsAreCutAtTheCallersCapacity) {
  LoopbackServer server([](Conn& c) {
    c.read_until("\r\n\r\n");
    c.write(http_answer(200, std::string(100, 'a')));
  });
  // The first capacity is the body's and the second the header's, though the strings come in the
  // other order. Both count a terminator: 11 leaves 10 letters and 9 leaves the 8 of HTTP/1.1. A
  // cut at the capacity is still a success.
  ASSERT_EQ(curl_get(server.url("http", "/"), header, body, 11, 9), 1);
  EXPECT_EQ(body, std::string(10, 'a'));
  EXPECT_EQ(header, "HTTP/1.1");
}

// Answers are taken whole up to the raw-answer bound, packed or not; past it
// the call fails and says so, never handing out a cut or empty answer as if
// it were the answer.
TEST_F(WebRequestTest, LargeAnswersUpToTheBoundPastItAFailure) {
  // Barely compressible, so the packed form is about as large (over 1,460,000
  // bytes); and a text that packs small but inflates large.
  std::string noisy(2000000, '\0');
  std::uint32_t x = 12345;
  // The top byte of the generator's state is used because the low bits of such a generator repeat
  // after short periods, which would let the data pack well.
  for (char& c : noisy) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  std::string text;
  for (int i = 0; text.size() < 3000000; ++i) text += "{\"MsgId\":\"" + std::to_string(i) + "\"},";
  // Guards the test's own premise: should the packed form be small, the first case would no longer
  // try a large transfer.
  ASSERT_GT(standin::gzip_compress(noisy).size(), 1460000u);
  std::mutex mu;
  std::string answer;
  LoopbackServer server([&](Conn& c) {
    c.read_request();
    std::string copy;
    {
      std::lock_guard g(mu);
      // Copied under the lock and sent after it is released, so a long write does not hold up the
      // thread that sets the next answer.
      copy = answer;
    }
    c.write(http_answer(200, copy));
  });
  // The bound is on the inflated size: the same packed text passes with a bound of text.size() and
  // fails with one byte less. For a plain answer it is the size as sent.
  struct Case {
    const char* name;
    std::string answer;
    std::size_t bound;
    const std::string* expected;  // null: the call fails
  } cases[] = {
      {"packed large", standin::gzip_compress(noisy), 64u * 1024 * 1024, &noisy},
      {"inflated exactly to the bound", standin::gzip_compress(text), text.size(), &text},
      {"inflated past the bound", standin::gzip_compress(text), text.size() - 1, nullptr},
      {"plain past the bound", noisy, noisy.size() - 1, nullptr},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard g(mu);
      answer = c.answer;
    }
    net_state().max_web_answer = c.bound;
    // The old content must be gone after a failure as well, so a caller cannot take it for the new
    // answer.
    body = "stale";
    EXPECT_EQ(curl_post(server.url("http", "/webwxsync?skey=secret"), "{}", header, body),
              c.expected ? 1 : 0)
        << c.name;
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of data.
    EXPECT_TRUE(body == (c.expected ? *c.expected : "")) << c.name << ": " << body.size();
  }
  const std::string log = read_file(app().log_file_name);
  // The log names the address without its query, which is where the key stands. The size is that
  // of the third case, one byte below the text.
  EXPECT_NE(log.find("web answer of " + server.url("http", "/webwxsync") + " is larger than " +
                     std::to_string(text.size() - 1) + " bytes: refused"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

// An answer whose body breaks off before the length it announced is no answer:
// a cut picture or a cut packed text would pass for a whole, shorter one.
TEST_F(WebRequestTest, AnAnswerCutShortIsAFailure) {
  const std::string text(30000, 'q');
  const std::string packed = standin::gzip_compress(text);
  std::mutex mu;
  std::string answer;
  LoopbackServer server([&](Conn& c) {
    c.read_until("\r\n\r\n");
    std::lock_guard g(mu);
    c.write(answer);
  });  // the connection closes after the write
  // Drops n bytes after the answer was built, so Content-Length still states the full size: the
  // plain case announces 10 bytes and sends 5.
  auto cut_end = [](std::string s, std::size_t n) { return s.substr(0, s.size() - n); };
  // The last answer states no length, so the close is its proper end and the body counts as whole.
  // The same close fails the first two, whose announced length was not reached.
  struct Case {
    const char* name;
    std::string answer;
    bool whole;
  } cases[] = {
      {"plain", cut_end(http_answer(200, "0123456789"), 5), false},
      {"packed", cut_end(http_answer(200, packed), packed.size() / 2), false},
      {"ended by the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n0123456789", true},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard g(mu);
      answer = c.answer;
    }
    body = "stale";
    EXPECT_EQ(curl_get(server.url("http", "/webwxgetmsgimg?skey=secret"), header, body),
              c.whole ? 1 : 0)
        << c.name;
    // Neither the five bytes that came nor the old text may be handed out; the output is empty on
    // failure.
    EXPECT_TRUE(body == (c.whole ? "0123456789" : "")) << c.name << ": " << body.size();
  }
  const std::string log = read_file(app().log_file_name);
  EXPECT_NE(log.find("web answer of " + server.url("http", "/webwxgetmsgimg") + " broke off"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

// Without a host nothing is asked of anyone (libcurl would look up "cgi-bin").
TEST_F(WebRequestTest, AUrlWithoutAHostIsNotSent) {
  for (const char* url : {"https:///cgi-bin/mmwebwx-bin/webwxsendmsg?pass_ticket=secret",
                          "https://?x=1", "https://"}) {
    EXPECT_EQ(curl_post(url, "{}", header, body), 0) << url;
    EXPECT_EQ(curl_get(url, header, body), 0) << url;
  }
  const std::string log = read_file(app().log_file_name);
  EXPECT_NE(log.find("web request to https:///cgi-bin/mmwebwx-bin/webwxsendmsg has no host"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

TEST_F(WebRequestTest, ConcurrentTransfersShareOneValidJar) {
  std::atomic<int> n{0};
  LoopbackServer server([&](Conn& c) {
    c.read_until("\r\n\r\n");
    int i = n++;
    // The number is reduced to 8 names, c0 to c7, so the threads keep replacing one another's
    // cookies in the jar.
    c.write(http_answer(200, "ok",
                        "Set-Cookie: c" + std::to_string(i % 8) + "=" + std::to_string(i) +
                            "; Expires=" + future_expiry() + "\r\n"));
  });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 8; ++i) {
        // Outputs local to the thread; the fixture's strings would be written by four threads at
        // once.
        std::string h, b;
        curl_get(server.url("http", "/"), h, b);
        ok += b == "ok";
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads with eight calls make 32 answers, and none may be lost to a quarrel over the jar.
  EXPECT_EQ(ok, 32);
  std::istringstream jar(read_file(app().cookie_file_name));
  int cookies = 0;
  for (std::string line; std::getline(jar, line);) {
    if (line.empty() || line[0] == '#') continue;
    ++cookies;
    // A cookie row has seven columns and so six tabs. Rows torn or merged by two writers at once
    // would have another count.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 6) << line;
  }
  EXPECT_GT(cookies, 0);
  EXPECT_EQ(mode_of(app().cookie_file_name), 0600);
}

// A server that answers every request of a connection until the client
// closes it, recording each request head.
struct KeepAliveServer {
  using Answer = std::function<std::string(const std::string& head)>;
  // One session serves a whole connection: it reads heads until read_until returns nothing, which
  // means the client has closed. The head is recorded before the answer goes out, so a test sees
  // it as soon as its call returns.
  KeepAliveServer(const test::TestPki& pki, Answer answer)
      : server(
            [this, answer](Conn& c) {
              for (std::string head; !(head = c.read_until("\r\n\r\n")).empty();) {
                {
                  std::lock_guard g(mu);
                  heads.push_back(head);
                }
                seen.notify_all();
                // The answer is made outside the lock. It may block, as the held polls below do,
                // and other connections must still be able to record their heads meanwhile.
                if (!c.write(answer(head))) return;
              }
            },
            &pki) {}
  // A request that has not come gives an empty string, so a check on it fails with a message and
  // does not read past the end.
  std::string head(std::size_t i) {
    std::lock_guard g(mu);
    return i < heads.size() ? heads[i] : std::string();
  }
  std::mutex mu;
  std::condition_variable seen;
  std::vector<std::string> heads;
  // Declared last, so it is built after the mutex, the condition and the list that its sessions
  // use, and destroyed before them.
  LoopbackServer server;
};

// Answers "ok"; the answer to /first sets the cookie a=1.
std::string cookie_on_first(const std::string& head) {
  const bool first = head.find("GET /first ") == 0;
  return http_answer(200, "ok",
                     first ? "Set-Cookie: a=1; Expires=" + future_expiry() + "; Path=/\r\n" : "");
}

TEST_F(WebRequestTest, CallsShareAKeptConnectionButCookiesGoOnlyThroughTheJar) {
  KeepAliveServer s(pki, cookie_on_first);
  ASSERT_EQ(curl_get(s.server.url("https", "/first"), header, body), 1);
  ASSERT_EQ(curl_get(s.server.url("https", "/second"), header, body), 1);
  EXPECT_NE(s.head(1).find("\r\nCookie: a=1\r\n"), std::string::npos) << s.head(1);

  // The jar changed between calls: the next request sends what it says now,
  // and an answer that sets nothing leaves it as it is.
  std::string jar = read_file(app().cookie_file_name);
  // Both texts are 4 characters long, so the cookie is swapped in place and the rest of its row
  // stays valid.
  std::size_t at = jar.find("\ta\t1");
  ASSERT_NE(at, std::string::npos) << jar;
  jar.replace(at, 4, "\tb\t2");
  write_file(app().cookie_file_name, jar);
  ASSERT_EQ(curl_post(s.server.url("https", "/third"), "{}", header, body), 1);
  EXPECT_EQ(body, "ok");
  EXPECT_NE(s.head(2).find("\r\nCookie: b=2\r\n"), std::string::npos) << s.head(2);
  EXPECT_EQ(s.head(2).find("a=1"), std::string::npos) << s.head(2);
  // Byte for byte the same: the call must not write its older cookies over what another program
  // put there.
  EXPECT_EQ(read_file(app().cookie_file_name), jar);
  // Two GETs and a POST over one TLS connection, although the cookies were replaced in between.
  EXPECT_EQ(s.server.connections(), 1);
}

TEST_F(WebRequestTest, AJarKeptInMemoryIsReadAgainOnceTheFileChanges) {
  net_state().jar_settle_ms = 0;  // the copy is trusted as soon as it is read
  KeepAliveServer s(pki, cookie_on_first);
  ASSERT_EQ(curl_get(s.server.url("https", "/first"), header, body), 1);
  // This call reads the jar into memory, and with no settling time the copy counts at once. The
  // two writes below must make it stale.
  ASSERT_EQ(curl_get(s.server.url("https", "/second"), header, body), 1);
  EXPECT_NE(s.head(1).find("\r\nCookie: a=1\r\n"), std::string::npos) << s.head(1);

  // Another writer appends a cookie, then drops the first one.
  std::string jar = read_file(app().cookie_file_name);
  // A complete row of seven columns with a far expiry, since a session cookie would be dropped on
  // loading.
  const std::string line = "127.0.0.1\tFALSE\t/\tFALSE\t1999999999\tc\t3\n";
  write_file(app().cookie_file_name, jar + line);
  ASSERT_EQ(curl_get(s.server.url("https", "/third"), header, body), 1);
  // The two cookies are looked for separately because their order in the line is not what is
  // tested.
  EXPECT_NE(s.head(2).find("a=1"), std::string::npos) << s.head(2);
  EXPECT_NE(s.head(2).find("c=3"), std::string::npos) << s.head(2);

  write_file(app().cookie_file_name, line);
  ASSERT_EQ(curl_get(s.server.url("https", "/fourth"), header, body), 1);
  // The full line shows that a=1 is gone: the copy was replaced by the file's content and not
  // merged with it.
  EXPECT_NE(s.head(3).find("\r\nCookie: c=3\r\n"), std::string::npos) << s.head(3);
}

TEST_F(WebRequestTest, AHeldRequestKeepsItsConnectionWhileOtherThreadsGoOn) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  KeepAliveServer s(pki, [&](const std::string& head) {
    if (head.find("GET /poll ") != 0) return http_answer(200, "ok");
    std::unique_lock g(mu);
    // Holds the answer to /poll until the test releases it, and with it the client thread and its
    // connection.
    cv.wait(g, [&] { return released; });
    return http_answer(200, "polled");
  });
  // Leaves one kept connection behind, which the poll then takes.
  ASSERT_EQ(curl_get(s.server.url("https", "/warm"), header, body), 1);
  std::string polled;
  std::thread poll([&] {
    std::string h;
    curl_get(s.server.url("https", "/poll"), h, polled);
  });
  {
    std::unique_lock g(s.mu);
    // Waits for the second head, the poll's, so the calls below surely run while it is held.
    // Without this they could finish before the poll starts.
    s.seen.wait(g, [&] { return s.heads.size() == 2; });
  }
  for (int i = 0; i < 3; ++i) {
    // Had these calls been queued on the poll's connection, they would wait for a release that
    // comes only after them.
    ASSERT_EQ(curl_get(s.server.url("https", "/other"), header, body), 1);
    EXPECT_EQ(body, "ok");
  }
  {
    std::lock_guard g(mu);
    // Set under the mutex the session waits with, so the change cannot slip in between its check
    // and its sleep.
    released = true;
  }
  cv.notify_all();
  poll.join();
  EXPECT_EQ(polled, "polled");
  // The poll kept the first connection; the others shared one more.
  EXPECT_EQ(s.server.connections(), 2);
}

TEST_F(WebRequestTest, AKeptHandleSendsItsCookiesUntilAnotherHandleChangesTheJar) {
  net_state().jar_settle_ms = 0;  // the copy is trusted as soon as it is read
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  KeepAliveServer s(pki, [&](const std::string& head) {
    auto sets = [](const std::string& cookie) {
      return "Set-Cookie: " + cookie + "; Expires=" + future_expiry() + "; Path=/\r\n";
    };
    // The heads arrive in a fixed order: /first 0, /second 1, /poll 2, /setb 3 and /third 4. The
    // indexes below rest on it.
    if (head.find("GET /first ") == 0) return http_answer(200, "ok", sets("a=1"));
    if (head.find("GET /setb ") == 0) return http_answer(200, "ok", sets("b=2"));
    if (head.find("GET /poll ") == 0) {
      std::unique_lock g(mu);
      cv.wait(g, [&] { return released; });
    }
    return http_answer(200, "ok");
  });
  ASSERT_EQ(curl_get(s.server.url("https", "/first"), header, body), 1);
  ASSERT_EQ(curl_get(s.server.url("https", "/second"), header, body), 1);
  // The jar is as the handle last saw it: the held poll sends what it holds.
  std::thread poll([&] {
    std::string h, b;
    curl_get(s.server.url("https", "/poll"), h, b);
  });
  {
    std::unique_lock g(s.mu);
    s.seen.wait(g, [&] { return s.heads.size() == 3; });
  }
  EXPECT_NE(s.head(2).find("\r\nCookie: a=1\r\n"), std::string::npos) << s.head(2);
  // Meanwhile another handle takes a new cookie into the jar; the poll's
  // handle, back after it, has to load the jar again.
  ASSERT_EQ(curl_get(s.server.url("https", "/setb"), header, body), 1);
  {
    std::lock_guard g(mu);
    released = true;
  }
  cv.notify_all();
  // Joined before the next call, so the poll's handle is back and free to be used for /third.
  poll.join();
  ASSERT_EQ(curl_get(s.server.url("https", "/third"), header, body), 1);
  const std::string third = s.head(4);
  // Both cookies are needed: b=2 shows that the new jar was loaded, a=1 that the poll's return did
  // not damage it.
  EXPECT_NE(third.find("a=1"), std::string::npos) << third;
  EXPECT_NE(third.find("b=2"), std::string::npos) << third;
}

// A kept handle whose cookies match the jar skips reading them back unless
// the answer sets one; the header name is matched in any case.
TEST_F(WebRequestTest, ACookieSetOnAKeptHandleReachesTheJarInAnyCase) {
  net_state().jar_settle_ms = 0;
  KeepAliveServer s(pki, [&](const std::string& head) {
    const std::string expires = "; Expires=" + future_expiry() + "; Path=/\r\n";
    if (head.find("GET /first ") == 0) return http_answer(200, "ok", "Set-Cookie: a=1" + expires);
    if (head.find("GET /lower ") == 0) return http_answer(200, "ok", "set-cookie: b=2" + expires);
    // Another header comes first, so the match has to work on a later line too, and in capitals.
    if (head.find("GET /upper ") == 0)
      return http_answer(200, "ok", "X-Other: 1\r\nSET-COOKIE: c=3" + expires);
    // Header lines ended by a line feed alone, which the library takes too.
    if (head.find("GET /bare ") == 0)
      return "HTTP/1.1 200 OK\nContent-Length: 2\nSet-Cookie: d=4; Expires=" + future_expiry() +
             "; Path=/\n\nok";
    return http_answer(200, "ok");
  });
  // The /plain answers set nothing and let the handle settle into agreement with the jar, so the
  // cookie after them must be noticed from the answer itself. The paths also fix the indexes:
  // /last is request 6.
  for (const char* path : {"/first", "/plain", "/lower", "/plain", "/upper", "/bare", "/last"})
    ASSERT_EQ(curl_get(s.server.url("https", path), header, body), 1) << path;
  const std::string jar = read_file(app().cookie_file_name);
  for (const char* cookie : {"\ta\t1", "\tb\t2", "\tc\t3", "\td\t4"})
    EXPECT_NE(jar.find(cookie), std::string::npos) << cookie << "\n" << jar;
  // The cookies must be both in the file and in what the next request sends.
  const std::string last = s.head(6);
  for (const char* cookie : {"a=1", "b=2", "c=3", "d=4"})
    EXPECT_NE(last.find(cookie), std::string::npos) << last;
}

// Each answer's cookies are merged into the one jar: a slow request that set
// its cookie after a fast one does not take the fast one's away (the long
// poll overlaps every other request).
TEST_F(WebRequestTest, CookiesOfOverlappingRequestsAllSurvive) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  KeepAliveServer s(pki, [&](const std::string& head) {
    const std::string expires = "; Expires=" + future_expiry() + "; Path=/\r\n";
    if (head.find("GET /slow ") == 0) {
      std::unique_lock g(mu);
      cv.wait(g, [&] { return released; });
      return http_answer(200, "ok", "Set-Cookie: slow=1" + expires);
    }
    if (head.find("GET /fast ") == 0) return http_answer(200, "ok", "Set-Cookie: fast=2" + expires);
    return http_answer(200, "ok");
  });
  std::thread slow([&] {
    std::string h, b;
    curl_get(s.server.url("https", "/slow"), h, b);
  });
  {
    std::unique_lock g(s.mu);
    s.seen.wait(g, [&] { return s.heads.size() == 1; });
  }
  ASSERT_EQ(curl_get(s.server.url("https", "/fast"), header, body), 1);
  {
    std::lock_guard g(mu);
    released = true;
  }
  cv.notify_all();
  slow.join();
  const std::string jar = read_file(app().cookie_file_name);
  EXPECT_NE(jar.find("\tslow\t1\n"), std::string::npos) << jar;
  EXPECT_NE(jar.find("\tfast\t2\n"), std::string::npos) << jar;
  EXPECT_EQ(mode_of(app().cookie_file_name), 0600);
  ASSERT_EQ(curl_get(s.server.url("https", "/after"), header, body), 1);
  const std::string after = s.head(2);
  EXPECT_NE(after.find("slow=1"), std::string::npos) << after;
  EXPECT_NE(after.find("fast=2"), std::string::npos) << after;
}

// The jar is written whole or not at all: on a full disk the file keeps its
// last content, the new cookies are still sent, and they reach the file with
// the next write that succeeds. The user hears of it once.
TEST_F(WebRequestTest, AJarThatCannotBeWrittenKeepsItsFileAndItsNewCookies) {
  std::vector<std::u16string> notices;
  app().set_notice_sink([&](const std::u16string& t) { notices.push_back(t); });
  KeepAliveServer s(pki, [&](const std::string& head) {
    const std::string path = head.substr(4, head.find(' ', 4) - 4);
    if (path == "/plain") return http_answer(200, "ok");
    // Each other path sets a cookie of its name with a long value.
    return http_answer(200, "ok",
                       "Set-Cookie: " + path.substr(1) + "=" + std::string(500, 'v') +
                           "; Expires=" + future_expiry() + "; Path=/\r\n");
  });
  for (const char* path : {"/a", "/b", "/c"})
    ASSERT_EQ(curl_get(s.server.url("https", path), header, body), 1);
  const std::string before = read_file(app().cookie_file_name);
  ASSERT_GT(before.size(), 1500u);
  {
    test::FileSizeLimit full(1024);
    for (const char* path : {"/d", "/e"})
      ASSERT_EQ(curl_get(s.server.url("https", path), header, body), 1);
    EXPECT_EQ(read_file(app().cookie_file_name), before);
    ASSERT_EQ(curl_get(s.server.url("https", "/plain"), header, body), 1);
    const std::string sent = s.head(5);
    for (const char* cookie : {"a=", "d=", "e="})
      EXPECT_NE(sent.find(cookie), std::string::npos) << cookie;
  }
  EXPECT_EQ(notices, std::vector<std::u16string>{std::u16string(kCookiesNotStored)});
  EXPECT_NE(read_file(app().log_file_name).find("the WeChat cookies could not be stored in"),
            std::string::npos);
  ASSERT_EQ(curl_get(s.server.url("https", "/f"), header, body), 1);
  const std::string jar = read_file(app().cookie_file_name);
  for (const char* name : {"\ta\t", "\td\t", "\te\t", "\tf\t"})
    EXPECT_NE(jar.find(name), std::string::npos) << name;
  EXPECT_EQ(mode_of(app().cookie_file_name), 0600);
  app().set_notice_sink(nullptr);
}

// A server that takes a request on a kept connection and closes it without
// answering may have acted on it: a message sent again would reach the
// customer twice. Only requests that cannot have been taken are retried.
TEST_F(WebRequestTest, APostIsNeverSentAgainAfterTheConnectionDiesUnderIt) {
  std::mutex mu;
  std::vector<std::string> heads;
  LoopbackServer server(
      [&](Conn& c) {
        // Answers the first request of a connection, takes the next one and
        // closes without a word.
        for (int n = 0;; ++n) {
          Conn::Request r = c.read_request();
          if (r.head.empty()) return;
          {
            std::lock_guard g(mu);
            heads.push_back(r.head.substr(0, r.head.find(' ', 5)));
          }
          if (n == 1 || !c.write(http_answer(200, "{\"Ret\":0}"))) return;
        }
      },
      &pki);
  auto count = [&](const std::string& line) {
    std::lock_guard g(mu);
    return std::count(heads.begin(), heads.end(), line);
  };
  ASSERT_EQ(curl_get(server.url("https", "/warm"), header, body), 1);
  body = "stale";
  curl_post(server.url("https", "/webwxsendmsg"), "{\"Msg\":1}", header, body);
  EXPECT_EQ(body, "");
  EXPECT_EQ(count("POST /webwxsendmsg"), 1);
  // A read on a kept connection is asked again on a fresh one.
  ASSERT_EQ(curl_get(server.url("https", "/warm"), header, body), 1);
  ASSERT_EQ(curl_get(server.url("https", "/read"), header, body), 1);
  EXPECT_EQ(count("GET /read"), 2);
  EXPECT_EQ(body, "{\"Ret\":0}");
}

TEST_F(WebRequestTest, InflateOnlyGzipAndOnlyWhatFits) {
  std::string out;
  const std::string text(20000, 'q');
  const std::string packed = standin::gzip_compress(text);
  // The third argument is the capacity of the output with its terminator, the fourth the limit for
  // the whole inflated text.
  EXPECT_EQ(inflate_if_gzip(packed, out, 100000, text.size()), Unpacked::kInflated);
  EXPECT_EQ(out, text);
  // Cut at the capacity, terminator kept; the bound is on the whole.
  EXPECT_EQ(inflate_if_gzip(packed, out, 101, text.size()), Unpacked::kInflated);
  EXPECT_EQ(out, std::string(100, 'q'));
  // The capacity alone would allow a cut result, but the whole is 20000 bytes against a limit of
  // 19999, so nothing is handed out.
  EXPECT_EQ(inflate_if_gzip(packed, out, 101, text.size() - 1), Unpacked::kTooLarge);
  EXPECT_EQ(out, "");

  std::string not_deflate = packed;
  // The third byte of a gzip header names the method, and 8 is deflate. With 9 the data is not
  // taken for gzip and passes through unchanged.
  not_deflate[2] = 0x09;
  EXPECT_EQ(inflate_if_gzip(not_deflate, out, 100000, 100000), Unpacked::kPlain);
  EXPECT_EQ(out, not_deflate);

  // Keeps the fixed 10-byte gzip header and follows it with ones, whose block type of binary 11 is
  // invalid in deflate. It looks like gzip but cannot be inflated, so the output is empty.
  std::string corrupt = packed.substr(0, 10) + std::string(40, '\xFF');
  EXPECT_EQ(inflate_if_gzip(corrupt, out, 100000, 100000), Unpacked::kCorrupt);
  EXPECT_EQ(out, "");

  EXPECT_EQ(inflate_if_gzip("", out, 10, 10), Unpacked::kPlain);
  EXPECT_EQ(out, "");
  // Plain input is cut at the capacity, 6 leaving 5 letters. The limit of 1 does not touch it
  // here, since it is checked only against inflated data.
  EXPECT_EQ(inflate_if_gzip("plain text", out, 6, 1), Unpacked::kPlain);
  EXPECT_EQ(out, "plain");
}

TEST_F(WebRequestTest, UploadTypeByPathInTableOrder) {
  // The type is found by looking for the extension anywhere in the path, in the table's order. So
  // /t/a.png.mp3 is a png, and so is /png/x.mp3 because of its folder. What matches nothing
  // becomes application/octet-stream and is sent as a document, as mp3 is.
  struct Case {
    const char* path;
    const char* mime;
    const char* media;
  } cases[] = {
      {"a.jpg", "image/jpeg", "pic"},     {"/t/a.png.mp3", "image/png", "pic"},
      {"/png/x.mp3", "image/png", "pic"}, {"b.bmp", "image/bmp", "pic"},
      {"v.mp3", "audio/mp3", "doc"},      {"doc.pdf", "application/octet-stream", "doc"},
  };
  for (const Case& c : cases) {
    UploadType k = mime_of_path(c.path);
    // Fails the build if the two headers' types should ever become one; both are visible here
    // because both headers are included.
    static_assert(!std::is_same_v<UploadType, MediaKind>);
    EXPECT_STREQ(k.mime, c.mime) << c.path;
    EXPECT_STREQ(k.media_type, c.media) << c.path;
  }
}

}  // namespace
}  // namespace mirvo
