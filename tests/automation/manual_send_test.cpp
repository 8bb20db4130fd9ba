// Texts typed by hand: what is sent through the outbox and how it enters the
// contact's history, its last reply and, at 100 entries, its chat-record file.
#include "automation/manual_send.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "core/app_state.h"
#include "tests/automation/account_fixture.h"

namespace mirvo {
namespace {

class ManualSendTest : public test::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    wechat::change_live_session([](wechat::LiveSession& l) {
      l.own.NickName = A(u"客服小美");
      l.credentials.wxuin = "12345";
    });
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 14;
    t.tm_hour = 10;
    t.tm_min = 5;
    t.tm_sec = 9;
    t.tm_isdst = -1;
    fake_clock->set_wall_time(std::mktime(&t));
  }
};

TEST_F(ManualSendTest, FriendGetsTheTextAndKeepsItAsItsLastReply) {
  const int f = add_friend(A(u"张三"), "@a1");
  fr(f).history_count = 3;
  fr(f).history.resize(3);
  fr(f).last_msg = u"你好";
  const std::u16string text = u"Café 30°C © 👍 祝您好運 誠\n\"第二行\"";

  ASSERT_TRUE(send_typed_message(u"@a1", ChatKind::kFriend, text));

  auto sent = box->sent("text");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, "@a1");
  EXPECT_EQ(sent[0].b, "friend");
  EXPECT_EQ(ansi_to_wide(sent[0].a), text);
  ASSERT_EQ(fr(f).history_count, 4);
  const wechat::HistoryEntry& e = fr(f).history[3];
  EXPECT_EQ(e.text, text);
  EXPECT_EQ(e.sender, u"客服小美");
  EXPECT_EQ(e.time, u"2026-12-14 10:05:09");
  EXPECT_EQ(fr(f).last_reply, text);
  EXPECT_EQ(fr(f).last_msg, u"你好");  // the received side stays
  EXPECT_EQ(wechat::wx().HistoryChanged.load(), 1);
}

TEST_F(ManualSendTest, HundredthEntryWritesTheRecordFileAndStartsAgain) {
  const int f = add_friend(A(u"李四"), "@b2");
  const std::u16string text = u"é ° © 👍 運";
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(send_typed_message(u"@b2", ChatKind::kFriend, u"早"));
  EXPECT_EQ(fr(f).history_count, 99);
  const std::string file = chat_record_path(A(u"李四"), ChatKind::kFriend, "12345");
  EXPECT_FALSE(std::filesystem::exists(file));

  ASSERT_TRUE(send_typed_message(u"@b2", ChatKind::kFriend, text));
  EXPECT_EQ(fr(f).history_count, 0);
  EXPECT_EQ(fr(f).history[99].text, text);  // the ring keeps the texts until overwritten
  const std::string content = read_file(file);
  EXPECT_EQ(content.rfind(A(u"李四") + "\r\n2026-12-14\r\n10:05:09\r\n", 0), 0u);
  const std::string last = "#[#" + A(u"客服小美") + " (10:05:09)\r\n" + A(text) + "#]#\r\n\r\n";
  ASSERT_GE(content.size(), last.size());
  EXPECT_EQ(content.substr(content.size() - last.size()), last);
  EXPECT_EQ(ansi_to_wide(A(text)), text);  // the local code page holds every character

  ASSERT_TRUE(send_typed_message(u"@b2", ChatKind::kFriend, u"再见"));
  EXPECT_EQ(fr(f).history_count, 1);
}

TEST_F(ManualSendTest, WhoIsSentToAndWhoRecordsIt) {
  const struct {
    const char* name;
    ChatKind kind;
    std::u16string to;
    std::vector<std::string> sent_to;  // with the kind each
    std::string kind_text;
    int friend_entries, twin_entries, group_entries;
  } cases[] = {
      // Every friend record with the name gets the text (normally there is one).
      {"friend", ChatKind::kFriend, u"@f1", {"@f1", "@f1"}, "friend", 1, 1, 0},
      {"friend gone", ChatKind::kFriend, u"@gone", {}, "", 0, 0, 0},
      {"group", ChatKind::kGroup, u"@@g1", {"@@g1"}, "group", 0, 0, 1},
      // A group that has left the table is still sent to; nothing records it.
      {"group gone", ChatKind::kGroup, u"@@gone", {"@@gone"}, "group", 0, 0, 0},
      // The kind decides the table: a group's name sent as a friend finds nobody.
      {"group as friend", ChatKind::kFriend, u"@@g1", {}, "", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wechat::wx().friends.clear();
    wechat::wx().groups.clear();
    box->clear();
    const int f = add_friend("A", "@f1");
    const int twin = add_friend("A2", "@f1");
    const int g = add_group(A(u"客户群"), "@@g1", {{"@m1", "m", ""}});
    ASSERT_TRUE(send_typed_message(c.to, c.kind, u"通知"));
    std::vector<std::string> to;
    for (const auto& s : box->sent("text")) {
      to.push_back(s.to);
      EXPECT_EQ(s.b, c.kind_text);
      EXPECT_EQ(s.a, A(u"通知"));
    }
    EXPECT_EQ(to, c.sent_to);
    EXPECT_EQ(fr(f).history_count, c.friend_entries);
    EXPECT_EQ(fr(twin).history_count, c.twin_entries);
    EXPECT_EQ(gr(g).history_count, c.group_entries);
    EXPECT_EQ(gr(g).last_reply, c.group_entries ? u"通知" : u"");
    if (c.group_entries) {
      EXPECT_EQ(gr(g).history[0].sender, u"客服小美");
    }
  }
}

TEST_F(ManualSendTest, EmptyTextIsToldNotSentButBlanksAreSent) {
  add_friend("A", "@f1");
  EXPECT_FALSE(send_typed_message(u"@f1", ChatKind::kFriend, u""));
  EXPECT_EQ(app().last_notice(), u"不能发送空消息!");
  EXPECT_TRUE(box->sent().empty());
  EXPECT_EQ(fr(0).history_count, 0);
  EXPECT_EQ(wechat::wx().HistoryChanged.load(), 0);

  ASSERT_TRUE(send_typed_message(u"@f1", ChatKind::kFriend, u"   "));
  ASSERT_EQ(box->sent("text").size(), 1u);
  EXPECT_EQ(box->sent("text")[0].a, "   ");
  EXPECT_EQ(fr(0).last_reply, u"   ");
}

}  // namespace
}  // namespace mirvo
