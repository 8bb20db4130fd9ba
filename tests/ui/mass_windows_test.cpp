#include "ui/mass_windows.h"

#include <QHeaderView>
#include <filesystem>

#include "automation/mass_tasks.h"
#include "core/text_util.h"
#include "tests/ui/pick_lists.h"

namespace mirvo::ui::test {
namespace {

class MassWindowsTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // The name 張三 belongs to two friends and one group. The editor tests depend on this clash, and
    // on the order of these calls, which is the order of the rows in the editor's lists.
    Contacts::add_friend(A(u"張三"), "@f1");
    Contacts::add_friend(A(u"運誠 🎉"), "@f2");
    Contacts::add_friend(A(u"張三"), "@f3");
    Contacts::add_group(A(u"張三"), "@@g1", {});
    Contacts::add_group(A(u"群A"), "@@g2", {});
  }
  // Loads `tasks` task lines through the core, as the main window does.
  void load(const std::vector<std::u16string>& lines) {
    // The total must match the number of lines, and the indices run from 0. Two lines give 总数=2,
    // 任务0 and 任务1, the same layout the tests later expect the windows to write back.
    std::u16string file = u"[群发任务]\r\n总数=" + utf8_to_wide(std::to_string(lines.size()));
    for (std::size_t i = 0; i < lines.size(); ++i)
      file += u"\r\n任务" + utf8_to_wide(std::to_string(i)) + u"=" + lines[i];
    write_file("config.ini", A(file + u"\r\n"));
    load_tasks();
  }
  MassTask_dlg* open() {
    // Shown with show() and not exec(), so the test carries on while the window is open.
    auto* w = new MassTask_dlg();
    w->show();
    return w;
  }
  static QPushButton* button(QDialog& w, int id) {
    // Controls carry their numeric id as object name, so id 1006 is looked up as "1006". An id
    // without a matching control yields null.
    return w.findChild<QPushButton*>(QString::number(id));
  }
  static void press(QDialog& w, int id) { QTest::mouseClick(button(w, id), Qt::LeftButton); }
  static ReportList& list(QDialog& w, int id) {
    // The id must exist in the window, because the result is dereferenced at once.
    return *w.findChild<ReportList*>(QString::number(id));
  }
  static QStringList column(QTableWidget& l, int c) {
    QStringList out;
    for (int r = 0; r < l.rowCount(); ++r) out << l.item(r, c)->text();
    return out;
  }
  static QLineEdit* edit(QDialog& w, int id) {
    return w.findChild<QLineEdit*>(QString::number(id));
  }
  // Clears the prefilled value first, then types key by key, so the field handles the text as it
  // would a user's input.
  static void retype(QLineEdit* e, const char* text) {
    e->selectAll();
    e->del();
    QTest::keyClicks(e, text);
  }
  void set_local_time(int h, int m, int s) {
    // Keeps today's date and replaces the time of day. With tm_isdst at -1, mktime works out
    // itself whether daylight saving applies, so the hour stays the one asked for.
    std::tm t = local_now();
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    t.tm_isdst = -1;
    fake_clock->set_wall_time(std::mktime(&t));
  }
  MassTaskTable& table() { return mass_state().table; }
};

// A stored task is time, message and targets, each between [$ and $]. The time parts are padded
// with a space to two places, so " 9- 5- 0" is 09:05:00, and every target name is followed by [;],
// the last one too.
const std::u16string kMorning = u"[$ 9- 5- 0$][$早上好$][$張三[;]群A[;]$]";
const std::u16string kNight = u"[$18- 0-30$][$晚安 é°©$][$運誠 🎉[;]$]";

