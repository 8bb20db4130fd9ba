// The dispatcher's routing and the listen-and-forward sends, watched through a
// recording outbox and the fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "automation/auto_reply.h"
#include "automation/behaviour.h"
#include "automation/chat_records.h"
#include "automation/dispatcher.h"
#include "automation/listen_rules.h"
#include "automation/red_packets.h"
#include "core/events.h"
#include "platform/link.h"
#include "tests/automation/account_fixture.h"
#include "wechat/session.h"
#include "wechat/sync.h"

namespace mirvo {
namespace {

using test::M;

wechat::IncomingMessage msg(const std::string& from, const std::string& content,
                            const std::string& member = "", const std::string& mention = "",
                            int addressed = 1, int type = 1) {
  wechat::IncomingMessage m;
  m.MsgType = type;
  m.FromUserName = ansi_to_wide(from);
  m.Content = ansi_to_wide(content);
  m.CreateTime = 1700000000;
  m.sender_user_name = member;
  m.mention_name = mention;
  m.addressed = addressed;
  return m;
}

class DispatchTest : public test::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    wechat::change_live_session([](wechat::LiveSession& l) {
      l.own.UserName = "@me";
      l.own.NickName = "Bot";
    });
    behaviour().group_mention_only = 0;
    friend_ = add_friend("Ann", "@ann", 1);
    add_friend("Off", "@off", 0);
    group_ = add_group("G", "@@g",
                       {{"@m1", "M1", ""}, {"@me", "Bot", A(u"小助手")}, {"@m2", "M2", ""}}, 1);
    add_group("NoMe", "@@nome", {{"@m1", "M1", ""}}, 1);
    add_group("Plain", "@@plain", {{"@me", "Bot", ""}}, 1);
  }
  // The texts relayed to the platform, as "visitor|content".
  std::vector<std::string> relayed() {
    std::vector<std::string> out;
    for (auto& s : box->sent("visitor")) out.push_back(s.to + "|" + s.a);
    return out;
  }
  int friend_ = 0, group_ = 0;
};

TEST_F(DispatchTest, MentionFilter) {
  const std::string span = "<span class=\"emoji emoji1f604\"></span>";
  struct Case {
    wechat::IncomingMessage m;
    bool relayed;
  } cases[] = {
      {msg("@ann", "hi"), true},                         // a friend
      {msg("@@g", "plain", "@m1", "", 0), false},        // no mention
      {msg("@@g", "to m2", "@m1", "M2"), false},         // another member
      {msg("@@g", "to me", "@m1", A(u"小助手")), true},  // our DisplayName
      {msg("@@g", "nick", "@m1", "Bot"), false},         // NickName while a DisplayName is set
      {msg("@@g", "emoji", "@m1", span + A(u"小助手")), true},  // emoji markup ignored
      {msg("@@plain", "nick", "@m1", "Bot"), true},    // NickName when DisplayName is empty
      {msg("@@nome", "absent", "@m1", "Bot"), false},  // we are not a member
      {msg("@@unknown", "x", "@m1", "Bot"), false},    // group not in the table
  };
  behaviour().group_mention_only = 1;
  for (auto& c : cases) {
    box->clear();
    dispatch_message(c.m);
    EXPECT_EQ(!relayed().empty(), c.relayed) << wide_to_ansi(c.m.Content);
  }
  // With the filter off every group message of a replying group goes out, the
  // group being the visitor.
  behaviour().group_mention_only = 0;
  box->clear();
  dispatch_message(msg("@@g", "plain", "@m1", "", 0));
  EXPECT_EQ(relayed(), (std::vector<std::string>{"@@g|plain"}));
}

