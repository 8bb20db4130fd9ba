#include "platform/link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "automation/floor_hooks.h"
#include "core/app_state.h"
#include "core/events.h"
#include "core/text_util.h"
#include "net/net_state.h"
#include "platform/sign_in.h"
#include "tests/net/loopback.h"
#include "tests/support/test_env.h"
#include "wechat/login.h"

namespace mirvo {
namespace {

TEST(LinkText, EscapeAnsi) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\"b", "a\\\"b"},
      {"c:\\d", "c:\\\\d"},
      {"it's", "it\\'s"},
      {"line\r\nbreak\ttab", "line\r\nbreak\ttab"},  // control characters stay raw
      {"\x95\x5C\"", "\x95\x5C\\\""},                // a trail byte 0x5C is not a backslash
      {"x\xD6", "x\xD6"},                            // a lone lead byte at the end
  };
  for (const auto& c : cases) EXPECT_EQ(json_escape_ansi(c.in), c.out) << c.in;
}

TEST(LinkText, StringField) {
  struct Case {
    std::string key, text;
    std::size_t capacity;
    std::string out;
  } cases[] = {
      {"content", R"({"content":"hi"})", 100, "hi"},
      {"content", "{\"content\" \r\n: \n \"hi\"}", 100, "hi"},
      {"content", R"({"content":"say \"x\" now"})", 100, R"(say \"x\" now)"},
      {"content", R"({"content":"dir c:\\","visitor":"@a"})", 100, R"(dir c:\\)"},
      {"visitor", R"({"xvisitor_id":1,"visitor":"@a"})", 100, "@a"},  // not followed by a quote
      {"content", R"({"content":"open)", 100, ""},
      {"content", R"({"content":""})", 100, ""},
      {"content", R"({"content":12})", 100, ""},
      {"content", R"({"content":"abcd"})", 4, ""},
      {"content", R"({"content":"abc"})", 4, "abc"},
      {"pic_url", R"({"content":"x"})", 100, ""},
      // Double-byte characters whose second byte is 0x5C: not an escape.
      {"content", "{\"content\":\"" + A(u"祝您好運") + "\"}", 100, A(u"祝您好運")},
      {"content", "{\"content\":\"" + A(u"誠") + "\",\"visitor\":\"@a\"}", 100, A(u"誠")},
      {"content", "{\"content\":\"" + A(u"錦\\\"x\U0001F44D") + "\"}", 100,
       A(u"錦\\\"x\U0001F44D")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_string_field(c.key, c.text, c.capacity), c.out) << c.text;
}

TEST(LinkText, MessageType) {
  struct Case {
    std::string payload;
    int type;
  } cases[] = {
      {R"({"o_type":"message","message_type":1,"visitor":"@abc","content":"hi"})", 1},
      {R"({"o_type":"message","message_type":2,"pic_url":"http://h/p.jpg"})", 2},
      {R"({"o_type":"message","message_type": 6 ,"pic_url":"x"})", 6},
      {R"({"o_type":"session","message_type":1})", 0},
      {R"({"o_type":"","message_type":1})", 0},
      {R"({"message_type":1})", 0},
      {R"({"o_type":"message"})", 0},
      {"not json", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(message_type_of(c.payload), c.type) << c.payload;
}

TEST(LinkText, FramesAreByteExact) {
  EXPECT_EQ(visitor_message_frame("@abc", "a\"b", 7, 42, 1700000000),
            R"({"visitor":"@abc","id":42,"timestamp":1700000000,"message":{"o_type":"message",)"
            R"("message_type":1,"direction":1,"msg_id":7,"content":"a\"b"}})");
  EXPECT_EQ(visitor_info_frame("@@g", A(u"张三"), 9, 1700000001),
            std::string(R"({"visitor":"@@g","id":9,"timestamp":1700000001,"message":)"
                        R"({"o_type":"session","o_method":"set_visitor_info","nickname":")") +
                "\xE5\xBC\xA0\xE4\xB8\x89" + R"(","avatar":"","gender ":0,"vip":0}})");
  // A line break goes out raw inside the string.
  std::string frame = visitor_message_frame("@a", "x\ny", 1, 1, 1);
  EXPECT_NE(frame.find("\"content\":\"x\ny\"}}"), std::string::npos);
}

