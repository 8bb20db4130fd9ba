#include "wechat/tables.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <type_traits>

#include "core/app_state.h"
#include "core/text_util.h"
#include "tests/support/test_env.h"

namespace mirvo::wechat {
namespace {

class TablesTest : public test::TestEnv {};

FriendRecord friend_named(const std::string& user) {
  FriendRecord f;
  f.UserName = user;
  f.NickName = "n" + user;
  return f;
}

TEST_F(TablesTest, FixedTextCutsAtCharacterBoundaryAndZeroByte) {
  FixedText<4> t;
  t = A(u"中文");  // two 2-byte characters: only one fits in 3 bytes
  EXPECT_EQ(t.str(), A(u"中"));
  t = std::string_view("ab\0cd", 5);
  EXPECT_EQ(t.str(), "ab");
  FixedText<6> emoji;
  emoji = A(u"a\U0001F600");  // a 4-byte GB18030 sequence never splits
  EXPECT_EQ(emoji.str(), A(u"a\U0001F600"));
  emoji = A(u"ab\U0001F600");
  EXPECT_EQ(emoji.str(), "ab");
}

TEST_F(TablesTest, RemovalKeepsOrderAndLastRemovalOnlyLowersCount) {
  TableLock t;
  for (const char* u : {"@a", "@b", "@c"}) ASSERT_TRUE(append_friend(friend_named(u)));
  wx().friends[1].auto_reply = 1;
  EXPECT_TRUE(remove_friend(0));
  ASSERT_EQ(wx().friends.size(), 2u);
  EXPECT_EQ(wx().friends[0].UserName, "@b");
  EXPECT_EQ(wx().friends[0].auto_reply, 1);
  EXPECT_EQ(find_friend("@c"), 1);
  EXPECT_TRUE(remove_friend(1));
  EXPECT_EQ(find_friend("@c"), -1);
  EXPECT_FALSE(remove_friend(5));
  EXPECT_FALSE(remove_friend(-1));
  EXPECT_EQ(wx().friends.size(), 1u);
}

TEST_F(TablesTest, AppendsStopAtCapacity) {
  TableLock t;
  for (int i = 0; i < kMaxFriends; ++i)
    ASSERT_TRUE(append_friend(friend_named("@" + std::to_string(i))));
  EXPECT_FALSE(append_friend(friend_named("@extra")));
  EXPECT_EQ(wx().friends.size(), static_cast<std::size_t>(kMaxFriends));
  GroupRecord g;
  g.UserName = "@@g";
  g.members.resize(kMaxMembers + 5);
  ASSERT_TRUE(append_group(std::move(g)));
  EXPECT_EQ(wx().groups[0].member_count(), kMaxMembers);
  for (int i = 0; i < kMaxWelcome; ++i) ASSERT_TRUE(push_welcome(WelcomeRequest{}));
  EXPECT_FALSE(push_welcome(WelcomeRequest{}));
}

TEST_F(TablesTest, StacksAreLastInFirstOut) {
  for (int type : {1, 3, 34}) {
    IncomingMessage m;
    m.MsgType = type;
    push_incoming(m);
  }
  EXPECT_EQ(pop_incoming_wait(0)->MsgType, 34);
  EXPECT_EQ(pop_incoming()->MsgType, 3);
  EXPECT_EQ(pop_incoming()->MsgType, 1);
  EXPECT_FALSE(pop_incoming());
  EXPECT_FALSE(pop_incoming_wait(0));

  WelcomeRequest a, b;
  a.Text = "first";
  b.Text = "second";
  push_welcome(a);
  push_welcome(b);
  EXPECT_EQ(pop_welcome()->Text, "second");
  EXPECT_EQ(pop_welcome()->Text, "first");
  EXPECT_FALSE(pop_welcome());
}

TEST_F(TablesTest, FullIncomingStackMakesThePushWaitForRoom) {
  auto numbered = [](int i) {
    IncomingMessage m;
    m.CreateTime = i;
    return m;
  };
  for (int i = 0; i < kMaxIncoming; ++i) push_incoming(numbered(i));
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    push_incoming(numbered(kMaxIncoming));
    pushed = true;
  });
  // The producer cannot finish before a pop makes room.
  EXPECT_EQ(incoming_count(), kMaxIncoming);
  EXPECT_FALSE(pushed);
  EXPECT_EQ(pop_incoming()->CreateTime, kMaxIncoming - 1);
  producer.join();
  EXPECT_EQ(incoming_count(), kMaxIncoming);
  EXPECT_EQ(pop_incoming()->CreateTime, kMaxIncoming);