TEST_F(DispatchTest, AnnouncesOnceAndHonoursReplySwitches) {
  dispatch_message(msg("@off", "one"));
  dispatch_message(msg("@off", "two"));
  auto infos = box->sent("info");
  ASSERT_EQ(infos.size(), 1u);  // announced once although auto-reply is off
  EXPECT_EQ(infos[0].to, "@off");
  EXPECT_EQ(infos[0].a, "Off");
  EXPECT_TRUE(relayed().empty());
  EXPECT_EQ(wechat::wx().friends[1].history_count, 2);  // but recorded

  // Paused: announcements still happen, nothing is relayed or downloaded.
  behaviour().reply_paused = 1;
  box->clear();
  dispatch_message(msg("@ann", "text"));
  dispatch_message(msg("@ann", A(u"[图片ID:123,点击显示]"), "", "", 1, 3));
  EXPECT_EQ(box->sent("info").size(), 1u);
  EXPECT_EQ(box->sent().size(), 1u);

  // A sender in neither table: not recorded, announced or relayed.
  box->clear();
  dispatch_message(msg("@stranger", "hello"));
  EXPECT_TRUE(box->sent().empty());
}

TEST_F(DispatchTest, RedPacketNoticeIgnoresReplySwitches) {
  gr(group_).auto_reply = 0;
  behaviour().reply_paused = 1;
  behaviour().group_mention_only = 1;
  apply_redpacket_rules("G[:]M1[;]");
  dispatch_message(msg("@@g", A(u"M2发了一个红包"), "", "", 1, 10000));
  auto texts = box->sent("text");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].to, "@@g");
  EXPECT_EQ(texts[1].to, "@m1");
  EXPECT_TRUE(relayed().empty());  // never relayed
  EXPECT_TRUE(box->sent("info").empty());
  EXPECT_EQ(gr(group_).history_count, 1);  // system notices are recorded too
}

TEST_F(DispatchTest, MediaIsAnnouncedThenDownloaded) {
  const std::string image = A(u"[图片ID:42,点击显示]");
  const std::string voice = A(u"[声音ID:43,请注意]");
  const std::string both = A(u"[声音ID:1,请注意][图片ID:2,点击显示]");
  dispatch_message(msg("@ann", image, "", "", 1, 3));
  auto s = box->sent();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].what, "info");
  EXPECT_EQ(s[1].a, A(u"收到图片，请您在手机上查看"));
  EXPECT_EQ(s[2].what, "image");
  EXPECT_EQ(s[2].to, image);

  box->clear();
  dispatch_message(msg("@ann", voice, "", "", 1, 34));
  EXPECT_EQ(relayed(), (std::vector<std::string>{"@ann|" + A(u"收到语音，请您在手机上查看")}));
  EXPECT_EQ(box->sent("voice").size(), 1u);

  box->clear();
  dispatch_message(msg("@ann", both));
  EXPECT_EQ(box->sent("image").size(), 1u);  // the image marker wins
  EXPECT_TRUE(box->sent("voice").empty());

  // Listening on, a watched friend, no targets: the notice, then the placeholder.
  auto& t = listen_state().table;
  t.rules[0] = "Ann[;][=>]";
  t.count = 1;
  enable_rule(0);
  box->clear();
  dispatch_message(msg("@ann", image, "", "", 1, 3));
  EXPECT_EQ(relayed(), (std::vector<std::string>{"@ann|" + A(u"收到图片，请您在手机上查看"),
                                                 "@ann|" + image}));
  // A failed download ends the message after the notice.
  box->download.reset();
  box->clear();
  dispatch_message(msg("@ann", image, "", "", 1, 3));
  EXPECT_EQ(relayed().size(), 1u);
  EXPECT_TRUE(box->sent("upload").empty());
}

TEST_F(DispatchTest, ForwardsWatchedTextsInsteadOfRelaying) {
  add_friend("T1", "@t1");
  add_friend("T2", "@t2");
  add_group("H", "@@h", {});
  auto& t = listen_state().table;
  t.rules[0] = "Ann[;]G[:]M1[;][=>]T1[;]T2[;]H[;]";
  t.count = 1;
  enable_rule(0);

  dispatch_message(msg("@ann", "news"));
  auto texts = box->sent("text");
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0].to, "@t1");
  EXPECT_EQ(texts[1].to, "@t2");
  EXPECT_EQ(texts[2].to, "@@h");
  EXPECT_EQ(texts[0].a, "news");  // sent as it arrived
  EXPECT_EQ(texts[1].at - texts[0].at, 1000);
  EXPECT_EQ(texts[2].at - texts[1].at, 1000);
  EXPECT_TRUE(relayed().empty());

  // In the group only the watched member is forwarded; the other is relayed.
  box->clear();
  dispatch_message(msg("@@g", "from m1", "@m1", "", 0));
  dispatch_message(msg("@@g", "from m2", "@m2", "", 0));
  EXPECT_EQ(box->sent("text").size(), 3u);
  EXPECT_EQ(relayed(), (std::vector<std::string>{"@@g|from m2"}));

  // A rule without targets forwards nothing: the text is relayed as usual.
  t.rules[0] = "Ann[;][=>]";
  enable_rule(0);
  box->clear();
  dispatch_message(msg("@ann", "again"));
  EXPECT_TRUE(box->sent("text").empty());
  EXPECT_EQ(relayed(), (std::vector<std::string>{"@ann|again"}));
}