TEST(SignInAnswer, LoggedWithoutAnyAuthorization) {
  const struct {
    std::string answer, logged;
  } cases[] = {
      {R"({"authorization":"tok","site_id":"1"})", R"({"authorization":"","site_id":"1"})"},
      {"{\"authorization\" :\t \"tok\", \"site_id\": \"1\"}",
       "{\"authorization\" :\t \"\", \"site_id\": \"1\"}"},
      {R"({"authorization":"a\"b","x":{"authorization": "c"}})",
       R"({"authorization":"","x":{"authorization": ""}})"},
      {R"({"authorization":"tok)", R"({"authorization":")"},  // no closing quote
      {R"({"msg":"no \"authorization\" given","authorization":7})",
       R"({"msg":"no \"authorization\" given","authorization":7})"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_authorization(c.answer), c.logged) << c.answer;
}

TEST(SignInAnswer, FieldsInOrderAndBounded) {
  const std::string a199(199, 'a'), a200(200, 'a'), d100(100, '1');
  struct Case {
    std::string answer;
    bool ok;
    std::string authorization, site_id;
  } cases[] = {
      {R"({"authorization":"tok","site_id":"20417"})", true, "tok", "20417"},
      {R"({"site_id":"20417","authorization":"tok"})", true, "tok", ""},  // site_id before
      {R"({"authorization":"tok"})", true, "tok", ""},
      {R"({"authorization":"tok)", false, "", ""},  // no closing quote
      {R"({"authorization":")" + a199 + R"(","site_id":"1"})", true, a199, "1"},
      {R"({"authorization":")" + a200 + R"(","site_id":"1"})", false, "", ""},
      {R"({"authorization":"t","site_id":")" + d100 + R"("})", true, "t", ""},
      {R"({"authorization":"t","site_id":"12)", true, "t", ""},
      {R"({"code":403})", false, "", ""},
  };
  for (const auto& c : cases) {
    PlatformLink link;
    EXPECT_EQ(parse_wkauth_answer(c.answer, link), c.ok) << c.answer;
    EXPECT_EQ(link.authorization, c.authorization) << c.answer;
    EXPECT_EQ(link.site_id, c.site_id) << c.answer;
  }
  PlatformLink link;
  ASSERT_TRUE(parse_jointauth_answer(R"({"authorization":"j","websocket":"ws://h:1/ws"})", link));
  EXPECT_EQ(link.authorization, "j");
  EXPECT_EQ(link.websocket_url, "ws://h:1/ws");
}

class LinkTest : public test::TestEnv {
 protected:
  void SetUp() override {
    TestEnv::SetUp();
    install_automation_hooks();  // answers reach deliver_reply
    // Answers go to WeChat as they come (which refuses them: no session here).
    wechat::announce_logged_in();
  }
};

// A platform end that accepts the link and keeps every frame's payload, per
// connection. `before_accept` runs once a handshake request is read;
// `after_frame` runs with `mu` held after each frame and says whether to read
// on (false closes the connection with what follows unread).
// A `receive_buffer` above 0 is each connection's SO_RCVBUF: a platform that
// stops reading then leaves what does not fit its window unacknowledged.
struct PlatformEnd {
  explicit PlatformEnd(int receive_buffer = 0)
      : server(
            [this](test::Conn& c) {
              const std::string request = c.read_until("\r\n\r\n");
              before_accept();
              c.write(test::websocket_accept_answer(request));
              std::size_t conn;
              {
                std::lock_guard g(mu);
                conn = got.size();
                got.emplace_back();
              }
              WebSocketFrame f;
              while (test::read_websocket_frame(c, f) == kNetOk) {
                std::unique_lock g(mu);
                got[conn].push_back(f.payload);
                if (!after_frame(conn, g)) return;
              }
            },
            nullptr, true, receive_buffer) {}
  std::mutex mu;
  std::vector<std::vector<std::string>> got;
  std::function<void()> before_accept = [] {};
  std::function<bool(std::size_t conn, std::unique_lock<std::mutex>&)> after_frame =
      [](std::size_t, std::unique_lock<std::mutex>&) { return true; };
  test::LoopbackServer server;
};

TEST_F(LinkTest, LongContentIsCutToAValidFrameAndLogged) {
  struct Case {
    std::string content;
  } cases[] = {
      {std::string(20000, '"')},         // escapes double the size: none may be split
      {A(std::u16string(8000, u'中'))},  // two ANSI bytes become three UTF-8 bytes
      {"ab" + A(std::u16string(6000, u'字'))},
  };
  for (const auto& c : cases) {
    std::string frame = visitor_message_frame("@abc", c.content, 7, 1, 1);
    ASSERT_FALSE(frame.empty());
    EXPECT_LT(frame.size(), 10240u);
    EXPECT_GT(frame.size(), 10200u);  // cut no shorter than it must be
    Json::Value root;
    Json::CharReaderBuilder b;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    ASSERT_TRUE(reader->parse(frame.data(), frame.data() + frame.size(), &root, &errors)) << errors;
    std::string content = utf8_to_ansi(root["message"]["content"].asString());
    EXPECT_EQ(c.content.compare(0, content.size(), content), 0);
  }
  EXPECT_NE(read_file(app().log_file_name).find("platform message for @abc cut from 20000 to "),
            std::string::npos);
  // A short message is not touched.
  EXPECT_NE(visitor_message_frame("@abc", "short", 7, 1, 1).find("\"short\""), std::string::npos);
}

TEST_F(LinkTest, NoConnectionFailsAtOnceAndStopsTheRun) {
  link_stop_requested() = false;
  EXPECT_NE(send_visitor_message("@abc", "hi"), 0);
  EXPECT_TRUE(link_stop_requested().load());
  link_stop_requested() = false;
  EXPECT_NE(send_visitor_info("@abc", "bob"), 0);
  EXPECT_TRUE(link_stop_requested().load());
  EXPECT_TRUE(fake_clock->sleeps().empty());
}

TEST_F(LinkTest, BrokenSocketIsTriedSevenTimes) {
  // A descriptor that is not a socket: every write fails.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  auto client = std::make_shared<WebSocketClient>();
  client->socket = fd;
  PlatformState& st = app().module<PlatformState>();
  st.client = client;
  EXPECT_NE(send_visitor_message("@abc", "hi"), 0);
  EXPECT_EQ(fake_clock->sleeps(), (std::vector<std::int64_t>{200, 5000, 5000, 5000, 5000}));
  // Kept for after the reconnect; a later send queues behind it untried.
  ASSERT_EQ(st.kept.size(), 1u);
  fake_clock->clear_sleeps();
  EXPECT_NE(send_visitor_info("@abc", "bob"), 0);
  EXPECT_TRUE(fake_clock->sleeps().empty());
  ASSERT_EQ(st.kept.size(), 2u);
  EXPECT_NE(st.kept[0].frame.find("\"content\":\"hi\""), std::string::npos);
  EXPECT_NE(st.kept[1].frame.find("\"nickname\":\"bob\""), std::string::npos);

  st.kept.clear();
  EXPECT_NE(send_visitor_info("@abc", "bob"), 0);
  EXPECT_EQ(fake_clock->sleeps(), (std::vector<std::int64_t>{200, 3000, 3000, 3000, 3000}));
  ::close(fd);
}

// A link down so long that the kept frames reach their bound: the next sender
// waits for room (a reconnect sending the oldest) instead of dropping it.
TEST_F(LinkTest, AFullStoreOfKeptFramesHoldsTheSenderAndDropsNone) {
  PlatformState& st = app().module<PlatformState>();
  for (std::size_t i = 0; i < kKeptFramesMax; ++i)
    ASSERT_NE(send_visitor_message("@a", std::to_string(i)), 0);
  std::atomic<bool> returned{false};
  std::thread late([&] {
    send_visitor_message("@a", "late");
    returned = true;
  });
  EXPECT_FALSE(test::eventually([&] { return returned.load(); }, 300));
  auto content = [](const KeptFrame& f) {
    return json_string_field("content", utf8_to_ansi(f.frame), 10240);
  };
  {
    std::lock_guard order(st.send_mu);
    ASSERT_EQ(st.kept.size(), kKeptFramesMax);
    EXPECT_EQ(content(st.kept.front()), "0");
    st.kept.pop_front();  // as a reconnect sends it, which tells the waiting sender
    st.room.notify_all();
  }
  late.join();
  std::lock_guard order(st.send_mu);
  ASSERT_EQ(st.kept.size(), kKeptFramesMax);
  EXPECT_EQ(content(st.kept.front()), "1");
  EXPECT_EQ(content(st.kept.back()), "late");
}

// Once its frames are settled the link's reader sleeps: the look for the
// platform's acknowledgement runs only while a frame is unsettled (here it is
// what settles the frame, no other traffic coming), and then none.
TEST_F(LinkTest, TheReaderSleepsOnceItsFramesSettle) {
  PlatformEnd end;
  PlatformState& st = app().module<PlatformState>();
  std::vector<std::string> settled;  // under send_mu
  st.settled = [&](const KeptFrame& f) { settled.push_back(f.frame); };
  platform_link().websocket_url = end.server.url("ws", "/ws");
  ASSERT_TRUE(start_platform_link());
  ASSERT_TRUE(test::eventually([&] { return platform_link_up(); }));
  for (const std::string& text : {std::string("one"), A(u"運 é ©")})
    ASSERT_EQ(send_visitor_message("@a", text), 0);
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard order(st.send_mu);
    return settled.size() == 2 && st.unsettled.empty();
  }));
  ASSERT_TRUE(test::eventually([] { return test::look_at_thread("link").sleeping; }));
  const long long before = test::look_at_thread("link").wakeups;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(test::look_at_thread("link").wakeups, before);
}