TEST_F(MassWindowsTest, ManagerListsTheTasksAndArmsThem) {
  load({kMorning, kNight});
  // Set before the window opens, because the window takes its selected row from it; row 1 is
  // expected to be selected below.
  table().current_task = 1;
  MassTask_dlg* w = open();
  EXPECT_EQ(w->windowTitle(), "Dialog");
  EXPECT_FALSE(w->windowFlags() & Qt::FramelessWindowHint);
  ReportList& l = list(*w, 1004);
  ASSERT_EQ(l.columnCount(), 2);
  EXPECT_EQ(l.horizontalHeaderItem(0)->text(), "状态");
  EXPECT_EQ(l.horizontalHeaderItem(1)->text(), "任务列表");
  EXPECT_EQ(l.columnWidth(0), 40);
  EXPECT_EQ(l.columnWidth(1), 2000);
  EXPECT_TRUE(l.showGrid());
  EXPECT_EQ(l.selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_EQ(column(l, 0), QStringList({"停止", "停止"}));
  EXPECT_EQ(column(l, 1),
            QStringList({QString::fromStdU16String(kMorning), QString::fromStdU16String(kNight)}));
  EXPECT_EQ(l.selected_row(), 1);
  const QStringList captions = {"新建任务", "退出", "编辑任务", "删除任务", "启用", "停止"};
  const int ids[] = {1, 2, 1003, 1005, 1006, 1007};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(button(*w, ids[i])->text(), captions[i]) << ids[i];

  // Taken before the first press, so the comparison further down covers both arming and disarming.
  const std::string stored = read_file("config.ini");
  press(*w, 1006);
  EXPECT_EQ(column(l, 0), QStringList({"停止", "启用"}));
  EXPECT_EQ(table().tasks[1].enabled, 1);
  // Row 0 is armed and then disarmed again while row 1 stays armed, which shows that the buttons
  // act on the selected row alone.
  click_row(l, 0);
  press(*w, 1006);
  screenshot(*w, "mass_manager");
  press(*w, 1007);
  EXPECT_EQ(column(l, 0), QStringList({"停止", "启用"}));
  EXPECT_EQ(table().tasks[0].enabled, 0);
  EXPECT_EQ(table().tasks[1].enabled, 1);
  EXPECT_EQ(read_file("config.ini"), stored);  // arming is not saved

  // Without a selected row the row buttons do nothing (no editor opens).
  l.clearSelection();
  for (int id : {1003, 1005, 1006, 1007}) press(*w, id);
  EXPECT_EQ(table().count, 2);
  EXPECT_EQ(column(l, 0), QStringList({"停止", "启用"}));

  // A restart leaves every task disarmed.
  load_tasks();
  EXPECT_EQ(table().tasks[1].enabled, 0);

  press(*w, 2);
  EXPECT_FALSE(w->isVisible());
}

TEST_F(MassWindowsTest, NewTaskThroughTheEditor) {
  set_local_time(10, 57, 8);
  load({kMorning});
  MassTask_dlg* w = open();
  when_modal<MassMsg>([&](MassMsg& e) {
    EXPECT_EQ(e.windowTitle(), "定时群发");
    // Five minutes ahead, each "%2d".
    EXPECT_EQ(edit(e, 1003)->text(), "11");
    EXPECT_EQ(edit(e, 1004)->text(), " 2");
    EXPECT_EQ(edit(e, 1005)->text(), " 8");
    auto* text = e.findChild<QPlainTextEdit*>("1021");
    EXPECT_TRUE(text->toPlainText().isEmpty());
    ReportList& friends = list(e, 1010);
    ReportList& groups = list(e, 1016);
    EXPECT_EQ(friends.horizontalHeaderItem(0)->text(), "好友列表");
    EXPECT_EQ(groups.horizontalHeaderItem(0)->text(), "群列表");
    EXPECT_EQ(friends.columnWidth(0), 300);
    EXPECT_EQ(groups.columnWidth(0), 300);
    // Names in pinyin order (yun, zhang; qun, zhang), not table order.
    EXPECT_EQ(texts(friends), QStringList({"運誠 🎉", "張三", "張三"}));
    EXPECT_EQ(texts(groups), QStringList({"群A", "張三"}));
    EXPECT_EQ(ticks(friends) + ticks(groups), "-----");
    retype(edit(e, 1003), "7");
    retype(edit(e, 1004), "30");
    retype(edit(e, 1005), "abc");
    QTest::keyClicks(text, "Hi ");
    text->insertPlainText(QStringLiteral("運誠 é°© 🎉"));
    tick(groups, 0);   // 群A
    tick(friends, 0);  // 運誠 🎉
    screenshot(e, "mass_editor");
    press(e, 1);
  });
  press(*w, 1);
  ASSERT_EQ(table().count, 2);
  EXPECT_EQ(table().current_task, 1);
  EXPECT_EQ(read_file("config.ini"),
            A(u"[群发任务]\r\n总数=2\r\n任务0=" + kMorning +
              u"\r\n任务1=[$ 7-30- 0$][$Hi 運誠 é°© 🎉$][$運誠 🎉[;]群A[;]$]\r\n"));
  ReportList& l = list(*w, 1004);
  EXPECT_EQ(l.item(1, 1)->text(), "[$ 7-30- 0$][$Hi 運誠 é°© 🎉$][$運誠 🎉[;]群A[;]$]");
  EXPECT_EQ(l.item(1, 0)->text(), "停止");
  EXPECT_EQ(l.selected_row(), 1);

  // Cancelled: nothing added, current_task follows the selection, the
  // section is written again all the same.
  click_row(l, 0);
  std::filesystem::remove("config.ini");
  when_modal<MassMsg>([&](MassMsg& e) { QTest::keyClick(&e, Qt::Key_Escape); });
  press(*w, 1);
  EXPECT_EQ(table().count, 2);
  EXPECT_EQ(table().current_task, 0);
  EXPECT_EQ(l.rowCount(), 2);
  EXPECT_NE(read_file("config.ini").find(A(u"总数=2")), std::string::npos);
}

TEST_F(MassWindowsTest, EditorTicksTheTaskTargetsAndRewritesThem) {
  load({kNight, kMorning});
  MassTask_dlg* w = open();
  click_row(list(*w, 1004), 1);
  when_modal<MassMsg>([&](MassMsg& e) {
    // Plain decimal when editing; a shared name ticks the first friend only.
    EXPECT_EQ(edit(e, 1003)->text(), "9");
    EXPECT_EQ(edit(e, 1004)->text(), "5");
    EXPECT_EQ(edit(e, 1005)->text(), "0");
    EXPECT_EQ(e.findChild<QPlainTextEdit*>("1021")->toPlainText(), "早上好");
    ReportList& friends = list(e, 1010);
    ReportList& groups = list(e, 1016);
    EXPECT_EQ(ticks(friends), "-+-");  // the first 張三, below 運誠 🎉
    EXPECT_EQ(ticks(groups), "+-");    // 群A
    press(e, 1006);
    EXPECT_EQ(ticks(friends) + ticks(groups), "+++++");
    press(e, 1007);
    EXPECT_EQ(ticks(friends) + ticks(groups), "-----");
    tick(friends, 2);                                // the second 張三
    tick(groups, 1);                                 // the group 張三
    QTest::keyClick(edit(e, 1005), Qt::Key_Return);  // Enter is 确定
  });
  press(*w, 1003);
  EXPECT_EQ(table().count, 2);
  // The second 張三 friend is ticked, but the name alone is what is stored.
  EXPECT_EQ(table().tasks[1].targets, A(u"張三[;]張三[;]"));
  EXPECT_EQ(list(*w, 1004).selected_row(), 1);

  // 取消 still rewrites the section, unchanged.
  write_file("config.ini", A(u"[群发任务]\r\n总数 = 2\r\n任务1=x\r\n任务0=y\r\n"));
  when_modal<MassMsg>([&](MassMsg& e) { press(e, 2); });
  press(*w, 1003);
  EXPECT_EQ(read_file("config.ini"), A(u"[群发任务]\r\n总数=2\r\n任务0=" + kNight +
                                       u"\r\n任务1=[$ 9- 5- 0$][$早上好$][$張三[;]張三[;]$]\r\n"));
}

TEST_F(MassWindowsTest, TenTasksAtMostAndDeleteMovesUp) {
  std::vector<std::u16string> lines;
  // The seconds hold each task's index, so a task can still be recognised after a deletion has
  // moved it.
  for (int i = 0; i < 10; ++i)
    lines.push_back(u"[$ 8- 0- " + utf8_to_wide(std::to_string(i)) + u"$][$t$][$$]");
  load(lines);
  MassTask_dlg* w = open();
  auto boxes = answer_boxes([&] { press(*w, 1); });
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "提示");
  EXPECT_EQ(boxes[0].text, "群发任务总数不能超过10个");
  EXPECT_EQ(table().count, 10);

  ReportList& l = list(*w, 1004);
  // Deleting index 3 moves the task with second 4 into its place. After reloading, index 8 must
  // hold second 9, so the file has closed the gap too.
  click_row(l, 3);
  press(*w, 1005);
  EXPECT_EQ(table().count, 9);
  EXPECT_EQ(l.rowCount(), 9);
  EXPECT_EQ(table().tasks[3].second, 4);
  EXPECT_EQ(l.item(3, 1)->text(), "[$ 8- 0- 4$][$t$][$$]");
  load_tasks();  // what was saved
  EXPECT_EQ(table().count, 9);
  EXPECT_EQ(table().tasks[8].second, 9);

  // A file that cannot be written is told; the table keeps the change.
  std::filesystem::remove("config.ini");
  // A directory with the file's name makes the write fail. The count still drops from 9 to 8, in
  // the table and in the list.
  std::filesystem::create_directory("config.ini");
  click_row(l, 0);
  boxes = answer_boxes([&] { press(*w, 1005); });
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "提示");
  EXPECT_EQ(boxes[0].text, kSaveFailed);
  EXPECT_EQ(table().count, 8);
  EXPECT_EQ(l.rowCount(), 8);
}

}  // namespace
}  // namespace mirvo::ui::test
