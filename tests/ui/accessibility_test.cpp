// Every window read as assistive technology reads it, through its QAccessible
// tree: each control has a name (painted click areas included), the expected
// ones are there with their roles and states, and no internal id is a text.
#include <QAccessible>
#include <QApplication>
#include <QHeaderView>
#include <QTest>
#include <QTreeWidget>
#include <functional>
#include <memory>

#include "automation/behaviour.h"
#include "automation/chat_records.h"
#include "core/app_state.h"
#include "core/text_util.h"
#include "tests/ui/pick_lists.h"
#include "ui/exit_confirm.h"
#include "ui/image_window.h"
#include "ui/listen_windows.h"
#include "ui/login_progress_window.h"
#include "ui/main_window.h"
#include "ui/mass_windows.h"
#include "ui/qr_login_window.h"
#include "ui/record_viewer.h"
#include "ui/redpacket_window.h"
#include "ui/send_window.h"
#include "ui/settings_windows.h"
#include "ui/sign_in_window.h"

namespace mirvo::ui::test {
namespace {

struct Node {
  QAccessible::Role role;
  QString name;
  QAccessible::State state;
  QString all_text;  // name, value and description together
};

void walk(QAccessibleInterface* a, std::vector<Node>& out, int depth = 0) {
  if (!a || !a->isValid() || depth > 40) return;
  const QAccessible::State s = a->state();
  if (s.invisible) return;
  out.push_back({a->role(), a->text(QAccessible::Name), s,
                 a->text(QAccessible::Name) + u'|' + a->text(QAccessible::Value) + u'|' +
                     a->text(QAccessible::Description)});
  for (int i = 0; i < a->childCount(); ++i) walk(a->child(i), out, depth + 1);
}

std::vector<Node> tree_of(QWidget& w) {
  std::vector<Node> out;
  walk(QAccessible::queryAccessibleInterface(&w), out);
  return out;
}

// What a user can act on or type into.
bool is_control(const Node& n) {
  switch (n.role) {
    case QAccessible::Button:
    case QAccessible::CheckBox:
    case QAccessible::PageTab:
    case QAccessible::EditableText:
    case QAccessible::Table:
    case QAccessible::Tree:
    case QAccessible::List:
    case QAccessible::ComboBox:
    case QAccessible::SpinBox:
      return true;
    case QAccessible::Cell:
      return n.state.checkable;
    default:
      return false;
  }
}

struct Expect {
  QAccessible::Role role;
  QString name;
  int state = 0;  // 1 checked/selected, 0 either, -1 not
};

class AccessibilityTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // No service answers: the windows that fetch something show their failure.
    app().settings.login_host = "127.0.0.1:1";
    app().settings.primary_host = "127.0.0.1:1";
    app().settings.analytics_host = "127.0.0.1:1";
    Contacts::add_friend(A(u"李四<span class=\"emoji emoji1f604\"></span>"), "@80b180d7aa", 1);
    Contacts::add_friend(A(u"運誠"), "@f1");
    Contacts::add_group(A(u"技术群"), "@@fc17ee", {{"@80b180d7aa", A(u"李四"), ""}});
  }

  // Reads `w` and checks every control is named, `wanted` is there, and no
  // text holds one of the contacts' ids.
  void check(QWidget& w, const std::vector<Expect>& wanted, const char* shot) {
    SCOPED_TRACE(w.windowTitle().toStdString() + " " + w.metaObject()->className());
    w.show();
    QApplication::processEvents();
    const std::vector<Node> nodes = tree_of(w);
    ASSERT_FALSE(nodes.empty());
    EXPECT_FALSE(nodes.front().name.isEmpty()) << "the window itself";
    for (const Node& n : nodes) {
      if (is_control(n)) {
        EXPECT_FALSE(n.name.trimmed().isEmpty()) << "a control of role " << n.role << " unnamed";
      }
      for (const char* id : {"@80b180d7aa", "@f1", "@@fc17ee"})
        EXPECT_FALSE(n.all_text.contains(QString::fromLatin1(id)))
            << "the id " << id << " in " << n.all_text.toStdString();
    }
    for (const Expect& e : wanted) {
      auto found = std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) {
        return n.role == e.role && n.name == e.name;
      });
      if (found == nodes.end()) {
        ADD_FAILURE() << "no " << e.role << " named " << e.name.toStdString();
        continue;
      }
      const bool on = found->state.checked || found->state.selected;
      if (e.state != 0) {
        EXPECT_EQ(on, e.state == 1) << e.name.toStdString();
      }
    }
    screenshot(w, shot);
  }
  static Expect button(const char* name) { return {QAccessible::Button, QString::fromUtf8(name)}; }
  static Expect edit(const char* name) {
    return {QAccessible::EditableText, QString::fromUtf8(name)};
  }
};

