// The rows and ticks of the listen-rule editor and the red-packet window, as
// the core keeps them: contacts found again by UserName, groups following
// their members.
#include "automation/rule_picks.h"

#include <gtest/gtest.h>

#include "tests/automation/account_fixture.h"

namespace mirvo {
namespace {

using test::M;

class RulePicksTest : public test::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    add_friend("F1", "@f1");
    add_friend("F2", "@f2");
    add_group("G", "@@g", {{"@a", "A", ""}, {"@b", "B", ""}, {"@c", "C", ""}});
    add_group("H", "@@h", {{"@c", "C", ""}});
  }
  static std::vector<std::string> names(const std::vector<PickRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.name + (r.ticked ? "+" : "") + "/" + r.user);
    return out;
  }
};

TEST_F(RulePicksTest, RowsShowTheFlagTheyEdit) {
  fr(1).listen_watch = 1;
  gr(1).forward_target = 1;
  gr(0).redpacket_enabled = 1;
  gr(0).members[1].listen_watch = 1;
  gr(0).members[2].redpacket_notify = 1;
  EXPECT_EQ(names(friend_picks(PickFlag::kListenWatch)),
            (std::vector<std::string>{"F1/@f1", "F2+/@f2"}));
  EXPECT_EQ(names(friend_picks(PickFlag::kRedPacket)),
            (std::vector<std::string>{"F1/@f1", "F2/@f2"}));
  EXPECT_EQ(names(group_picks(PickFlag::kForwardTarget)),
            (std::vector<std::string>{"G/@@g", "H+/@@h"}));
  EXPECT_EQ(names(group_picks(PickFlag::kRedPacket)),
            (std::vector<std::string>{"G+/@@g", "H/@@h"}));
  EXPECT_EQ(names(listen_member_picks("@@g")), (std::vector<std::string>{"A/@a", "B+/@b", "C/@c"}));
  EXPECT_TRUE(listen_member_picks("@@gone").empty());
  // Only members that are friends can get the private notice.
  add_friend("C", "@c");
  add_friend("A", "@a");
  EXPECT_EQ(names(redpacket_member_picks("@@g")), (std::vector<std::string>{"A/@a", "C+/@c"}));
  EXPECT_TRUE(redpacket_member_picks("@@gone").empty());
}

TEST_F(RulePicksTest, TicksFindTheirContactByUserName) {
  // The table changed after the rows were read: F2 moved up a place.
  const auto rows = friend_picks(PickFlag::kListenWatch);
  {
    wechat::TableLock lock;
    wechat::remove_friend(0);
  }
  EXPECT_TRUE(set_friend_flag(rows[1].user, PickFlag::kForwardTarget, true));
  EXPECT_EQ(fr(0).forward_target, 1);
  EXPECT_EQ(fr(0).listen_watch, 0);
  EXPECT_FALSE(set_friend_flag(rows[0].user, PickFlag::kListenWatch, true));  // gone
  EXPECT_FALSE(set_friend_flag("@f2", PickFlag::kRedPacket, true));
  EXPECT_TRUE(set_group_target("@@h", true));
  EXPECT_EQ(gr(1).forward_target, 1);
  EXPECT_TRUE(set_group_target("@@h", false));
  EXPECT_EQ(gr(1).forward_target, 0);
  EXPECT_FALSE(set_group_target("@@gone", true));
}

TEST_F(RulePicksTest, WatchedGroupFollowsItsMembers) {
  EXPECT_TRUE(watch_member("@@g", "@a", true));
  EXPECT_TRUE(watch_member("@@g", "@c", true));
  EXPECT_EQ(gr(0).listen_watch, 1);
  EXPECT_TRUE(watch_member("@@g", "@a", false));  // C still watched
  EXPECT_EQ(gr(0).listen_watch, 1);
  EXPECT_FALSE(watch_member("@@g", "@c", false));
  EXPECT_EQ(gr(0).listen_watch, 0);
  EXPECT_EQ(gr(1).listen_watch, 0);  // the same member in another group is untouched
  EXPECT_FALSE(watch_member("@@gone", "@a", true));

  watch_member("@@g", "@a", true);
  watch_member("@@g", "@b", true);
  unwatch_group("@@g");
  EXPECT_EQ(gr(0).listen_watch, 0);
  for (const auto& m : gr(0).members) EXPECT_EQ(m.listen_watch, 0);
}

TEST_F(RulePicksTest, RedPacketGroupFollowsItsListedMembers) {
  add_friend("A", "@a");
  add_friend("B", "@b");
  // C is no friend: the stored rules may name it, but the window never lists it.
  gr(0).members[2].redpacket_notify = 1;
  EXPECT_TRUE(notify_member("@@g", "@a", true));
  EXPECT_EQ(gr(0).redpacket_enabled, 1);
  EXPECT_TRUE(notify_member("@@g", "@b", true));
  EXPECT_TRUE(notify_member("@@g", "@a", false));
  EXPECT_FALSE(notify_member("@@g", "@b", false));
  EXPECT_EQ(gr(0).redpacket_enabled, 0);
  EXPECT_EQ(gr(0).members[0].redpacket_notify, 0);
  EXPECT_FALSE(notify_member("@@gone", "@a", true));

  notify_member("@@g", "@a", true);
  disable_redpacket_group("@@g");
  EXPECT_EQ(gr(0).redpacket_enabled, 0);
  for (const auto& m : gr(0).members) EXPECT_EQ(m.redpacket_notify, 0);  // C too
}

}  // namespace
}  // namespace mirvo