// A platform that reads the first frame of its first connection, then stops
// reading with a small window and closes: the frames its TCP took before the
// close are settled (told to the hook, in order) and never sent again; those
// it had not acknowledged go on the next connection, in order, byte for byte
// as first written (the same id). Taken but unread ones are lost with the
// platform; nothing short of a protocol acknowledgement could tell.
TEST_F(LinkTest, FramesThePlatformsTcpHadNotAcknowledgedGoAgainAfterTheReconnect) {
  std::atomic<bool> all_written{false};
  PlatformEnd end(2048);
  std::mutex& mu = end.mu;
  auto& got = end.got;
  end.after_frame = [&](std::size_t conn, std::unique_lock<std::mutex>& g) {
    if (conn != 0) return true;
    g.unlock();
    test::eventually([&] { return all_written.load(); });
    g.lock();
    return false;  // closed with the later frames unread
  };
  PlatformState& st = app().module<PlatformState>();
  std::vector<std::string> settled;  // under send_mu
  st.settled = [&](const KeptFrame& f) { settled.push_back(f.frame); };
  platform_link().websocket_url = end.server.url("ws", "/ws");
  ASSERT_TRUE(start_platform_link());
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard g(st.mu);
    return st.client && st.client->connected();
  }));
  std::vector<std::string> texts = {"early"};
  for (int i = 0; i < 12; ++i) texts.push_back(std::to_string(i) + std::string(1000, 'x'));
  texts.push_back(A(u"運 é ©"));
  for (const std::string& text : texts) ASSERT_EQ(send_visitor_message("@a", text), 0);
  std::vector<std::string> written;  // every frame as first written, once none is kept
  {
    std::lock_guard order(st.send_mu);
    ASSERT_TRUE(st.kept.empty());
    written = settled;
    for (const KeptFrame& f : st.unsettled) written.push_back(f.frame);
  }
  ASSERT_EQ(written.size(), texts.size());
  all_written = true;

  // The second connection takes what the first left unacknowledged; each
  // frame settles once, on the connection that got it acknowledged.
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard order(st.send_mu);
    return settled.size() == texts.size();
  }));
  app().stop_threads(10000);
  std::lock_guard order(st.send_mu);
  std::lock_guard g(mu);
  EXPECT_EQ(settled, written);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[0].size(), 1u);
  EXPECT_EQ(got[0][0], written[0]);
  // "early" (read by the platform) is not sent again; the window held back
  // at least the last, which is.
  ASSERT_GE(got[1].size(), 1u);
  ASSERT_LT(got[1].size(), texts.size());
  EXPECT_EQ(got[1], std::vector<std::string>(written.end() - got[1].size(), written.end()));
  EXPECT_NE(read_file(app().log_file_name).find(" frames its peer had not acknowledged go again"),
            std::string::npos);
}