TEST_F(AccessibilityTest, MainWindowNamesEveryAreaAndNoId) {
  auto* w = new MainWindow();
  w->tick();
  std::vector<Expect> wanted;
  for (const char* b : {"最小化", "关闭", "停止", "聊天记录", "定时", "设置", "帮助", "教机器人",
                        "提建议", "监听转发", "定时群发", "红包通知", "全选", "取消全选", "查找"})
    wanted.push_back(button(b));
  wanted.push_back({QAccessible::PageTab, QStringLiteral("微信好友"), 1});
  wanted.push_back({QAccessible::PageTab, QStringLiteral("微信群"), -1});
  wanted.push_back(edit("查找昵称"));
  wanted.push_back({QAccessible::Table, QStringLiteral("微信好友")});
  // The auto-reply switches: check boxes named after their contacts, with
  // their state; the name column beside them is a plain cell.
  wanted.push_back({QAccessible::CheckBox, QStringLiteral("李四😄"), 1});
  wanted.push_back({QAccessible::CheckBox, QStringLiteral("運誠"), -1});
  wanted.push_back({QAccessible::Cell, QStringLiteral("李四😄")});
  check(*w, wanted, "a11y_main_window");

  // The keyboard reaches the list from the search, and Space ticks a switch.
  QApplication::setActiveWindow(w);
  w->area_controls()[0]->setFocus();
  for (int i = 0; i < 40 && QApplication::focusWidget() != w->list(MainWindow::kFriendList); ++i)
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  QTableView* friends = w->list(MainWindow::kFriendList);
  ASSERT_EQ(QApplication::focusWidget(), friends);
  friends->setCurrentIndex(friends->model()->index(1, 0));
  QTest::keyClick(friends, Qt::Key_Space);
  EXPECT_EQ(friends->model()->index(1, 0).data(Qt::CheckStateRole).toInt(), Qt::Checked);
  EXPECT_EQ(wechat::wx().friends[1].auto_reply.load(), 1);

  // The pause area is named by what it does now, the shown tab is selected.
  w->area_controls()[2]->click();
  w->area_controls()[10]->click();
  check(*w,
        {button("继续"),
         {QAccessible::PageTab, QStringLiteral("微信群"), 1},
         {QAccessible::Table, QStringLiteral("微信群")}},
        "a11y_main_window_paused");
  behaviour().reply_paused = 0;
}

// A screen reader walks the lists as tables (rows, columns, headers, each cell
// where the view says it is) and meets each auto-reply switch as a check box
// that its press or toggle action switches, for the contact's record too.
TEST_F(AccessibilityTest, AutoReplySwitchIsACheckBoxInAWalkableTable) {
  auto* w = new MainWindow();
  w->tick();
  w->show();
  QApplication::setActiveWindow(w);
  QApplication::processEvents();
  QTableView* friends = w->list(MainWindow::kFriendList);
  QAccessibleInterface* table = QAccessible::queryAccessibleInterface(friends);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->role(), QAccessible::Table);
  QAccessibleTableInterface* t = table->tableInterface();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rowCount(), 2);
  EXPECT_EQ(t->columnCount(), ContactListModel::kColumns);
  EXPECT_EQ(t->columnDescription(ContactListModel::kCheck), QStringLiteral("自动回复"));

  struct Case {
    const char16_t* name;
    std::size_t record;
    bool on;
  };
  for (const Case& c : {Case{u"李四😄", 0, true}, Case{u"運誠", 1, false}}) {
    const QString name = QString::fromUtf16(c.name);
    SCOPED_TRACE(name.toStdString());
    int row = 0;
    while (row < t->rowCount() &&
           friends->model()->index(row, ContactListModel::kName).data() != name)
      ++row;
    ASSERT_LT(row, t->rowCount());
    QAccessibleInterface* check = t->cellAt(row, ContactListModel::kCheck);
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->role(), QAccessible::CheckBox);
    EXPECT_EQ(check->text(QAccessible::Name), name);
    EXPECT_TRUE(check->state().checkable);
    EXPECT_EQ(check->state().checked, c.on);
    // Where the table says it is, under its column's header.
    EXPECT_EQ(check->parent(), table);
    EXPECT_EQ(table->child(table->indexOfChild(check)), check);
    QAccessibleTableCellInterface* cell = check->tableCellInterface();
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->rowIndex(), row);
    EXPECT_EQ(cell->columnIndex(), ContactListModel::kCheck);
    const QList<QAccessibleInterface*> headers = cell->columnHeaderCells();
    ASSERT_EQ(headers.size(), 1);
    EXPECT_EQ(headers[0]->role(), QAccessible::ColumnHeader);
    EXPECT_EQ(headers[0]->text(QAccessible::Name), QStringLiteral("自动回复"));
    EXPECT_EQ(table->childAt(check->rect().center().x(), check->rect().center().y()), check);
    QAccessibleInterface* nick = t->cellAt(row, ContactListModel::kName);
    EXPECT_EQ(nick->role(), QAccessible::Cell);
    EXPECT_EQ(nick->text(QAccessible::Name), name);
    EXPECT_FALSE(nick->state().checkable);

    // Toggle and press both switch it, the contact's record with it.
    QAccessibleActionInterface* act = check->actionInterface();
    ASSERT_NE(act, nullptr);
    const QStringList actions = act->actionNames();
    EXPECT_TRUE(actions.contains(QAccessibleActionInterface::toggleAction()));
    EXPECT_TRUE(actions.contains(QAccessibleActionInterface::pressAction()));
    act->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_EQ(t->cellAt(row, ContactListModel::kCheck)->state().checked, !c.on);
    EXPECT_EQ(wechat::wx().friends[c.record].auto_reply.load(), c.on ? 0 : 1);
    act->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(t->cellAt(row, ContactListModel::kCheck)->state().checked, c.on);
    EXPECT_EQ(wechat::wx().friends[c.record].auto_reply.load(), c.on ? 1 : 0);
  }

  // The focused row's cell is the table's focus.
  friends->setFocus();
  friends->setCurrentIndex(friends->model()->index(1, ContactListModel::kName));
  EXPECT_EQ(table->focusChild(), t->cellAt(1, ContactListModel::kName));
  EXPECT_TRUE(t->cellAt(1, ContactListModel::kName)->state().focused);

  // A sort fills the list anew: each switch still reads as its own row's.
  QStringList firsts;
  for (int i = 0; i < 2; ++i) {
    emit friends->horizontalHeader()->sectionClicked(ContactListModel::kName);
    const QString shown = friends->model()->index(0, ContactListModel::kName).data().toString();
    EXPECT_EQ(t->cellAt(0, ContactListModel::kCheck)->text(QAccessible::Name), shown);
    firsts.append(shown);
  }
  EXPECT_NE(firsts[0], firsts[1]) << "the second sort turns the order";
  screenshot(*w, "a11y_main_window_switches");
}

