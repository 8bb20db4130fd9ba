// Stored texts of the automation (listen rules, mass tasks, red-packet rules)
// and what they do to the contact tables; nothing here touches the network.
#include <gtest/gtest.h>

#include "automation/behaviour.h"
#include "automation/dispatcher.h"
#include "automation/listen_rules.h"
#include "automation/mass_tasks.h"
#include "automation/red_packets.h"
#include "automation/rule_text.h"
#include "core/app_state.h"
#include "core/profile.h"
#include "tests/automation/account_fixture.h"

namespace mirvo {
namespace {

using test::M;

TEST(RuleText, SplitItems) {
  EXPECT_EQ(split_items("a[;]b[;]tail", kItemEnd, 100, 999),
            (std::vector<std::string>{"a", "b"}));  // trailing stretch ignored
  EXPECT_EQ(split_items("[;][;]", kItemEnd, 100, 999), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(split_items("a[;]b[;]c[;]", kItemEnd, 2, 999).size(), 2u);
  // Cut on a character boundary, never inside a two-byte character.
  EXPECT_EQ(split_items(A(u"甲乙丙[;]"), kItemEnd, 100, 5), (std::vector<std::string>{A(u"甲乙")}));
  GroupItem g = split_group_item("G[:]M1[:]M2", 499);
  EXPECT_EQ(g.group, "G");
  EXPECT_EQ(g.members, (std::vector<std::string>{"M1", "M2"}));
  // 遊 and 嘯 end in the byte '[': a separator is found only where a character starts.
  EXPECT_EQ(split_items(A(u"遊;]x[;]嘯[;]"), kItemEnd, 100, 999),
            (std::vector<std::string>{A(u"遊;]x"), A(u"嘯")}));
  g = split_group_item(A(u"群遊:]甲[:]嘯:]乙[:]運"), 499);
  EXPECT_EQ(g.group, A(u"群遊:]甲"));
  EXPECT_EQ(g.members, (std::vector<std::string>{A(u"嘯:]乙"), A(u"運")}));
}

class ListenRulesTest : public test::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    add_friend("F1", "@f1");
    add_friend("F2", "@f2");
    add_friend("F1", "@f1b");  // a second friend named F1
    add_friend("H", "@fh");    // shares its name with a group
    add_group("G", "@@g", {{"@m1", "M1", ""}, {"@m2", "M2", ""}, {"@m3", "M3", ""}});
    add_group("H", "@@h", {});
    add_group("G", "@@g2", {{"@x1", "M1", ""}});  // a second group named G
  }
};

TEST_F(ListenRulesTest, ParseMarksEveryNamedContact) {
  parse_rule_text("F1[;]G[:]M1[:]M3[;]F2[;][=>]H[;]F2[;]ignored");
  EXPECT_EQ(fr(0).listen_watch, 1);
  EXPECT_EQ(fr(2).listen_watch, 1);  // both friends named F1
  EXPECT_EQ(fr(1).listen_watch, 1);
  EXPECT_EQ(fr(3).listen_watch, 0);
  EXPECT_EQ(gr(0).listen_watch, 1);
  EXPECT_EQ(gr(0).members[0].listen_watch, 1);
  EXPECT_EQ(gr(0).members[1].listen_watch, 0);
  EXPECT_EQ(gr(0).members[2].listen_watch, 1);
  EXPECT_EQ(gr(2).listen_watch, 1);  // both groups named G
  EXPECT_EQ(gr(2).members[0].listen_watch, 1);
  // A target name marks a friend and a group alike.
  EXPECT_EQ(fr(3).forward_target, 1);
  EXPECT_EQ(gr(1).forward_target, 1);
  EXPECT_EQ(fr(1).forward_target, 1);
  EXPECT_EQ(fr(0).forward_target, 0);
}

TEST_F(ListenRulesTest, GroupItemWithoutMembersIsAFriendName) {
  parse_rule_text("G[;]H[;][=>]");
  EXPECT_EQ(gr(0).listen_watch, 0);
  EXPECT_EQ(gr(1).listen_watch, 0);
  EXPECT_EQ(fr(3).listen_watch, 1);  // the friend named H
  // A text without the arrow names no targets; "DefaultName" names nothing.
  parse_rule_text("F2[;]");
  EXPECT_EQ(fr(1).listen_watch, 1);
  parse_rule_text(kMissing);
  EXPECT_EQ(fr(0).listen_watch, 0);
}

TEST_F(ListenRulesTest, BuildWritesTheSlotAndCompilesThePlan) {
  fr(1).listen_watch = 1;
  gr(0).listen_watch = 1;
  gr(0).members[1].listen_watch = 1;
  gr(0).members[2].listen_watch = 1;
  fr(3).forward_target = 1;
  gr(1).forward_target = 1;
  gr(1).listen_watch = 1;  // ticked without members: stored without "[:]"
  listen_state().table.current_rule = 2;
  build_rule_text();
  EXPECT_EQ(listen_state().table.rules[2], "F2[;]G[:]M2[:]M3[;]H[;][=>]H[;]H[;]");

  auto plan = listen_state().plan();
  EXPECT_EQ(plan->watched_friends, (std::vector<std::string>{"@f2"}));
  ASSERT_EQ(plan->watched_groups.size(), 2u);
  EXPECT_EQ(plan->watched_groups[0].user_name, "@@g");
  EXPECT_EQ(plan->watched_groups[0].member_user_names, (std::vector<std::string>{"@m2", "@m3"}));
  EXPECT_EQ(plan->watched_groups[0].member_nick_names, (std::vector<std::string>{"M2", "M3"}));
  EXPECT_EQ(plan->target_friends, (std::vector<std::string>{"@fh"}));
  EXPECT_EQ(plan->target_groups, (std::vector<std::string>{"@@h"}));
  EXPECT_EQ(listen_state().listening_enabled, 0);  // building does not switch it on

  // The stored text reads back to the same flags (the member-less group is lost).
  clear_listen_flags();
  parse_rule_text(listen_state().table.rules[2]);
  EXPECT_EQ(gr(0).members[1].listen_watch, 1);
  EXPECT_EQ(gr(1).listen_watch, 0);
}

TEST_F(ListenRulesTest, EnableReplacesThePreviousRuleWhole) {
  auto& t = listen_state().table;
  t.rules[0] = "F1[;][=>]F2[;]";
  t.rules[1] = "G[:]M2[;][=>]H[;]";
  t.count = 2;
  auto before = listen_state().plan();
  ASSERT_TRUE(enable_rule(0));
  EXPECT_EQ(app().last_notice(), u"已启用监听规则-F1[;][=>]F2[;]");
  EXPECT_EQ(before->watched_friends.size(), 0u);  // a held plan never changes under its reader
  ASSERT_TRUE(enable_rule(1));
  auto plan = listen_state().plan();
  EXPECT_TRUE(plan->watched_friends.empty());
  EXPECT_EQ(plan->target_friends, (std::vector<std::string>{"@fh"}));
  EXPECT_EQ(plan->target_groups, (std::vector<std::string>{"@@h"}));
  EXPECT_EQ(fr(0).listen_watch, 0);
  EXPECT_EQ(fr(1).forward_target, 0);
  EXPECT_EQ(listen_state().listening_enabled, 1);

  EXPECT_FALSE(enable_rule(2));
  EXPECT_EQ(app().last_notice(), u"未选中任何规则");
  stop_listening();
  EXPECT_EQ(app().last_notice(), u"已停止监听");
  EXPECT_EQ(listen_state().listening_enabled, 0);
  EXPECT_EQ(gr(0).members[1].listen_watch, 0);
  EXPECT_EQ(gr(1).forward_target, 0);
}

TEST_F(ListenRulesTest, PlanListsStopAtTheirBound) {
  for (int i = 0; i < 120; ++i) {
    int f = add_friend("T" + std::to_string(i) + std::string(280, 'x'), "@t" + std::to_string(i));
    fr(f).forward_target = 1;
  }
  compile_plan();
  EXPECT_EQ(listen_state().plan()->target_friends.size(), kPlanListMax);
  // The rule text keeps whole items below its bound, the arrow always in.
  std::string text = rule_text_from_flags();
  EXPECT_LE(text.size(), kRuleTextMax);
  EXPECT_GT(text.size(), kRuleTextMax - 300);
  EXPECT_EQ(text.substr(0, 4), "[=>]");
  EXPECT_EQ(text.substr(text.size() - 3), "[;]");
}

TEST_F(ListenRulesTest, StorageReadsTheStoredFormat) {
  write_file("config.ini", A(u"[监听规则]\r\n总数=3\r\n规则0=张三[;][=>]李四[;]\r\n"
                             u"规则2=G[:]M1[;][=>]\r\n"));
  load_rules();
  auto& t = listen_state().table;
  EXPECT_EQ(t.count, 3);
  EXPECT_EQ(t.rules[0], A(u"张三[;][=>]李四[;]"));
  EXPECT_EQ(t.rules[1], kMissing);
  EXPECT_EQ(t.rules[2], "G[:]M1[;][=>]");

  ASSERT_TRUE(delete_rule(1));
  EXPECT_EQ(read_file("config.ini"),
            A(u"[监听规则]\r\n总数=2\r\n规则0=张三[;][=>]李四[;]\r\n规则1=G[:]M1[;][=>]\r\n"));
  t.current_rule = t.count;
  t.rules[t.current_rule] = "F1[;][=>]";
  ASSERT_TRUE(commit_rule());
  EXPECT_EQ(t.count, 3);
  load_rules();
  EXPECT_EQ(t.rules[2], "F1[;][=>]");

  struct Case {
    std::string total;
    int count;
  } cases[] = {{"12", kMaxRules}, {"-1", 0}, {"abc", 0}, {"DefaultName", 0}};
  for (const auto& c : cases) {
    write_file("config.ini", A(u"[监听规则]\r\n总数=") + c.total + "\r\n");
    load_rules();
    EXPECT_EQ(t.count, c.count) << c.total;
  }
}

TEST(MassTaskLine, FormatAndParse) {
  MassTask t;
  t.hour = 9;
  t.minute = 5;
  t.text = "T";
  t.targets = "A[;]B[;]";
  EXPECT_EQ(format_task_line(t), "[$ 9- 5- 0$][$T$][$A[;]B[;]$]");

  MassTask back;
  ASSERT_TRUE(parse_task_line(A(u"[$23-59-58$][$你好$][$张三[;]群[;]$]"), back));
  EXPECT_EQ(back.hour, 23);
  EXPECT_EQ(back.minute, 59);
  EXPECT_EQ(back.second, 58);
  EXPECT_EQ(back.text, A(u"你好"));
  EXPECT_EQ(back.targets, A(u"张三[;]群[;]"));

  MassTask kept = back;
  EXPECT_FALSE(parse_task_line("garbage line", kept));
  EXPECT_EQ(kept.text, back.text);
  // Truncated lines give empty fields instead of reading past the text.
  MassTask cut;
  ASSERT_TRUE(parse_task_line("[$ 7-", cut));
  EXPECT_EQ(cut.hour, 7);
  EXPECT_EQ(cut.minute, 0);
  EXPECT_EQ(cut.text, "");
  EXPECT_EQ(cut.targets, "");
}

class MassTasksTest : public test::AccountTest {};

TEST_F(MassTasksTest, StorageLoadsDisarmedAndKeepsFormat) {
  const std::string file =
      A(u"[群发任务]\r\n总数=2\r\n任务0=[$ 9- 5- 0$][$早上好$][$张三[;]$]\r\n"
        u"任务1=[$18- 0-30$][$晚安$][$群A[;]李四[;]$]\r\n");
  write_file("config.ini", file);
  auto& t = mass_state().table;
  t.tasks[0].enabled = 1;
  load_tasks();
  EXPECT_EQ(t.count, 2);
  EXPECT_EQ(t.tasks[0].enabled, 0);
  EXPECT_EQ(t.tasks[1].second, 30);
  EXPECT_EQ(t.tasks[1].targets, A(u"群A[;]李四[;]"));
  ASSERT_TRUE(save_tasks());
  EXPECT_EQ(read_file("config.ini"), file);  // a file written here reads back identically

  // A missing task key leaves its slot as it was; a count above ten loads ten.
  write_file("config.ini", A(u"[群发任务]\r\n总数=11\r\n"));
  load_tasks();
  EXPECT_EQ(t.count, kMaxTasks);
  EXPECT_EQ(t.tasks[0].text, A(u"早上好"));

  ASSERT_TRUE(delete_task(0));
  EXPECT_EQ(t.count, kMaxTasks - 1);
  EXPECT_EQ(t.tasks[0].text, A(u"晚安"));

  // The editor's save of a new task appends it; a full table takes no more.
  t.current_task = t.count;
  ASSERT_TRUE(commit_task());
  EXPECT_EQ(t.count, kMaxTasks);
  t.current_task = kMaxTasks;
  EXPECT_FALSE(commit_task());
}

TEST(MassPause, BySendPosition) {
  EXPECT_EQ(mass_pause_ms(0), 600);
  EXPECT_EQ(mass_pause_ms(500), 600);
  EXPECT_EQ(mass_pause_ms(501), 2000);
  EXPECT_EQ(mass_pause_ms(1000), 2000);
  EXPECT_EQ(mass_pause_ms(1001), 3000);
  EXPECT_EQ(mass_pause_ms(2001), 6000);
}

class RedPacketRulesTest : public test::AccountTest {};

TEST_F(RedPacketRulesTest, ApplyBuildAndStore) {
  add_group("G", "@@g", {{"@a", "A", "dispA"}, {"@b", "B", ""}, {"@c", "C", ""}});
  add_group("H", "@@h", {{"@c", "C", ""}});
  add_group("K", "@@k", {{"@d", "D", ""}});
  // K without members is ignored; dispA is a DisplayName, never matched.
  apply_redpacket_rules("G[:]A[:]C[:]dispA[;]K[;]H[:]C[;]X[:]Y[;]tail[:]Z");
  EXPECT_EQ(gr(0).redpacket_enabled, 1);
  EXPECT_EQ(gr(0).members[0].redpacket_notify, 1);
  EXPECT_EQ(gr(0).members[1].redpacket_notify, 0);
  EXPECT_EQ(gr(0).members[2].redpacket_notify, 1);
  EXPECT_EQ(gr(1).members[0].redpacket_notify, 1);
  EXPECT_EQ(gr(2).redpacket_enabled, 0);
  EXPECT_EQ(build_redpacket_rules(), "G[:]A[:]C[;]H[:]C[;]");
  add_friend("C", "@c");
  add_friend("A", "@a");
  EXPECT_EQ(redpacket_member_rows(0), (std::vector<int>{0, 2}));  // friends only
  EXPECT_TRUE(redpacket_member_rows(7).empty());

  gr(2).redpacket_enabled = 1;  // ticked without members: does not survive a reload
  ASSERT_TRUE(save_redpacket_rules());
  EXPECT_EQ(profile_read(kConfigIni, A(u"红包通知"), A(u"通知规则"), kMissing),
            "G[:]A[:]C[;]H[:]C[;]K[;]");
  gr(2).redpacket_enabled = 0;
  gr(0).redpacket_enabled = 0;
  ASSERT_TRUE(load_redpacket_rules());
  EXPECT_EQ(gr(0).redpacket_enabled, 1);
  EXPECT_EQ(gr(2).redpacket_enabled, 0);

  // A hand-made file in the stored format; "DefaultName" means no rules.
  write_file("config.ini", A(u"[红包通知]\r\n通知规则=K[:]D[;]\r\n"));
  ASSERT_TRUE(load_redpacket_rules());
  EXPECT_EQ(gr(2).members[0].redpacket_notify, 1);
  write_file("config.ini", A(u"[红包通知]\r\n通知规则=DefaultName\r\n"));
  EXPECT_FALSE(load_redpacket_rules());
}

TEST(StripTags, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {A(u"好友<span class=\"emoji emoji1f604\"></span>小明"), A(u"好友小明")},
      {"a<b>c<d", "ac"},  // an unclosed tag ends the text
      {"<span></span>", "empty"},
      {"", "empty"},
      {"x>y", "x>y"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_tags(c.in), c.want) << c.in;
  std::string long_text = "a" + A(u"中") + std::string(1200, 'b');
  EXPECT_EQ(strip_tags(long_text).size(), kStripTagsMax);
  std::string wide_only;
  for (int i = 0; i < 600; ++i) wide_only += A(u"中");
  EXPECT_EQ(strip_tags("a" + wide_only).size(), 999u);  // 1 + 499 whole characters
  EXPECT_EQ(strip_tags(wide_only).size(), 998u);        // never half a character
}

TEST(SameDisplayName, Cases) {
  const std::string span = "<span class=\"emoji emoji1f604\"></span>";
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {span + A(u"小明"), A(u"小明"), true},
      {A(u"小明") + span, A(u"小明"), true},
      {A(u"小明"), A(u"小红"), false},
      {"", "", true},
      {"bob<span unclosed", "bob", true},  // an unclosed span runs to the end
      {std::string(300, 'x') + "tail", std::string(300, 'x'), true},  // 300 steps
      {std::string(299, 'x') + "y", std::string(299, 'x'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_display_name(c.a, c.b), c.same) << c.a;
}

}  // namespace
}  // namespace mirvo