TEST_F(DispatchTest, ForwardPausesPerTargetKind) {
  add_friend("T1", "@t1");
  add_group("H1", "@@h1", {});
  add_group("H2", "@@h2", {});
  auto& t = listen_state().table;
  t.rules[0] = "Ann[;][=>]T1[;]H1[;]H2[;]";
  t.count = 1;
  enable_rule(0);
  fake_clock->clear_sleeps();
  EXPECT_TRUE(forward_message("@ann", "", "x"));
  EXPECT_EQ(fake_clock->sleeps(), (std::vector<std::int64_t>{1000, 500, 500}));
  EXPECT_FALSE(forward_message("@other", "", "x"));
}

TEST_F(DispatchTest, ForwardsMediaWithTheUploadedId) {
  add_friend("T1", "@t1");
  add_friend("T2", "@t2");
  add_group("H", "@@h", {});
  auto& t = listen_state().table;
  t.rules[0] = "Ann[;]G[:]M1[;][=>]T1[;]T2[;]H[;]";
  t.count = 1;
  enable_rule(0);

  fake_clock->clear_sleeps();
  EXPECT_TRUE(forward_message("@ann", "", MediaKind::kImage, "temp_received.jpg"));
  auto s = box->sent();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].what, "upload");
  EXPECT_EQ(s[0].to, "@ann");  // the upload names the watched contact
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(s[i].a, "@crypt_1a2b");
    EXPECT_EQ(s[i].b, "");  // an image message, no attachment
  }
  EXPECT_EQ(s[3].to, "@@h");
  EXPECT_EQ(fake_clock->sleeps(), (std::vector<std::int64_t>{1000, 1000}));

  // A watched member's voice: attached as a file, 2 s after every send.
  box->clear();
  fake_clock->clear_sleeps();
  EXPECT_TRUE(forward_message("@@g", "@m1", MediaKind::kVoice, "temp_received.mp3"));
  EXPECT_EQ(box->sent("upload")[0].to, "@m1");
  EXPECT_EQ(box->sent("media")[0].b, "temp_received.mp3");
  EXPECT_EQ(fake_clock->sleeps(), (std::vector<std::int64_t>{2000, 2000, 2000}));

  // No "@crypt" in the answer: nothing is forwarded.
  box->upload_answer = "{\"BaseResponse\":{\"Ret\":1}}";
  box->clear();
  EXPECT_FALSE(forward_message("@ann", "", MediaKind::kImage, "temp_received.jpg"));
  EXPECT_FALSE(forward_message("@@g", "@m1", MediaKind::kImage, "temp_received.jpg"));
  EXPECT_TRUE(box->sent("media").empty());
}

TEST_F(DispatchTest, WatchedMemberMediaWithoutTargetsIsRelayed) {
  auto& t = listen_state().table;
  t.rules[0] = "G[:]M1[;][=>]";
  t.count = 1;
  enable_rule(0);
  const std::string image = A(u"[图片ID:7,点击显示]");
  dispatch_message(msg("@@g", image, "@m1", "", 0, 3));
  EXPECT_EQ(relayed(),
            (std::vector<std::string>{"@@g|" + A(u"收到图片，请您在手机上查看"), "@@g|" + image}));
}