  // Once stop is asked nothing waits: what arrives is kept for the exit path.
  push_incoming(numbered(-1));
  app().stopping = true;
  push_incoming(numbered(-2));
  EXPECT_EQ(incoming_count(), kMaxIncoming + 1);
}

TEST_F(TablesTest, WaitingPopWakesOnPushAndEndsOnStop) {
  std::thread pusher([] {
    IncomingMessage m;
    m.MsgType = 10000;
    push_incoming(m);
  });
  auto got = pop_incoming_wait(60000);
  pusher.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->MsgType, 10000);
  app().stopping = true;
  EXPECT_FALSE(pop_incoming_wait(60000));  // returns once stop is asked, not after a minute
}

TEST_F(TablesTest, TheLiveSessionIsReadWholeWhileALoginWritesIt) {
  // The link thread reads the session to send an answer while the login
  // thread publishes it: a reader sees one login's values, never a mix.
  std::atomic<bool> done{false};
  std::thread login([&] {
    for (int i = 0; i < 20000; ++i) {
      const std::string n = std::to_string(i);
      change_live_session([&](LiveSession& s) {
        s.credentials.skey = "@crypt_" + n;
        s.credentials.wxsid = "sid" + n;
        s.own.UserName = "@own" + n;
      });
    }
    done = true;
  });
  int reads = 0, mixed = 0;
  while (!done || reads == 0) {
    const std::shared_ptr<const LiveSession> s = live_session();
    ASSERT_TRUE(s);
    ++reads;
    if (s->credentials.skey.empty()) continue;  // before the first publication
    const std::string n = s->credentials.skey.substr(7);
    mixed += s->credentials.wxsid != "sid" + n || s->own.UserName != "@own" + n;
  }
  login.join();
  EXPECT_EQ(mixed, 0) << reads << " reads";
  EXPECT_EQ(live_session()->credentials.skey, "@crypt_19999");
}

TEST_F(TablesTest, MembersKeepTheirTextsWhenCopied) {
  MemberRecord m("@u", A(u"昵称"), std::string(300, 'd'));
  m.redpacket_notify = 1;
  MemberRecord copy = m;
  m.set_names("@v", "", "");
  EXPECT_EQ(copy.UserName(), "@u");
  EXPECT_EQ(copy.NickName(), A(u"昵称"));
  EXPECT_EQ(copy.DisplayName().size(), 199u);
  EXPECT_EQ(copy.redpacket_notify, 1);
  EXPECT_EQ(m.NickName(), "");
}

