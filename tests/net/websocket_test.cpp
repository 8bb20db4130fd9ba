#include "net/websocket.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "core/text_util.h"
#include "net/https_request.h"
#include "net/net_state.h"
#include "net/web_request.h"
#include "tests/net/loopback.h"
#include "tests/support/test_env.h"

namespace mirvo {
namespace {

using test::Conn;
using test::LoopbackServer;

// Builds one frame as a server would send it, with the shortest length form that fits. A payload
// of 300 gives the length byte 126 and then 01 2C; one of 80000 gives 127 and then eight bytes,
// high byte first, ending in 01 38 80. With masked set, the top bit of the length byte is on and
// the key goes between the length and the data.
std::string server_frame(unsigned char b0, std::string_view payload, bool masked = false) {
  std::string f(1, static_cast<char>(b0));
  unsigned char m = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    f += static_cast<char>(m | payload.size());
  } else if (payload.size() < 65536) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
  } else {
    f += static_cast<char>(m | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      f += static_cast<char>((payload.size() >> shift) & 0xFF);
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) f.append(key, 4);
  // The key repeats over the payload, so byte 4 is combined with key[0] again.
  for (std::size_t i = 0; i < payload.size(); ++i)
    f += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return f;
}

class WebSocketTest : public test::TestEnv {
 protected:
  // Runs the client until websocket_run returns and gives back its result. Header and body data
  // are stored before the optional handler sees them, so a payload on which the handler ends the
  // run is still in payloads. Without a handler the callback returns 0, which lets the run go on.
  // The vector is not cleared here, so a test that calls run() repeatedly must clear it or expect
  // the sum.
  int run(WebSocketClient& client, std::function<int(int, std::string)> on = {}) {
    return websocket_run(
        &client,
        [&](void*, int kind, const char* bytes, std::size_t n) {
          // Bytes may be null for events without data; building a string from a null pointer would
          // be undefined.
          std::string data = bytes ? std::string(bytes, n) : std::string();
          if (kind == kTransferHeader) header = data;
          if (kind == kTransferBody) payloads.push_back(data);
          return on ? on(kind, data) : 0;
        },
        nullptr);
  }
  std::string header;
  std::vector<std::string> payloads;
};

TEST_F(WebSocketTest, AcceptValueFollowsTheProtocolExample) {
  // The key and the answer are the sample pair of RFC 6455.
  EXPECT_EQ(websocket_accept_for("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST_F(WebSocketTest, HandshakeThenFramesReachTheHandler) {
  std::string request, pong;
  LoopbackServer server([&](Conn& c) {
    request = c.read_until("\r\n\r\n");
    c.write(test::websocket_accept_answer(request));
    c.write(server_frame(0x81, "hello"));
    c.write(server_frame(0x81, std::string(300, 'a')));
    c.write(server_frame(0x81, "hi", true));
    c.write(server_frame(0x89, ""));
    // An answer to an empty ping is six bytes: two of header and four of mask key, with no data.
    pong = c.read_exact(6);
    // The texts are given as raw UTF-8 bytes. In the degree text the last C is a literal of its
    // own, because a hex escape takes as many hex digits as follow it and would swallow the
    // letter.
    c.write(server_frame(0x81, "\xE4\xB8\xAD\xE6\x96\x87"));  // UTF-8 of two Chinese characters
    // Local forms as long as the UTF-8 ones (é, °) or longer (©, 👍).
    c.write(server_frame(0x81,
                         "Caf\xC3\xA9 30\xC2\xB0"
                         "C"));
    c.write(server_frame(0x81, "OK \xC2\xA9 \xF0\x9F\x91\x8D"));
    c.write(server_frame(0x88, ""));
  });
  WebSocketClient client;
  client.url = server.url("ws", "/chat?x=1");
  client.extra_headers = "Authorization: abc\r\n";
  EXPECT_EQ(run(client), kNetOk);  // the close frame ends the run: nothing is read after it

  std::smatch m;
  // The whole request has to match, so the order of the headers counts too, with the extra ones
  // last. The key is 24 base64 characters, the form 16 bytes take: 22 characters and two padding
  // signs.
  ASSERT_TRUE(std::regex_match(
      request, m,
      std::regex("GET /chat\\?x=1 HTTP/1\\.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Host: 127\\.0\\.0\\.1\r\nSec-WebSocket-Key: ([A-Za-z0-9+/]{22}==)\r\n"
                 "Sec-WebSocket-Version: 13\r\nUser-Agent: Mirvo-Agent1.0\r\n"
                 "Authorization: abc\r\n\r\n")))
      << request;
  EXPECT_EQ(client.status, 101);
  EXPECT_EQ(header.rfind("HTTP/1.1 101", 0), 0u);
  ASSERT_EQ(pong.size(), 6u);
  // 8A is a final pong frame, and 80 is the mask bit with a length of zero.
  EXPECT_EQ(pong.substr(0, 2), "\x8A\x80");
  // The ping leaves no entry between "hi" and the Chinese text, while the close frame is reported
  // as an empty payload at the end. Text is compared in the local encoding that A() produces, not
  // in UTF-8.
  EXPECT_EQ(payloads, (std::vector<std::string>{"hello", std::string(300, 'a'), "hi", A(u"中文"),
                                                A(u"Café 30°C"), A(u"OK © \U0001F44D"), ""}));
  EXPECT_FALSE(client.connected());
  // Eight frames were sent, but seven waits of 100 ms are expected, as many as there are payloads.
  EXPECT_EQ(fake_clock->sleeps(), std::vector<std::int64_t>(7, 100));
}

TEST_F(WebSocketTest, RejectedHandshakesCloseTheSocket) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> answer;
    int result;
  } cases[] = {
      {"status 200", [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\n\r\n"); },
       kNetBadBody},
      {"wrong accept",
       [](const std::string&) {
         return std::string("HTTP/1.1 101 S\r\nSec-WebSocket-Accept: AAAA\r\n\r\n");
       },
       kNetHandshakeRejected},
      {"no accept", [](const std::string&) { return std::string("HTTP/1.1 101 S\r\n\r\n"); },
       kNetHandshakeRejected},
  };
  for (const Case& c : cases) {
    // Set by the server's session, so it lives outside the inner block and is read after the
    // server is gone.
    bool closed = false;
    {
      LoopbackServer server([&](Conn& conn) {
        conn.write(c.answer(conn.read_until("\r\n\r\n")));
        closed = conn.at_end();
      });
      WebSocketClient client;
      client.url = server.url("ws", "/");
      EXPECT_EQ(run(client), c.result) << c.name;
    }  // the session has ended here
    EXPECT_TRUE(closed) << c.name;
    EXPECT_TRUE(payloads.empty()) << c.name;
  }
  // A client without a URL is refused for its parameters.
  WebSocketClient none;
  EXPECT_EQ(run(none), kNetBadParams);
}

TEST_F(WebSocketTest, LargeFramesArriveWholeOrAreSkipped) {
  // The limit is inclusive: a payload of exactly 70000 bytes is delivered and one of 80000 is not.
  // The skipped frame's data must still be consumed, or the "ok" after it would be looked for in
  // the middle of the c bytes.
  net_state().max_frame_payload = 70000;
  std::string big(70000, 'b'), bigger(80000, 'c');
  big[0] = 'B';
  big.back() = 'E';
  LoopbackServer server([&](Conn& c) {
    c.write(test::websocket_accept_answer(c.read_until("\r\n\r\n")));
    c.write(server_frame(0x81, big));
    c.write(server_frame(0x81, bigger));
    c.write(server_frame(0x81, "ok"));
    // A 64-bit length with its high half set.
    c.write(std::string("\x81\x7F\x00\x00\x00\x01\x00\x00\x00\x05hello", 15));
    c.at_end();
  });
  WebSocketClient client;
  client.url = server.url("ws", "/");
  // The last length is 0x100000005, whose low 32 bits are 5. A reader that kept just those bits
  // would deliver "hello"; the run has to end with an error instead, and "hello" must not show up
  // in payloads.
  EXPECT_EQ(run(client), kNetBadBody);
  EXPECT_EQ(payloads, (std::vector<std::string>{big, "ok"}));
}

TEST_F(WebSocketTest, StopRequestEndsTheRunBeforeTheNextFrame) {
  LoopbackServer server([&](Conn& c) {
    c.write(test::websocket_accept_answer(c.read_until("\r\n\r\n")));
    // Both frames go out in one write, so the second can already be waiting when the handler asks
    // for the stop.
    c.write(server_frame(0x81, "one") + server_frame(0x81, "two"));
    c.at_end();
  });
  WebSocketClient client;
  client.url = server.url("ws", "/");
  link_stop_requested() = true;  // a stale request is cleared when a run starts
  // The handler returns 0 throughout, so it is the flag that ends the run, and the result is 0
  // rather than kNetCallbackAbort.
  EXPECT_EQ(run(client,
                [](int kind, const std::string&) {
                  if (kind == kTransferBody) link_stop_requested() = true;
                  return 0;
                }),
            0);
  EXPECT_EQ(payloads, std::vector<std::string>{"one"});
  EXPECT_FALSE(client.connected());
}

// A sender that finds no connection while one is being set up asks for a
// stop; that request must not end the connection that then comes up.
TEST_F(WebSocketTest, ASendDuringTheConnectDoesNotEndTheNewConnection) {
  LoopbackServer server([&](Conn& c) {
    c.write(test::websocket_accept_answer(c.read_until("\r\n\r\n")));
    c.write(server_frame(0x81, "one") + server_frame(0x81, "two"));
    c.at_end();
  });
  for (int attempt = 0; attempt < 20; ++attempt) {
    WebSocketClient client;
    client.url = server.url("ws", "/");
    std::atomic<bool> done{false};
    // Sends all through the connect, as the dispatcher may.
    std::thread sender([&] {
      while (!done && websocket_stop_unless_connected(&client)) {
      }
    });
    payloads.clear();
    const int rc = run(client, [](int kind, const std::string& data) {
      return kind == kTransferBody && data == "two" ? 1 : 0;
    });
    done = true;
    sender.join();
    EXPECT_EQ(rc, kNetCallbackAbort) << attempt;
    ASSERT_EQ(payloads, (std::vector<std::string>{"one", "two"})) << attempt;
  }
}

TEST_F(WebSocketTest, IdleTicksReachTheHandler) {
  net_state().ws_idle_ms = 5;
  LoopbackServer server([&](Conn& c) {
    c.write(test::websocket_accept_answer(c.read_until("\r\n\r\n")));
    c.at_end();
  });
  WebSocketClient client;
  client.url = server.url("ws", "/");
  int ticks = 0;
  // Ticks are counted for idle events alone, since the comparison of kind comes first. The third
  // makes the handler return true, that is 1, and a result other than 0 aborts the run.
  EXPECT_EQ(run(client, [&](int kind,
                            const std::string&) { return kind == kTransferIdle && ++ticks == 3; }),
            kNetCallbackAbort);
  EXPECT_EQ(ticks, 3);
}

// With nothing to read the reader sleeps: an idle call comes only after the
// idle time the handler asked for, or when a sender wakes it.
TEST_F(WebSocketTest, TheReaderSleepsUntilAFrameAWakeOrTheIdleTimeItAskedFor) {
  LoopbackServer server([&](Conn& c) {
    c.write(test::websocket_accept_answer(c.read_until("\r\n\r\n")));
    c.at_end();
  });
  WebSocketClient client;
  client.url = server.url("ws", "/");
  std::atomic<int> idle{0};
  std::atomic<bool> finish{false};
  std::thread reader([&] {
    pthread_setname_np(pthread_self(), "ws-reader");
    run(client, [&](int kind, const std::string&) {
      if (kind != kTransferIdle) return 0;
      ++idle;
      client.idle_ms = -1;  // none asked for from here on
      return finish ? 1 : 0;
    });
  });
  // The run's first idle period.
  ASSERT_TRUE(test::eventually([&] { return idle == 1; }));
  ASSERT_TRUE(test::eventually([] { return test::look_at_thread("ws-reader").sleeping; }));
  const long long before = test::look_at_thread("ws-reader").wakeups;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(test::look_at_thread("ws-reader").wakeups, before);
  EXPECT_EQ(idle, 1);
  websocket_wake(client);
  EXPECT_TRUE(test::eventually([&] { return idle == 2; }));
  finish = true;
  websocket_wake(client);
  reader.join();
  EXPECT_EQ(idle, 3);
}

// Bytes count as acknowledged once the peer's TCP took them, not once they
// were written: a peer whose small window is full holds the rest in the
// sender's queue until it reads.
TEST_F(WebSocketTest, AcknowledgedBytesAreThoseThePeersTcpTook) {
  std::atomic<bool> read_on{false};
  LoopbackServer server(
      [&](Conn& c) {
        c.write(test::websocket_accept_answer(c.read_until("\r\n\r\n")));
        test::eventually([&] { return read_on.load(); }, 30000);
        char buf[4096];
        while (c.read_some(buf, sizeof buf) > 0) {
        }
      },
      nullptr, true, 2048);
  WebSocketClient client;
  client.url = server.url("ws", "/");
  std::atomic<bool> finish{false};
  std::thread reader([&] {
    run(client, [&](int kind, const std::string&) { return kind == kTransferIdle && finish; });
  });
  ASSERT_TRUE(test::eventually([&] { return client.connected(); }));
  const std::string payload(1000, 'x');
  std::uint64_t first = 0, end = 0;
  ASSERT_EQ(websocket_send(client, kWsText, payload, &first), 0);
  for (int i = 1; i < 12; ++i) ASSERT_EQ(websocket_send(client, kWsText, payload, &end), 0);
  EXPECT_EQ(end - first, 11u * (1000 + 8));  // each with its 8-byte masked header
  // The handshake request is acknowledged (its answer came), the frames not all.
  EXPECT_GE(websocket_acked(client), first - 1008);
  EXPECT_LT(websocket_acked(client), end);
  read_on = true;
  EXPECT_TRUE(test::eventually([&] { return websocket_acked(client) == end; }));
  finish = true;
  reader.join();
  // The last look stays once the connection is closed.
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(websocket_acked(client), end);
}

// A peer that resets the connection with bytes still unacknowledged: they
// never count as taken, also after the close.
TEST_F(WebSocketTest, BytesAResetPeerNeverAcknowledgedStayUnacknowledged) {
  std::atomic<bool> reset{false};
  LoopbackServer server(
      [&](Conn& c) {
        c.write(test::websocket_accept_answer(c.read_until("\r\n\r\n")));
        test::eventually([&] { return reset.load(); }, 30000);
        const linger abort_close{1, 0};
        ::setsockopt(c.native(), SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
      },
      nullptr, true, 2048);
  WebSocketClient client;
  client.url = server.url("ws", "/");
  std::thread reader([&] { run(client, [](int, const std::string&) { return false; }); });
  ASSERT_TRUE(test::eventually([&] { return client.connected(); }));
  const std::string payload(1000, 'x');
  std::uint64_t end = 0;
  for (int i = 0; i < 12; ++i) ASSERT_EQ(websocket_send(client, kWsText, payload, &end), 0);
  ASSERT_LT(websocket_acked(client), end);
  reset = true;
  reader.join();
  EXPECT_FALSE(client.connected());
  EXPECT_LT(websocket_acked(client), end);
}

// Every client waiting on a server that holds its answer gives up once the
// process stops: the server sees the connection closed, not the client's own
// timeout (20 s for the web and sign-in requests, 10 s for a header, never
// for frames).
TEST_F(WebSocketTest, StopEndsEveryClientWaitingOnAHeldAnswer) {
  net_state().web_timeout_ms = 20000;
  net_state().request_timeout_ms = 20000;
  auto quiet = [](void*, int, const char*, std::size_t) { return 0; };
  // Set once the client waits for a frame (its first idle tick): a stop seen
  // before that ends the run before any frame is read, with 0.
  std::atomic<bool> waiting{false};
  auto ticking = [&](void*, int kind, const char*, std::size_t) {
    if (kind == kTransferIdle) waiting = true;
    return 0;
  };
  struct Case {
    const char* name;
    bool answer_handshake;
    std::function<int(const std::string& url)> request;
    int stopped;
  } cases[] = {
      {"web request", false,
       [](const std::string& url) {
         std::string header, body;
         return curl_get(url, header, body);
       },
       0},
      {"sign-in request", false,
       [](const std::string& url) {
         const std::string host = url.substr(7, url.find('/', 7) - 7);
         std::string body;
         return http_get(0, u"", std::u16string(host.begin(), host.end()), u"/held", body, 100);
       },
       0},
      {"socket http", false,
       [&](const std::string& url) {
         HttpRequest r;
         r.url = url;
         return socket_http_request(r, quiet);
       },
       kNetSocketError},
      {"websocket handshake", false,
       [&](const std::string& url) {
         WebSocketClient client;
         client.url = url;
         return websocket_run(&client, quiet, nullptr);
       },
       kNetSocketError},
      {"websocket frames", true,
       [&](const std::string& url) {
         WebSocketClient client;
         client.url = url;
         return websocket_run(&client, ticking, nullptr);
       },
       kNetSocketError},
  };
  for (const Case& c : cases) {
    app().stopping = false;
    std::atomic<bool> asked{false}, closed{false};
    {
      LoopbackServer server([&](Conn& conn) {
        std::string request = conn.read_until("\r\n\r\n");
        if (c.answer_handshake) conn.write(test::websocket_accept_answer(request));
        asked = true;
        closed = conn.at_end();
      });
      std::atomic<int> result{1};
      std::thread client([&] { result = c.request(server.url("http", "/held")); });
      EXPECT_TRUE(test::eventually([&] { return asked && (!c.answer_handshake || waiting); }))
          << c.name;
      app().stopping = true;
      const auto stopped_at = std::chrono::steady_clock::now();
      client.join();
      EXPECT_EQ(result, c.stopped) << c.name;
      // Well before any of the clients' own time-outs.
      EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(10)) << c.name;
    }
    EXPECT_TRUE(closed) << c.name;
  }
  app().stopping = false;
}

// Each send() of a SEQPACKET pair arrives as one record, so the pieces show.
TEST_F(WebSocketTest, SendWritesMaskedFramesInPiecesOf512) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  WebSocketClient client;
  client.socket = sv[0];
  // Reads n records in order. The same thread sends and then reads, so what a send writes has to
  // fit in the socket's buffer.
  auto records = [&](int n) {
    std::vector<std::string> out;
    char buf[70000];
    for (int i = 0; i < n; ++i) {
      ssize_t got = ::recv(sv[1], buf, sizeof buf, 0);
      out.emplace_back(buf, got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    return out;
  };
  // The offset is the place of the piece within the whole payload, because the key runs on across
  // pieces instead of starting again at each.
  auto unmask = [](const std::string& key, std::string data, std::size_t offset) {
    for (std::size_t i = 0; i < data.size(); ++i) data[i] ^= key[(offset + i) % 4];
    return data;
  };
  std::string text200(200, '\0'), text1000(1000, '\0');
  for (std::size_t i = 0; i < text1000.size(); ++i) text1000[i] = static_cast<char>(i * 7);
  for (std::size_t i = 0; i < text200.size(); ++i) text200[i] = static_cast<char>('a' + i % 26);

  ASSERT_EQ(websocket_send(client, kWsText, text200), 0);
  // A length of 200 needs the 16-bit form, so the header is 2 + 2 + 4 = 8 bytes, sent as a record
  // of its own. The 1000 bytes below give three records: header, 512 and 488.
  auto r = records(2);
  ASSERT_EQ(r[0].size(), 8u);
  EXPECT_EQ(r[0].substr(0, 4), std::string("\x81\xFE\x00\xC8", 4));
  EXPECT_EQ(unmask(r[0].substr(4), r[1], 0), text200);

  ASSERT_EQ(websocket_send(client, kWsText, text1000), 0);
  r = records(3);
  EXPECT_EQ(r[0].substr(0, 4), "\x81\xFE\x03\xE8");
  EXPECT_EQ(r[1].size(), 512u);
  EXPECT_EQ(r[2].size(), 488u);
  EXPECT_EQ(unmask(r[0].substr(4), r[1], 0) + unmask(r[0].substr(4), r[2], 512), text1000);

  std::string big(70000, 'z');
  ASSERT_EQ(websocket_send(client, kWsText, big), 0);
  // Takes just the header; 70000 is 0x11170 in the eight length bytes. The data stays queued as
  // 136 pieces of 512 and one of 368.
  r = records(1);
  EXPECT_EQ(r[0].substr(0, 10), std::string("\x81\xFF\x00\x00\x00\x00\x00\x01\x11\x70", 10));

  ASSERT_EQ(websocket_send(client, kWsPong, {}), 0);
  char buf[64];
  // the 137 pieces of the big frame, then the pong's header alone
  for (int i = 0; i < 137; ++i) ::recv(sv[1], buf, sizeof buf, MSG_TRUNC);
  EXPECT_EQ(::recv(sv[1], buf, sizeof buf, 0), 6);
  EXPECT_EQ(std::string(buf, 2), "\x8A\x80");

  ::close(sv[0]);
  ::close(sv[1]);
  client.socket = -1;
  EXPECT_EQ(websocket_send(client, kWsText, "x"), kNetSocketError);
}

// A peer that stops reading makes a frame's write give up part-way: nothing
// may follow on that connection, or the peer would read the next frame as the
// rest of the cut one.
TEST_F(WebSocketTest, AFrameCutShortEndsTheConnection) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // A blocked send() gives up after 50 ms instead of waiting for a reader forever.
  timeval wait{0, 50 * 1000};
  ASSERT_EQ(::setsockopt(sv[0], SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait), 0);
  WebSocketClient client;
  client.socket = sv[0];
  // Far more than the socket can buffer, so with nobody reading the write stalls part-way.
  const std::string big(8u * 1024 * 1024, 'a');
  EXPECT_EQ(websocket_send(client, kWsText, big), kNetSocketError);

  std::string received;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::recv(sv[1], buf, sizeof buf, 0)) > 0;)
      received.append(buf, static_cast<std::size_t>(n));
  });
  // The reader is making room by now, so this failure has to come from the earlier cut and not
  // from a full buffer.
  EXPECT_EQ(websocket_send(client, kWsText, "next"), kNetSocketError);
  ::shutdown(sv[0], SHUT_RDWR);  // ends the reader in any case
  reader.join();
  ::close(sv[0]);
  ::close(sv[1]);
  ASSERT_GT(received.size(), 10u);
  EXPECT_LT(received.size(), 10 + big.size());
  EXPECT_EQ(received.substr(0, 2), "\x81\xFF");
}

