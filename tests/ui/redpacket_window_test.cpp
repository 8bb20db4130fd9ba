// The red-packet settings window driven through its widgets; the stored rule
// text and the flags are read back through the core.
#include "ui/redpacket_window.h"

#include <QLabel>
#include <QPushButton>
#include <filesystem>

#include "automation/red_packets.h"
#include "core/app_state.h"
#include "core/text_util.h"
#include "tests/ui/pick_lists.h"
#include "ui/notify.h"

namespace mirvo::ui::test {
namespace {

using W = hongbao_dlg;

// Tests address rows by the order in which SetUp adds the groups, so a new group belongs at the
// end. open() hands out a raw pointer, and no test here deletes its window after closing it.
class RedPacketWindowTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // Members that are friends are listed; 王五😀 is not one.
    Contacts::add_friend(A(u"Café 30°C"), "@f0");
    Contacts::add_friend(A(u"李四"), "@m0");
    Contacts::add_friend(A(u"運"), "@m2");
    Contacts::add_friend(A(u"赵六"), "@m3");
    // 王五😀 is a member of group 0 but not a friend, so the window lists two of its three members.
    // Row 1 of the member list is therefore 運, which is members[2] in the record.
    Contacts::add_group(A(u"工作群"), "@@g0",
                        {{"@m0", A(u"李四"), ""}, {"@m1", A(u"王五😀"), ""}, {"@m2", A(u"運"), ""}});
    Contacts::add_group(A(u"家人群©"), "@@g1", {{"@m3", A(u"赵六"), ""}});
    // This group has the same name as group 0 but other members, which shows what happens when a
    // rule names a group that exists twice.
    Contacts::add_group(A(u"工作群"), "@@g2", {{"@m0", A(u"李四"), ""}});
  }
  static W* open() {
    auto* w = new W();
    w->show();
    return w;
  }
  static CheckList& groups(const W& w) { return *w.control<CheckList>(W::kGroups); }
  static CheckList& members(const W& w) { return *w.control<CheckList>(W::kMembers); }
  static const wechat::GroupRecord& gr(int i) { return Contacts::gr(i); }
  // One sign per stored member, in record order and including members that the window does not
  // list. For group 0, "-++" means that 王五😀 and 運 are flagged.
  static std::string notify(int group) {
    std::string out;
    for (const auto& m : gr(group).members) out += m.redpacket_notify ? '+' : '-';
    return out;
  }
  std::string stored() const { return read_file("config.ini"); }
  // Clicks 确定 where the window places it.
  static void press_ok(W& w) {
    // The point (220, 455) lies inside the button's rectangle, which starts at (190, 445). childAt
    // returns whatever is topmost there, so the check also fails when another widget covers the
    // button. A failed ASSERT leaves only this helper, not the calling test.
    const QPoint at(190 + 30, 445 + 10);
    QWidget* button = w.childAt(at);
    ASSERT_EQ(button, w.control(W::kOk));
    QTest::mouseClick(button, Qt::LeftButton, {}, button->mapFrom(&w, at));
  }
};

TEST_F(RedPacketWindowTest, OpensOnTheStoredRules) {
  auto* login = new QWidget();
  login->setWindowTitle(kLoginWindowTitle);
  login->show();
  // Both groups named 工作群 are chosen; an item without members is ignored.
  write_file("config.ini", A(u"[红包通知]\r\n通知规则=工作群[:]運[:]王五😀[;]家人群©[;]\r\n"));
  W* w = open();
  EXPECT_FALSE(login->isVisible());
  EXPECT_EQ(w->windowTitle(), "Mirvo客服助手-红包提醒设置窗口");
  EXPECT_EQ(w->size(), QSize(440, 500));
  EXPECT_EQ(groups(*w).geometry(), QRect(20, 35, 200, 400));
  EXPECT_EQ(members(*w).geometry(), QRect(220, 35, 200, 400));
  EXPECT_EQ(w->control<QPushButton>(W::kOk)->geometry(), QRect(190, 445, 60, 20));
  EXPECT_EQ(w->control<QPushButton>(W::kOk)->text(), "确定");
  const QList<QLabel*> labels = w->findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 1);
  EXPECT_EQ(labels[0]->text(), "注意：红包通知只能发送给群里的好友，不能发给陌生人");
  EXPECT_EQ(labels[0]->geometry(), QRect(20, 10, 460, 20));
  EXPECT_EQ(groups(*w).horizontalHeaderItem(0)->text(), "群");
  EXPECT_EQ(groups(*w).columnWidth(0), 200);
  EXPECT_EQ(members(*w).horizontalHeaderItem(0)->text(), "群成员");

  // In name order: the two 工作群 (records 0 and 2), then 家人群© (record 1).
  EXPECT_EQ(texts(groups(*w)), QStringList({"工作群", "工作群", "家人群©"}));
  EXPECT_EQ(ticks(groups(*w)), "++-");
  EXPECT_EQ(notify(0), "-++");
  click_row(groups(*w), 0);
  EXPECT_EQ(texts(members(*w)), QStringList({"李四", "運"}));
  EXPECT_EQ(ticks(members(*w)), "-+");
  screenshot(*w, "redpacket");
}

