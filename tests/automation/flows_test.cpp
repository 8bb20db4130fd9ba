// Scheduled mass messages, red-packet notices and the welcome sender, watched
// through a recording outbox; the fake clock supplies the times of day.
#include <gtest/gtest.h>

#include <ctime>

#include "automation/mass_tasks.h"
#include "automation/red_packets.h"
#include "automation/welcome.h"
#include "core/metrics.h"
#include "tests/automation/account_fixture.h"

namespace mirvo {
namespace {

using test::eventually;

class FlowTest : public test::AccountTest {
 protected:
  void set_local_time(int day, int h, int m, int s) {
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = day;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    t.tm_isdst = -1;
    fake_clock->set_wall_time(std::mktime(&t));
  }
  // Waits (real time, bounded) for a worker thread to get somewhere.
  static MassTask& arm(int slot, int h, int m, int s, const std::string& text,
                       const std::string& targets) {
    auto& t = mass_state().table;
    MassTask& task = t.tasks[slot];
    task = MassTask{1, h, m, s, targets, text};
    t.count = std::max(t.count, slot + 1);
    return task;
  }
  static bool idle() { return mass_state().mass_state == kMassIdle; }
};

TEST_F(FlowTest, TaskFiresOnceInsideItsFiveSeconds) {
  add_friend("A", "@a");
  MassTask& task = arm(0, 9, 0, 0, "morning", "A[;]");
  set_local_time(14, 10, 0, 0);  // armed after its time: waits for the next day
  schedule_tick();
  EXPECT_EQ(mass_state().mass_state, kMassWaiting);
  set_local_time(15, 8, 59, 59);
  schedule_tick();
  EXPECT_EQ(task.enabled, 1);
  set_local_time(15, 9, 0, 4);
  schedule_tick();
  EXPECT_EQ(task.enabled, 0);  // fired and disarmed
  ASSERT_TRUE(eventually(idle));
  auto texts = box->sent("text");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].to, "@a");
  EXPECT_EQ(texts[0].a, "morning");
  schedule_tick();  // disarmed: stays idle
  EXPECT_EQ(mass_state().mass_state, kMassIdle);

  arm(0, 9, 0, 0, "late", "A[;]");
  set_local_time(15, 9, 0, 5);  // one second past the window
  schedule_tick();
  EXPECT_EQ(mass_state().mass_state, kMassWaiting);
  EXPECT_EQ(mass_state().table.tasks[0].enabled, 1);

  // A task due in the day's last seconds keeps its window past midnight.
  arm(0, 23, 59, 58, "midnight", "A[;]");
  set_local_time(16, 0, 0, 1);
  schedule_tick();
  EXPECT_EQ(mass_state().table.tasks[0].enabled, 0);
  ASSERT_TRUE(eventually(idle));
}

TEST_F(FlowTest, OneTaskAtATimeAndFriendFirstTargets) {
  add_friend("Dup", "@dup1");
  add_friend("Dup", "@dup2");
  add_friend("Shared", "@shared_friend");
  add_group("Shared", "@@shared_group", {});
  add_group("Room", "@@room", {});
  arm(0, 12, 0, 0, "one", "Shared[;]Nobody[;]Dup[;]Room[;]Tail");
  arm(1, 12, 0, 0, "two", "Room[;]");
  set_local_time(14, 12, 0, 1);
  schedule_tick();
  EXPECT_EQ(mass_state().mass_state, kMassSending);
  schedule_tick();  // task two is not looked at while one is sending
  ASSERT_TRUE(eventually(idle));
  std::vector<std::string> to;
  for (auto& s : box->sent("text")) to.push_back(s.to);
  EXPECT_EQ(to, (std::vector<std::string>{"@shared_friend", "@dup1", "@@room"}));
  EXPECT_EQ(metrics().mass_messages_sent, 3u);
  EXPECT_EQ(mass_state().table.tasks[1].enabled, 1);  // its window passed meanwhile
}

TEST_F(FlowTest, PausesGrowWithTheTargetPosition) {
  std::string targets;
  for (int i = 0; i < 502; ++i) {
    add_friend("F" + std::to_string(i), "@f" + std::to_string(i));
    targets += "F" + std::to_string(i) + "[;]";
  }
  arm(0, 9, 0, 0, "all", targets);
  set_local_time(14, 9, 0, 0);
  const std::int64_t fired = fake_clock->now_ms();
  schedule_tick();
  ASSERT_TRUE(eventually([] { return mass_state().mass_state == kMassFinished || idle(); }));
  auto texts = box->sent("text");
  ASSERT_EQ(texts.size(), 502u);
  EXPECT_EQ(texts[0].at - fired, 600);  // the first send 600 ms after firing
  EXPECT_EQ(texts[500].at - texts[499].at, 600);
  EXPECT_EQ(texts[501].at - texts[500].at, 2000);  // the 502nd waits 2 s
  EXPECT_EQ(mass_state().send_list.progress, 501);
  ASSERT_TRUE(eventually(idle));
}

TEST_F(FlowTest, RedPacketNoticesNameMembersWithoutMarkup) {
  const std::string span = "<span class=\"emoji emoji1f604\"></span>";
  wechat::change_live_session([&](wechat::LiveSession& l) { l.own.NickName = "Bot" + span; });
  add_group(A(u"家") + span, "@@fam", {{"@a", "A" + span, ""}, {"@b", "B", ""}, {"@c", "C", ""}});
  add_group("Other", "@@other", {{"@a", "A", ""}});

  notify_red_packet(A(u"收到红包"), "@@fam");  // rules never applied: nothing
  EXPECT_TRUE(box->sent().empty());

  apply_redpacket_rules(A(u"家") + span + "[:]A" + span + "[:]C[;]Other[:]A[;]");
  notify_red_packet("no packet here", "@@fam");
  EXPECT_TRUE(box->sent().empty());
  notify_red_packet(A(u"A发了一个红包"), "@@fam");
  auto s = box->sent("text");
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].to, "@@fam");
  EXPECT_EQ(s[0].b, "group");
  EXPECT_EQ(s[0].a, A(u"我已通过[Mirvo微信机器人]通知群里的好友A,本群正在发红包！"));
  EXPECT_EQ(s[1].to, "@a");
  EXPECT_EQ(s[1].b, "friend");
  EXPECT_EQ(s[1].a, A(u"Bot通知您家群里正在发红包！"));
  EXPECT_EQ(s[2].to, "@@fam");
  EXPECT_EQ(s[3].to, "@c");
  EXPECT_EQ(s[3].at, s[0].at);  // no pause between the sends
}

TEST_F(FlowTest, WelcomeTextsLeaveNewestFirst) {
  for (int i = 0; i < 10; ++i) {
    wechat::WelcomeRequest r;
    r.UserName = "@n" + std::to_string(i);
    r.Text = "hi " + std::to_string(i);
    wechat::push_welcome(r);
  }
  wechat::push_welcome(wechat::WelcomeRequest{});  // an empty name is skipped
  ASSERT_TRUE(start_welcome_sender());
  ASSERT_TRUE(eventually([&] { return box->sent("text").size() == 10; }));
  auto s = box->sent("text");
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(s[i].to, "@n" + std::to_string(9 - i));
    EXPECT_EQ(s[i].b, "");
    if (i > 0) {
      EXPECT_EQ(s[i].at - s[i - 1].at, 200);
    }
  }
  EXPECT_EQ(s[9].at - s[0].at, 1800);  // ten texts within about two seconds
}

}  // namespace
}  // namespace mirvo