// A frame sent while the link's connection is still being set up is kept and
// goes out on that connection once it is up; the connection is not ended.
TEST_F(LinkTest, AFrameSentWhileTheLinkIsBeingSetUpGoesOnThatConnection) {
  std::atomic<bool> asked{false}, answer{false};
  PlatformEnd end;
  std::mutex& mu = end.mu;
  auto& got = end.got;
  end.before_accept = [&] {
    asked = true;
    test::eventually([&] { return answer.load(); });
  };
  platform_link().websocket_url = end.server.url("ws", "/ws");
  ASSERT_TRUE(start_platform_link());
  ASSERT_TRUE(test::eventually([&] { return asked.load(); }));
  EXPECT_NE(send_visitor_message("@a", "during set-up"), 0);
  answer = true;
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard g(mu);
    return !got.empty() && !got[0].empty();
  }));
  app().stop_threads(10000);
  std::lock_guard g(mu);
  EXPECT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 1u);
  EXPECT_EQ(json_string_field("content", utf8_to_ansi(got[0][0]), 10240), "during set-up");
}

// A connection on which writes fail while answers still wait to be read: each
// answer is handled before the run ends, and the kept frame that failed goes
// on the next connection.
TEST_F(LinkTest, AFailedWriteDropsNoAnswerAlreadyReceived) {
  PlatformState& st = app().module<PlatformState>();
  const int broken = ::open("/dev/null", O_RDONLY);  // not a socket: every write fails
  ASSERT_GE(broken, 0);
  std::mutex mu;
  std::vector<std::string> answers;
  set_event_sink([&](Event e, const std::string& text) {
    // No WeChat session here: WeChat refuses the send, the answer still got to it.
    if (e != Event::AnswerDelivered && e != Event::AnswerNotSent) return;
    if (text == "@a a0") {
      // From here on writes fail; the next frame tries a kept one.
      st.client->socket = broken;
      std::lock_guard order(st.send_mu);
      st.kept.push_back({"@k", "kept", {}, 0});
    }
    std::lock_guard g(mu);
    answers.push_back(text);
  });
  std::atomic<int> connections{0};
  std::string second;  // the first frame of the second connection
  test::LoopbackServer server([&](test::Conn& c) {
    c.write(test::websocket_accept_answer(c.read_until("\r\n\r\n")));
    if (connections++ > 0) {
      WebSocketFrame f;
      if (test::read_websocket_frame(c, f) != kNetOk) return;
      std::lock_guard g(mu);
      second = f.payload;
      return;
    }
    std::string frames;
    for (const std::string& content : std::vector<std::string>{"a0", "a1", A(u"運 é"), "a3"}) {
      const std::string payload = ansi_to_utf8(
          R"({"o_type":"message","message_type":1,"visitor":"@a","content":")" + content + "\"}");
      frames += '\x81';
      frames += static_cast<char>(payload.size());
      frames += payload;
    }
    c.write(frames);
    c.at_end();
  });
  platform_link().websocket_url = server.url("ws", "/ws");
  ASSERT_TRUE(start_platform_link());
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard g(mu);
    return !second.empty();
  }));
  app().stop_threads(10000);
  set_event_sink(nullptr);
  ::close(broken);
  std::lock_guard g(mu);
  EXPECT_EQ(answers, (std::vector<std::string>{"@a a0", "@a a1", "@a 運 é", "@a a3"}));
  EXPECT_EQ(second, "kept");
}