TEST_F(AccessibilityTest, LoginWindowsAndSmallWindows) {
  check(*new SignInWindow(),
        {edit("站点名称"), edit("客服账号"), edit("密码"), button("登录"), button("注册"),
         button("最小化"), button("关闭")},
        "a11y_sign_in");
  check(*new QrLoginWindow(), {button("最小化"), button("关闭"), button("重新获取")}, "a11y_qr");
  check(*new LoginProgressWindow(), {}, "a11y_progress");
  check(*new SendWindow(u"@80b180d7aa", u"李四😄", ChatKind::kFriend),
        {edit("发送消息给李四😄"), button("确定"), button("关闭")}, "a11y_send");
  check(*new ExitConfirm(), {button("确定"), button("取消"), button("关闭")}, "a11y_exit");
  check(*new ImageWindow("999"), {button("关闭")}, "a11y_image");
  write_chat_record(A(u"李四"),
                    std::vector<wechat::HistoryEntry>{{u"你好", u"2024-01-01 09:00:00", u"李四"}},
                    ChatKind::kFriend, "12345");
  check(*new RecordViewer(chat_record_folder("12345")),
        {button("关闭"), {QAccessible::Tree, QStringLiteral("聊天记录")}, edit("聊天内容")},
        "a11y_record_viewer");
}

TEST_F(AccessibilityTest, SettingsAndFeatureWindows) {
  behaviour().schedule_enabled = 1;
  check(*new mirvo_setting_dlg(),
        {{QAccessible::CheckBox, QStringLiteral("定时启动/停止机器人聊天"), 1},
         edit("开始时间时"),
         edit("停止时间秒"),
         button("确定"),
         button("取消"),
         button("关闭")},
        "a11y_working_hours");
  check(*new mysetting_dlg(),
        {{QAccessible::CheckBox, QStringLiteral("启用欢迎词（昵称用%$代替)")},
         edit("新增好友"),
         edit("新入群"),
         button("确定")},
        "a11y_behaviour_settings");
  check(*new listen_manager_dlg(), {button("退出")}, "a11y_listen_manager");
  check(*new listener_dialog(), {}, "a11y_listen_editor");
  check(*new MassTask_dlg(), {}, "a11y_mass_manager");
  check(*new MassMsg(), {edit("消息内容"), edit("发送时间时")}, "a11y_mass_editor");
  check(*new hongbao_dlg(), {button("确定")}, "a11y_redpacket");
}

}  // namespace
}  // namespace mirvo::ui::test