TEST_F(DispatchTest, ThreadTakesNewestFirst) {
  {
    wechat::TableLock lock;
    for (const char* text : {"first", "second", "third"}) wechat::push_incoming(msg("@ann", text));
  }
  ASSERT_TRUE(start_dispatcher());
  for (int i = 0; i < 500 && relayed().size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(relayed(), (std::vector<std::string>{"@ann|third", "@ann|second", "@ann|first"}));
}

TEST_F(DispatchTest, RepliesAreRecordedAndSentThroughTheOutbox) {
  struct Case {
    std::string visitor, answer;
    std::string sent;  // "" when nothing may be sent
    bool recorded;
  } cases[] = {
      {"@ann", "hello \\\"you\\\"", "hello \"you\"", true},
      {"@ann", "[vs=high_freq]", A(u"你打字太快,哥反应不过来了"), true},
      {"@ann", "[vs=robot_stopped]", "", false},
      {"@ann", "text[vs=other]", "", true},
      {"@@g", A(u"群里好"), A(u"群里好"), true},
      {"@gone", "still sent", "still sent", false},
  };
  for (const Case& c : cases) {
    box->clear();
    const int before = fr(friend_).history_count + gr(group_).history_count;
    deliver_reply(c.visitor, c.answer);
    auto texts = box->sent("text");
    if (c.sent.empty()) {
      EXPECT_TRUE(texts.empty()) << c.answer;
    } else {
      ASSERT_EQ(texts.size(), 1u) << c.answer;
      EXPECT_EQ(texts[0].to, c.visitor);
      EXPECT_EQ(texts[0].a, c.sent);
      EXPECT_EQ(texts[0].b, "friend");
    }
    EXPECT_EQ(fr(friend_).history_count + gr(group_).history_count, before + (c.recorded ? 1 : 0))
        << c.answer;
  }
  EXPECT_EQ(fr(friend_).last_reply, u"text[vs=other]");
  EXPECT_EQ(fr(friend_).history[1].text, u"[vs=high_freq]");
  EXPECT_EQ(fr(friend_).history[1].sender, u"Bot");
}

TEST_F(DispatchTest, BurstLargerThanTheStackIsRelayedAndRecordedInFull) {
  // 2,000 messages from 100 friends, pushed by one producer as fast as it can
  // while the dispatcher takes them one at a time.
  constexpr int kFriends = 100, kPerFriend = 20;
  wechat::change_live_session([&](wechat::LiveSession& l) { l.credentials.wxuin = "12345"; });
  for (int i = 0; i < kFriends; ++i)
    add_friend("F" + std::to_string(i), "@b" + std::to_string(i), 1);
  ASSERT_TRUE(start_dispatcher());
  std::thread producer([] {
    wechat::TableLock lock;  // as the sync thread holds it for a whole answer
    for (int n = 0; n < kPerFriend; ++n) {
      for (int i = 0; i < kFriends; ++i)
        wechat::push_incoming(msg("@b" + std::to_string(i), std::to_string(n)));
    }
  });
  producer.join();
  ASSERT_TRUE(test::eventually(
      [&] { return relayed().size() == static_cast<std::size_t>(kFriends * kPerFriend); }));
  std::map<std::string, int> per_visitor;
  for (const auto& r : relayed()) ++per_visitor[r.substr(0, r.find('|'))];
  ASSERT_EQ(per_visitor.size(), static_cast<std::size_t>(kFriends));
  for (const auto& [visitor, n] : per_visitor) EXPECT_EQ(n, kPerFriend) << visitor;
  wechat::RecordsReadLock records;
  for (int i = 0; i < kFriends; ++i) {
    const auto& f = wechat::wx().friends[wechat::find_friend("@b" + std::to_string(i))];
    EXPECT_EQ(f.history_count, kPerFriend) << f.NickName.str();
  }
}

}  // namespace
}  // namespace mirvo