// Messages relayed and settled wait for their answers: each answer to a
// visitor makes that visitor's oldest done, not a later one whose answer may
// still be on its way, nor another visitor's; an introduction waits for none;
// what gets no answer is done once the platform had its time.
TEST_F(LinkTest, EachAnswerMakesItsVisitorsOldestSettledMessageDone) {
  PlatformState& st = app().module<PlatformState>();
  std::atomic<bool> answer_now{false}, finished{false};
  std::atomic<int> frames{0};
  test::LoopbackServer server([&](test::Conn& c) {
    c.write(test::websocket_accept_answer(c.read_until("\r\n\r\n")));
    WebSocketFrame f;
    while (frames < 4 && test::read_websocket_frame(c, f) == kNetOk) ++frames;
    test::eventually([&] { return answer_now.load(); });
    const std::string payload =
        R"({"o_type":"message","message_type":1,"visitor":"@a","content":"a1"})";
    c.write(std::string("\x81") + static_cast<char>(payload.size()) + payload);
    test::eventually([&] { return finished.load(); });
  });
  platform_link().websocket_url = server.url("ws", "/ws");
  ASSERT_TRUE(start_platform_link());
  ASSERT_TRUE(test::eventually([&] { return platform_link_up(); }));
  // The first message comes with its visitor's introduction, as a new visitor's does.
  std::vector<std::uint64_t> entries;
  for (const char* visitor : {"@a", "@a", "@b"}) {
    entries.push_back(journal_append(JournalKind::kIncoming, visitor));
    JournalScope scope(entries.back());
    if (entries.size() == 1) {
      ASSERT_EQ(send_visitor_info(visitor, "nick"), 0);
    }
    ASSERT_EQ(send_visitor_message(visitor, "m"), 0);
  }
  for (std::uint64_t e : entries) journal_done(e);  // as the dispatcher does
  using Awaited = std::vector<std::pair<std::string, std::uint64_t>>;
  auto awaited = [&] {
    std::lock_guard g(st.awaiting_mu);
    Awaited out;
    for (const PlatformState::AwaitingAnswer& a : st.awaiting)
      out.emplace_back(a.visitor, a.journal);
    return out;
  };
  const Awaited all = {{"@a", entries[0]}, {"@a", entries[1]}, {"@b", entries[2]}};
  ASSERT_TRUE(test::eventually([&] { return awaited() == all; })) << awaited().size();
  answer_now = true;
  const Awaited after_answer = {{"@a", entries[1]}, {"@b", entries[2]}};
  EXPECT_TRUE(test::eventually([&] { return awaited() == after_answer; })) << awaited().size();
  // The reader sleeps until the real time of its next look; a frame sent (not
  // journaled, so it waits for nothing) wakes it to see the virtual time past.
  fake_clock->sleep_ms(30001);
  ASSERT_EQ(send_visitor_message("@c", "m"), 0);
  EXPECT_TRUE(test::eventually([&] { return awaited().empty(); })) << awaited().size();
  finished = true;
  app().stop_threads(10000);
}

}  // namespace
}  // namespace mirvo