TEST_F(RedPacketWindowTest, TicksFollowMembersAndOkStoresThem) {
  W* w = open();
  EXPECT_EQ(ticks(groups(*w)), "---");
  EXPECT_EQ(members(*w).rowCount(), 0);
  click_row(groups(*w), 0);
  EXPECT_EQ(ticks(members(*w)), "--");

  tick(members(*w), 0);
  EXPECT_EQ(ticks(groups(*w)), "+--");
  EXPECT_EQ(groups(*w).selected_row(), 0);
  EXPECT_EQ(gr(0).redpacket_enabled, 1);
  tick(members(*w), 1);
  EXPECT_EQ(notify(0), "+-+");
  tick(members(*w), 0);
  EXPECT_EQ(ticks(groups(*w)), "+--");
  tick(members(*w), 1);  // the last ticked member
  EXPECT_EQ(ticks(groups(*w)), "---");
  EXPECT_EQ(gr(0).redpacket_enabled, 0);
  EXPECT_EQ(notify(0), "---");

  // A group does not tick directly. Rows: records 0, 2, 1 (name order).
  tick(groups(*w), 2);
  EXPECT_EQ(ticks(groups(*w)), "---");
  EXPECT_EQ(gr(1).redpacket_enabled, 0);
  click_row(groups(*w), 2);
  tick(members(*w), 0);
  click_row(groups(*w), 0);
  tick(members(*w), 1);
  EXPECT_EQ(ticks(groups(*w)), "+-+");

  // Unticking a group drops every member's notice, unlisted ones too.
  Contacts::gr(0).members[1].redpacket_notify = 1;
  click_row(groups(*w), 1);
  tick(groups(*w), 0);
  EXPECT_EQ(groups(*w).selected_row(), 0);
  EXPECT_EQ(ticks(groups(*w)), "--+");
  EXPECT_EQ(ticks(members(*w)), "--");
  EXPECT_EQ(notify(0), "---");
  EXPECT_EQ(gr(0).redpacket_enabled, 0);

  tick(members(*w), 1);
  press_ok(*w);
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(w->result(), QDialog::Accepted);
  const std::string rules = A(u"工作群[:]運[;]家人群©[:]赵六[;]");
  EXPECT_EQ(stored(), A(u"[红包通知]\r\n通知规则=") + rules + "\r\n");
  for (int g = 0; g < 3; ++g) {
    Contacts::gr(g).redpacket_enabled = 0;
    for (auto& m : Contacts::gr(g).members) m.redpacket_notify = 0;
  }
  ASSERT_TRUE(load_redpacket_rules());
  // Read back, the rules name both groups called 工作群.
  EXPECT_EQ(build_redpacket_rules(), rules + A(u"工作群[;]"));
  EXPECT_EQ(notify(0), "--+");
}

TEST_F(RedPacketWindowTest, EscWritesNothingAndAFailedSaveIsTold) {
  W* w = open();
  click_row(groups(*w), 2);  // 家人群©, record 1
  tick(members(*w), 0);
  QTest::keyClick(&members(*w), Qt::Key_Escape);
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(w->result(), QDialog::Rejected);
  EXPECT_FALSE(std::filesystem::exists("config.ini"));
  EXPECT_EQ(gr(1).redpacket_enabled, 1);  // the choice lasts for this run

  std::filesystem::create_directory("config.ini");  // no file can take its place
  w = open();
  EXPECT_EQ(ticks(groups(*w)), "--+");
  const auto boxes = answer_boxes([&] { QTest::keyClick(&groups(*w), Qt::Key_Return); });
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "提示");
  EXPECT_EQ(boxes[0].text, "无法保存config.ini，请检查程序目录是否可写");
  EXPECT_TRUE(w->isVisible());
  std::filesystem::remove("config.ini");
  QTest::keyClick(&groups(*w), Qt::Key_Return);  // Enter is 确定
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(stored(), A(u"[红包通知]\r\n通知规则=家人群©[:]赵六[;]\r\n"));
}

}  // namespace
}  // namespace mirvo::ui::test