namespace mirvo {
namespace {

// The messages of one webwxsync answer are taken only once the whole answer is
// applied: a new friend's first text, which comes with the friend's contact
// entry, finds the friend, and the answer's texts go newest first.
TEST_F(DispatchTest, AnAnswersMessagesAreTakenOnceTheWholeAnswerIsApplied) {
  behaviour().auto_select_new_friends = 1;
  behaviour().welcome_enabled = 0;
  std::atomic<int> taken{0};
  set_event_sink([&](Event e, const std::string&) {
    if (e == Event::MessageReceived) ++taken;
  });
  const std::optional<wechat::SyncAnswer> answer = wechat::read_sync_answer(
      R"({"AddMsgCount":2,"AddMsgList":[{"MsgType":1,"FromUserName":"@ann","Content":"first"},)"
      R"({"MsgType":1,"FromUserName":"@new","Content":"hello"}],)"
      R"("ModContactCount":1,"ModContactList":[{"UserName":"@new","NickName":"New"}]})");
  ASSERT_TRUE(answer);
  ASSERT_TRUE(start_dispatcher());
  std::thread sync;
  {
    // Held by a reader, so the sync thread's append of the new friend waits
    // here, between the answer's messages and its contact changes.
    wechat::RecordsReadLock records;
    sync = std::thread([&] { wechat::apply_sync_answer(*answer); });
    EXPECT_FALSE(test::eventually([&] { return taken > 0; }, 500));
  }
  sync.join();
  ASSERT_TRUE(test::eventually([&] { return relayed().size() == 2; }));
  EXPECT_EQ(relayed(), (std::vector<std::string>{"@new|hello", "@ann|first"}));
  set_event_sink(nullptr);
}

}  // namespace
}  // namespace mirvo

namespace mirvo {
namespace {

// The platform link runs from the sign-in: its robot's answers can come
// before the WeChat login is done, and wait for it.
class AnswersBeforeTheLogin : public test::TestEnv {
 protected:
  void SetUp() override {
    TestEnv::SetUp();
    box = std::make_shared<test::RecordingOutbox>();
    set_outbox(box);
    set_event_sink([this](Event e, const std::string& text) {
      std::lock_guard g(mu);
      if (e == Event::AnswerNotSent) not_sent.push_back(text);
    });
  }
  void TearDown() override {
    set_event_sink(nullptr);
    app().stopping = true;
    EXPECT_TRUE(app().stop_threads(20000));
    TestEnv::TearDown();
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const test::Sent& s : box->sent("text")) out.push_back(s.to + "|" + s.a);
    return out;
  }
  std::shared_ptr<test::RecordingOutbox> box;
  std::mutex mu;
  std::vector<std::string> not_sent;
};

TEST_F(AnswersBeforeTheLogin, WaitInOrderPastTheKeptBoundAndGoOnceTheSessionIsUp) {
  // More than the link keeps: the producer is held at the bound, nothing dropped.
  const int n = static_cast<int>(kKeptFramesMax) + 5;
  std::atomic<int> returned{0};
  std::thread link([&] {
    for (int i = 0; i < n; ++i) {
      deliver_reply("@ann", std::to_string(i));
      ++returned;
    }
  });
  ASSERT_TRUE(test::eventually([&] { return returned >= static_cast<int>(kKeptFramesMax); }));
  // Real time: the held producer must not move on by itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(returned, static_cast<int>(kKeptFramesMax));
  EXPECT_TRUE(box->sent("text").empty());

  wechat::announce_logged_in();
  link.join();
  deliver_reply("@bob", "after");  // queued behind the rest, or sent at once once they went
  ASSERT_TRUE(test::eventually([&] { return texts().size() == static_cast<std::size_t>(n) + 1; }));
  std::vector<std::string> want;
  for (int i = 0; i < n; ++i) want.push_back("@ann|" + std::to_string(i));
  want.push_back("@bob|after");
  EXPECT_EQ(texts(), want);
  std::lock_guard g(mu);
  EXPECT_TRUE(not_sent.empty());
}

TEST_F(AnswersBeforeTheLogin, AStopBeforeAnySessionTellsEachAsNotSent) {
  deliver_reply("@ann", "one");
  deliver_reply("@ann", "two");
  app().stopping = true;
  ASSERT_TRUE(app().stop_threads(20000));
  EXPECT_TRUE(box->sent("text").empty());
  std::lock_guard g(mu);
  EXPECT_EQ(not_sent, (std::vector<std::string>{"@ann one", "@ann two"}));
  EXPECT_NE(read_file("log_0.txt").find("answer for @ann not sent: no WeChat session"),
            std::string::npos);
}

}  // namespace
}  // namespace mirvo