// Names short enough to sit in the record and names that need a block of their
// own, with multi-byte local-code-page characters (運 and 誠 end in 0x5C), cut
// at a character boundary at each field's width, through copies and moves.
TEST_F(TablesTest, MemberNamesRoundTripAndAreCutAtTheirWidths) {
  const std::string user = "@" + std::string(32, 'a');
  const std::string nick = A(u"é°©運\U0001F600");
  // 誠 would end past the 199 bytes a nick holds.
  const std::string long_nick = std::string(198, 'n') + A(u"誠");
  struct Case {
    std::string user, nick, display;
    std::string want_user, want_nick, want_display;
  } cases[] = {
      {user, nick, "", user, nick, ""},
      {user, nick, A(u"群"), user, nick, A(u"群")},
      {user, std::string(20, 'n'), "", user, std::string(20, 'n'), ""},
      {user, std::string(20, 'n'), "d", user, std::string(20, 'n'), "d"},
      {user, long_nick, A(u"運誠"), user, std::string(198, 'n'), A(u"運誠")},
      {std::string(120, 'u'), "", long_nick, std::string(99, 'u'), "", std::string(198, 'n')},
      {"", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    MemberRecord m(c.user, c.nick, c.display);
    m.listen_watch = 1;
    std::vector<MemberRecord> moved;
    moved.push_back(m);
    moved.push_back(std::move(m));
    MemberRecord assigned("@x", "y", "z");
    assigned = moved[1];
    MemberRecord taken(std::string(60, 'h'), "", "");
    taken = std::move(moved[0]);
    for (const MemberRecord* r : {&moved[1], &assigned, &taken}) {
      EXPECT_EQ(r->UserName(), c.want_user);
      EXPECT_EQ(r->NickName(), c.want_nick);
      EXPECT_EQ(r->DisplayName(), c.want_display);
      EXPECT_EQ(r->listen_watch, 1);
    }
    // A record renamed from its own texts keeps them.
    assigned.set_names(assigned.DisplayName(), assigned.UserName(), assigned.NickName());
    EXPECT_EQ(assigned.UserName(), c.want_display.substr(0, 99));
    EXPECT_EQ(assigned.NickName(), c.want_user);
    EXPECT_EQ(assigned.DisplayName(), c.want_nick);
  }
}

// Records move (not copy) when a table grows: a group's members are not
// duplicated on every append.
static_assert(std::is_nothrow_move_constructible_v<GroupRecord>);
static_assert(std::is_nothrow_move_constructible_v<FriendRecord>);

TEST_F(TablesTest, HistoryRingGrowsAndClears) {
  FriendRecord f;
  for (int i = 1; i < kHistorySize; ++i) ASSERT_EQ(f.append_history({u"t", u"", u""}), i);
  EXPECT_EQ(f.append_history({u"last", u"", u""}), kHistorySize);
  f.clear_history();
  EXPECT_EQ(f.history_count, 0);
  EXPECT_TRUE(f.history.empty());
}

struct SplitCase {
  std::u16string content;
  int addressed;
  std::string sender;
  std::u16string mention;
  std::u16string text;
};

TEST_F(TablesTest, SplitGroupMessage) {
  const std::u16string emoji = u"<span class=\"emoji emoji1f604\"></span>";
  const SplitCase cases[] = {
      {u"@abc:<br/>hello", 0, "@abc", u"", u"hello"},
      {u"hello", 1, "", u"", u"hello"},
      {u"", 0, "", u"", u""},
      {u"@m1:<br/>@Name?text", 1, "@m1", u"Name", u"text"},
      // The special space arrives as a real U+2005 in GB18030.
      {u"@m1:<br/>@张三\u2005你好", 1, "@m1", u"张三", u"你好"},
      // Without a special space the blank ends the name; an emoji span inside
      // the name (it contains a blank) is kept whole.
      {u"@m1:<br/>@A" + emoji + u"B hi there", 1, "@m1", u"A" + emoji + u"B", u"hi there"},
      {u"@m1:<br/>@A" + emoji + u"B?hi", 1, "@m1", u"A" + emoji + u"B", u"hi"},
      // A friend's text starting with @ and a group system text stay whole.
      {u"@Bob hi", 1, "", u"", u"@Bob hi"},
      {u"@@g1:<br/>x", 0, "", u"", u"x"},
  };
  for (const auto& c : cases) {
    std::string content = wide_to_ansi(c.content);
    FixedText<150> sender = "old";
    FixedText<200> mention = "old";
    int addressed = split_group_message(content, sender, mention);
    SCOPED_TRACE(wide_to_utf8(c.content));
    EXPECT_EQ(addressed, c.addressed);
    EXPECT_EQ(content, wide_to_ansi(c.text));
    if (!c.content.empty()) {
      EXPECT_EQ(sender.str(), c.sender);
      EXPECT_EQ(mention.str(), wide_to_ansi(c.mention));
    }
  }
}

TEST_F(TablesTest, SplitGroupMessageLongMentionFallsBackToBlankAndLogs) {
  std::string content = "@m1:<br/>@" + std::string(150, 'x') + "?" + " rest";
  FixedText<150> sender;
  FixedText<200> mention;
  EXPECT_EQ(split_group_message(content, sender, mention), 1);
  // The "?" lies past the 100-byte walk, so the blank is the delimiter.
  EXPECT_EQ(mention.str(), std::string(150, 'x') + "?");
  EXPECT_EQ(content, "rest");
  EXPECT_NE(read_file("log_0.txt").find("nick too long"), std::string::npos);
}

}  // namespace
}  // namespace mirvo::wechat
