#include "ui/settings_windows.h"

#include <QApplication>
#include <QImage>
#include <QTest>
#include <filesystem>

#include "automation/behaviour.h"
#include "core/text_util.h"
#include "tests/ui/ui_fixture.h"
#include "ui/feature_dialog.h"

namespace mirvo::ui::test {
namespace {

class BehaviourWindowTest : public UiTest {
 protected:
  // The boxes show the settings as they are when the window opens, so a test sets behaviour()
  // first.
  mysetting_dlg* open() {
    auto* w = new mysetting_dlg();
    w->show();
    return w;
  }
};

TEST_F(BehaviourWindowTest, OpensOnTheSettingsAndAdoptsDefaultTexts) {
  BehaviourSettings& b = behaviour();
  b.welcome_enabled = 0;
  b.auto_select_new_friends = 1;
  b.group_mention_only = 0;
  mysetting_dlg* w = open();
  EXPECT_EQ(w->windowTitle(), "基本设置");
  EXPECT_EQ(w->size(), QSize(359, 313));
  EXPECT_EQ(w->picture(), 171);
  EXPECT_TRUE(w->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_FALSE(w->check(1018)->isChecked());
  EXPECT_TRUE(w->check(1017)->isChecked());
  EXPECT_FALSE(w->check(1016)->isChecked());
  EXPECT_EQ(w->text(1001)->text(), "%$很高兴和你成为微信好友");
  EXPECT_EQ(w->text(1002)->text(), "欢迎%$加入本群，和大家认识一下吧");
  // About as long as its 194 px field (longer in most faces): the whole text
  // is a tooltip away, and follows the edits.
  QLineEdit* group = w->text(1002);
  EXPECT_EQ(group->toolTip(), group->text());
  group->setText(QStringLiteral("欢迎%$"));
  EXPECT_EQ(group->toolTip(), QStringLiteral("欢迎%$"));
  group->setText(QStringLiteral("欢迎%$加入本群，和大家认识一下吧"));
  screenshot(*w, "behaviour_settings");

  // Esc saves nothing, but the defaults stay in effect for the run.
  QTest::keyClick(w->text(1001), Qt::Key_Escape);
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(w->result(), QDialog::Rejected);
  EXPECT_FALSE(std::filesystem::exists("config.ini"));
  EXPECT_EQ(b.friend_welcome_text(), default_friend_welcome_text());
  EXPECT_EQ(b.group_welcome_text(), default_group_welcome_text());

  // Stored texts show as they are, in the local code page.
  b.set_friend_welcome_text(A(u"你好 %$ 運誠 é°©🎉"));
  EXPECT_EQ(open()->text(1001)->text(), "你好 %$ 運誠 é°©🎉");
}

TEST_F(BehaviourWindowTest, LabelClicksFlipBoxAndSettingAtOnce) {
  BehaviourSettings& b = behaviour();
  mysetting_dlg* w = open();
  // Each row gives the first and last pixel of one label's area, then two points outside it. The
  // first area runs from (76, 56) to (274, 75), so x 275 and y 76 already miss.
  const struct {
    QPoint at;
    int id;  // 0: nothing flips
  } cases[] = {
      {{76, 56}, 1018},  {{274, 75}, 1018},  {{275, 60}, 0},  {{76, 76}, 0},
      {{76, 124}, 1017}, {{254, 143}, 1017}, {{255, 130}, 0}, {{100, 149}, 0},
      {{76, 150}, 1016}, {{254, 169}, 1016}, {{150, 170}, 0}, {{75, 160}, 0},
  };
  // The order must match the box ids: entry i belongs to box 1016 + i.
  std::atomic<int>* settings[] = {&b.group_mention_only, &b.auto_select_new_friends,
                                  &b.welcome_enabled};
  for (const auto& c : cases) {
    const std::string where = std::to_string(c.at.x()) + "," + std::to_string(c.at.y());
    bool before[3];
    // The state carries over from case to case, so each click is judged against a fresh snapshot
    // and not against fixed values.
    for (int i = 0; i < 3; ++i) before[i] = w->check(1016 + i)->isChecked();
    click(*w, c.at);
    for (int i = 0; i < 3; ++i) {
      const bool flipped = 1016 + i == c.id;
      // Comparing with != inverts the old state only for the box that should flip. At (76, 56)
      // that is i = 2, box 1018; the other two must equal their snapshot.
      EXPECT_EQ(w->check(1016 + i)->isChecked(), before[i] != flipped) << where;
      // No 确定 has been pressed, so a label click has to write the setting itself.
      EXPECT_EQ(*settings[i] != 0, w->check(1016 + i)->isChecked()) << where;
    }
  }
  // Ticking the box itself changes the setting only on 确定.
  const int was = b.welcome_enabled;
  // This click lands on the check box widget, not on the label area, and takes the other path: the
  // box changes and the setting waits.
  QTest::mouseClick(w->check(1018), Qt::LeftButton);
  EXPECT_EQ(b.welcome_enabled.load(), was);
  EXPECT_TRUE(w->isVisible());
}

TEST_F(BehaviourWindowTest, ConfirmationStoresEverySetting) {
  const QString friend_text = QStringLiteral("Hi %$ 運誠 é°©🎉");
  const std::string stored =
      A(u"[其他设置]\r\n只回复@=0\r\n自动选中=1\r\n欢迎词=1\r\n"
        u"好友欢迎词=Hi %$ 運誠 é°©🎉\r\n群欢迎词=Hello %$\r\n");
  // Three ways to confirm must give the same file. The two points are opposite corners of the
  // painted button's area, (141, 253) and (219, 279).
  const struct {
    const char* how;
    std::function<void(mysetting_dlg&)> confirm;
  } ways[] = {
      {"the painted button",
       [](mysetting_dlg& w) {
         click(w, {141, 253});
       }},
      {"its far corner",
       [](mysetting_dlg& w) {
         click(w, {219, 279});
       }},
      {"Enter", [](mysetting_dlg& w) { QTest::keyClick(w.text(1002), Qt::Key_Return); }},
  };
  for (const auto& way : ways) {
    // The file is removed each round, so the one read at the end comes from this round's
    // confirmation.
    std::filesystem::remove("config.ini");
    BehaviourSettings& b = behaviour();
    // The flags start opposite to the expected file. One click on each box turns 0, 0, 1 into 1,
    // 1, 0.
    b.welcome_enabled = 0;
    b.auto_select_new_friends = 0;
    b.group_mention_only = 1;
    mysetting_dlg* w = open();
    QTest::mouseClick(w->check(1018), Qt::LeftButton);
    QTest::mouseClick(w->check(1017), Qt::LeftButton);
    QTest::mouseClick(w->check(1016), Qt::LeftButton);
    // The box opens with a text in it, which has to go before typing.
    w->text(1001)->clear();
    QTest::keyClicks(w->text(1001), "Hi ");
    // keyClicks suits plain ASCII, so only "Hi " is typed. mid(3) skips those three characters and
    // the rest is inserted directly, emoji included.
    w->text(1001)->insert(friend_text.mid(3));
    w->text(1002)->selectAll();
    // The first typed character replaces the selection, so no old text is left.
    QTest::keyClicks(w->text(1002), "Hello %$");
    // Just outside the button nothing happens.
    click(*w, {140, 253});
    ASSERT_TRUE(w->isVisible()) << way.how;
    way.confirm(*w);
    EXPECT_FALSE(w->isVisible()) << way.how;
    EXPECT_EQ(w->result(), QDialog::Accepted) << way.how;
    // The whole file is compared byte for byte, so the order of the keys, the line ends and the
    // local code page all count.
    EXPECT_EQ(read_file("config.ini"), stored) << way.how;
  }
  // Read back through the core.
  BehaviourSettings& b = behaviour();
  // These two are changed in memory first, so that load_settings() has something to restore from
  // the file.
  b.welcome_enabled = 0;
  b.set_friend_welcome_text("");
  load_settings();
  EXPECT_EQ(b.welcome_enabled.load(), 1);
  EXPECT_EQ(b.auto_select_new_friends.load(), 1);
  EXPECT_EQ(b.group_mention_only.load(), 0);
  EXPECT_EQ(b.friend_welcome_text(), A(friend_text.toStdU16String()));
}

TEST_F(BehaviourWindowTest, UnwritableFileIsToldAndSettingsStay) {
  // A directory of that name keeps the file from being written.
  std::filesystem::create_directory("config.ini");
  mysetting_dlg* w = open();
  w->text(1002)->setText("G %$");
  const auto boxes = answer_boxes([&] { click(*w, {180, 265}); });
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "提示");
  EXPECT_EQ(boxes[0].text, kSaveFailed);
  // The new text is in effect although saving failed; the save does not roll the settings back.
  EXPECT_EQ(behaviour().group_welcome_text(), "G %$");
}

class WorkingHoursWindowTest : public UiTest {
 protected:
  mirvo_setting_dlg* open() {
    auto* w = new mirvo_setting_dlg();
    w->show();
    return w;
  }
  // Edits 1000 to 1002 are the start's hour, minute and second, 1003 to 1005 the stop's. They are
  // disabled while the switch is off, so callers turn it on first. An empty value types nothing
  // and leaves the box empty after del().
  void type(mirvo_setting_dlg& w, const std::array<const char*, 6>& values) {
    for (int i = 0; i < 6; ++i) {
      w.edit(1000 + i)->selectAll();
      w.edit(1000 + i)->del();
      QTest::keyClicks(w.edit(1000 + i), values[i]);
    }
  }
  // The switch's track just above its knob.
  static QColor track(QWidget& w) { return w.grab().toImage().pixelColor(69 + 22, 50 + 2); }
};

TEST_F(WorkingHoursWindowTest, OpensOnTheCurrentValues) {
  mirvo_setting_dlg* w = open();
  EXPECT_EQ(w->windowTitle(), "定时设置");
  EXPECT_EQ(w->size(), QSize(359, 313));
  EXPECT_EQ(w->picture(), 142);
  const QRect boxes[6] = {{104, 148, 42, 21}, {178, 148, 42, 21}, {252, 148, 42, 21},
                          {104, 193, 42, 21}, {178, 193, 42, 21}, {252, 193, 42, 21}};
  // Numbers are shown without leading zeros, and the values are filled in even though the switch
  // is off and the edits are disabled.
  const char* values[6] = {"8", "30", "0", "18", "0", "0"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(w->edit(1000 + i)->geometry(), boxes[i]) << i;
    EXPECT_EQ(w->edit(1000 + i)->text(), values[i]) << i;
    EXPECT_FALSE(w->edit(1000 + i)->isEnabled()) << i;
  }
  EXPECT_FALSE(w->switch_on());
  // Kept from the window that is off, to be compared with the same pixel of the one that is on.
  const QColor off = track(*w);
  screenshot(*w, "working_hours_off");

  behaviour().schedule_enabled = 1;
  behaviour().set_working_hours({{7, 5, 9}, {23, 59, 59}});
  mirvo_setting_dlg* on = open();
  EXPECT_TRUE(on->switch_on());
  EXPECT_TRUE(on->edit(1005)->isEnabled());
  EXPECT_EQ(on->edit(1001)->text(), "5");
  EXPECT_EQ(on->edit(1003)->text(), "23");
  const QColor green = track(*on);
  EXPECT_GT(green.green(), green.red() + 60);        // the picture's switch, on
  EXPECT_LT(std::abs(off.green() - off.red()), 20);  // the off switch drawn over it
  screenshot(*on, "working_hours_on");
}

TEST_F(WorkingHoursWindowTest, SwitchAreaFlipsTheCopyOnly) {
  mirvo_setting_dlg* w = open();
  // The area includes both corners, (64, 48) and (117, 74). The other four points each lie one
  // pixel beyond one of its sides.
  const struct {
    QPoint at;
    bool flips;
  } cases[] = {{{64, 48}, true},  {{117, 74}, true}, {{118, 60}, false},
               {{63, 60}, false}, {{90, 47}, false}, {{90, 75}, false}};
  for (const auto& c : cases) {
    // The first case turns the switch on and the second turns it off again, so the expected state
    // is worked out from the one before the click.
    const bool before = w->switch_on();
    click(*w, c.at);
    EXPECT_EQ(w->switch_on(), before != c.flips) << c.at.x() << "," << c.at.y();
    EXPECT_EQ(w->edit(1002)->isEnabled(), w->switch_on());
  }
  EXPECT_EQ(behaviour().schedule_enabled.load(), 0);
}

TEST_F(WorkingHoursWindowTest, ConfirmationChecksTheTimes) {
  // Hours up to 23 and minutes and seconds up to 59 pass. The gap is counted across midnight:
  // 23:59:58 to 0:00:03 is 5 seconds and too small, while 8:00:00 to 8:00:10 is accepted.
  const struct {
    std::array<const char*, 6> edits;
    const char16_t* notice;  // nullptr: accepted
  } cases[] = {
      {{"9", "0", "0", "17", "30", "0"}, nullptr},
      {{"24", "0", "0", "18", "0", "0"}, u"时间格式输入错误!"},
      {{"8", "60", "0", "18", "0", "0"}, u"时间格式输入错误!"},
      {{"8", "0", "-1", "18", "0", "0"}, u"时间格式输入错误!"},
      {{"8", "0", "0", "18", "75", "0"}, u"时间格式输入错误!"},
      {{"8", "0", "0", "8", "0", "5"}, u"开始时间和停止时间间隔太小!"},
      {{"23", "59", "58", "0", "0", "3"}, u"开始时间和停止时间间隔太小!"},
      {{"8", "0", "0", "8", "0", "10"}, nullptr},
      {{"x", "", "7", "0", "0", "30"}, nullptr},  // not a number counts as 0
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.edits[0]) + ":" + c.edits[1] + ":" + c.edits[2] + "-" +
                             c.edits[3] + ":" + c.edits[4] + ":" + c.edits[5];
    // Emptied so that a notice from an earlier case cannot pass for this one's; accepted cases
    // expect it to stay empty.
    app().post_notice(u"");
    // An accepted case leaves the schedule on. Without this reset the next window would open
    // switched on, and the click at (90, 60) would turn it off.
    behaviour().schedule_enabled = 0;
    mirvo_setting_dlg* w = open();
    click(*w, {90, 60});  // switch on
    type(*w, c.edits);
    click(*w, {122, 250});
    const WorkingHours h = behaviour().working_hours();
    // The values take effect whatever the verdict.
    EXPECT_EQ(h.start.hour, decimal_value(c.edits[0])) << what;
    EXPECT_EQ(h.stop.second, decimal_value(c.edits[5])) << what;
    if (c.notice) {
      EXPECT_EQ(app().last_notice(), c.notice) << what;
      EXPECT_TRUE(w->isVisible()) << what;
      // After a refusal the typed hours are stored but the schedule stays off, so they do not
      // start to apply.
      EXPECT_EQ(behaviour().schedule_enabled.load(), 0) << what;
    } else {
      EXPECT_EQ(app().last_notice(), u"") << what;
      EXPECT_FALSE(w->isVisible()) << what;
      EXPECT_EQ(behaviour().schedule_enabled.load(), 1) << what;
    }
    // The window is still queried after it closed and is freed here, so it must not delete itself
    // on closing.
    delete w;
  }
}

TEST_F(WorkingHoursWindowTest, WaysOutAndIn) {
  // The points are corners of the click areas: 取消 from (211, 250) to (295, 288), the cross from
  // (330, 1) to (358, 26), and the far corner of 确定 at (206, 288).
  const struct {
    const char* how;
    std::function<void(mirvo_setting_dlg&)> act;
    bool accepted;
  } ways[] = {
      {"取消",
       [](mirvo_setting_dlg& w) {
         click(w, {211, 250});
       },
       false},
      {"取消 corner",
       [](mirvo_setting_dlg& w) {
         click(w, {295, 288});
       },
       false},
      {"close cross",
       [](mirvo_setting_dlg& w) {
         click(w, {330, 1});
       },
       false},
      {"close corner",
       [](mirvo_setting_dlg& w) {
         click(w, {358, 26});
       },
       false},
      {"Esc", [](mirvo_setting_dlg& w) { QTest::keyClick(w.edit(1000), Qt::Key_Escape); }, false},
      {"确定 corner",
       [](mirvo_setting_dlg& w) {
         click(w, {206, 288});
       },
       true},
      {"Enter", [](mirvo_setting_dlg& w) { QTest::keyClick(w.edit(1004), Qt::Key_Enter); }, true},
  };
  for (const auto& way : ways) {
    behaviour().schedule_enabled = 0;
    mirvo_setting_dlg* w = open();
    click(*w, {100, 70});   // switch on
    // x 210 lies past the last column of 确定, 206, and before the first of 取消, 211; the window must
    // stay open.
    click(*w, {210, 270});  // between 确定 and 取消
    ASSERT_TRUE(w->isVisible()) << way.how;
    way.act(*w);
    EXPECT_FALSE(w->isVisible()) << way.how;
    // The switch was turned on in every round, so a 0 here shows that leaving without 确定 drops the
    // change.
    EXPECT_EQ(behaviour().schedule_enabled.load(), way.accepted ? 1 : 0) << way.how;
    delete w;
  }
}

TEST_F(WorkingHoursWindowTest, DraggedByTheLeftButton) {
  mirvo_setting_dlg* w = open();
  // The position is read only once the window is exposed, because the window system may still
  // place it while it is being shown.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  const QPoint start = w->pos();
  // The drag starts at a point outside the switch, the buttons and the cross, where a press has no
  // other meaning.
  QTest::mousePress(w, Qt::LeftButton, {}, QPoint(30, 260));
  QTest::mouseMove(w, QPoint(70, 290));
  // The window has followed the pointer by (40, 30), so the pointer at (70, 290) is over the
  // window's own (30, 260) again.
  QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(30, 260));
  EXPECT_EQ(w->pos(), start + QPoint(40, 30));
  EXPECT_TRUE(w->isVisible());
}

}  // namespace
}  // namespace mirvo::ui::test