TEST_F(WebSocketTest, SendsFromSeveralThreadsNeverInterleave) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  WebSocketClient client;
  client.socket = sv[0];
  constexpr int kThreads = 4, kFrames = 200;
  std::vector<std::string> received;
  std::thread reader([&] {
    // Fills the whole request or fails: recv() on a stream may return fewer bytes than asked for,
    // so it loops until n have arrived.
    FrameReadFn read = [&](char* out, std::size_t n) {
      for (std::size_t got = 0; got < n;) {
        ssize_t r = ::recv(sv[1], out + got, n - got, 0);
        if (r <= 0) return kNetSocketError;
        got += static_cast<std::size_t>(r);
      }
      return kNetOk;
    };
    WebSocketFrame f;
    for (int i = 0; i < kThreads * kFrames && websocket_read_frame(read, f, 1 << 20) == 0; ++i)
      received.push_back(f.payload);
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      // Sizes run from 1 byte up past the 512-byte piece; i = 40 gives 1 + 1480 = 1481, which
      // takes three pieces. Each thread has its own letter, so a piece from another thread shows
      // as a mixed payload or breaks the framing.
      for (int i = 0; i < kFrames; ++i)
        websocket_send(client, kWsText,
                       std::string(1 + (i * 37) % 1500, static_cast<char>('A' + t)));
    });
  }
  for (auto& s : senders) s.join();
  // Joining the reader first makes it fine to look at received without a lock.
  reader.join();
  ::close(sv[0]);
  ::close(sv[1]);
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kThreads * kFrames));
  for (const std::string& p : received) {
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.find_first_not_of(p[0]), std::string::npos);
  }
}

}  // namespace
}  // namespace mirvo
