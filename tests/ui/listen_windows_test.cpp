// The listen-rule manager and the two-step editor, driven through their
// widgets; what they leave in config.ini and in the forwarding plan is read
// back through the core.
#include "ui/listen_windows.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <filesystem>

#include "automation/listen_rules.h"
#include "core/app_state.h"
#include "core/text_util.h"
#include "tests/ui/pick_lists.h"
#include "ui/notify.h"

namespace mirvo::ui::test {
namespace {

using Ed = listener_dialog;
using Mgr = listen_manager_dlg;

// Fixture with three friends, @f0 to @f2, and two groups: @@g0 with members @m0 to @m2, and @@g1
// with @m3. Tests address contacts by position, so the order of the add calls decides what row 1
// or fr(1) means; reordering them breaks the expected tick strings.
class ListenWindowsTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    Contacts::add_friend(A(u"张三"), "@f0");
    Contacts::add_friend(A(u"Café 30°C"), "@f1");
    Contacts::add_friend(A(u"運誠"), "@f2");
    Contacts::add_group(A(u"工作群"), "@@g0",
                        {{"@m0", A(u"李四"), ""}, {"@m1", A(u"王五😀"), ""}, {"@m2", A(u"運"), ""}});
    Contacts::add_group(A(u"家人群©"), "@@g1", {{"@m3", A(u"赵六"), ""}});
    // Notices are kept in arrival order, so back() is the newest and comparing the whole vector
    // also proves that nothing else was reported.
    app().set_notice_sink(
        [this](const std::u16string& t) { notices.push_back(QString::fromStdU16String(t)); });
  }

  static CheckList& list(const Ed& w, int id) { return *w.control<CheckList>(id); }
  static ReportList& rules(const Mgr& w) { return *w.control<ReportList>(Mgr::kList); }
  static void press(const FeatureDialog& w, int id) { w.control<QPushButton>(id)->click(); }
  // Asks whether the control would show within its dialog, so the answer depends on the editor's
  // step and not on whether the dialog itself is on screen.
  static bool shown(const FeatureDialog& w, int id) { return w.control(id)->isVisibleTo(&w); }
  static const wechat::FriendRecord& fr(int i) { return Contacts::fr(i); }
  static const wechat::GroupRecord& gr(int i) { return Contacts::gr(i); }
  // Gives one character per member in stored order: "-++" means the second and third are watched.
  // It reads the records, not the widgets, so it can confirm that a tick reached the data.
  static std::string member_watch(int group) {
    std::string out;
    for (const auto& m : gr(group).members) out += m.listen_watch ? '+' : '-';
    return out;
  }
  // Callers write config.ini before this, as the manager's list is expected to hold the stored
  // rules once it is open.
  static Mgr* open_manager() {
    auto* w = new Mgr();
    w->show();
    return w;
  }

  std::vector<QString> notices;
  // Watched contacts stand before [=>] and targets after it. Each contact ends with [;], and
  // chosen group members follow their group's name, each after [:]. The third rule has no target,
  // so nothing follows its arrow.
  const std::string rule0 = A(u"张三[;][=>]運誠[;]");
  const std::string rule1 = A(u"工作群[:]王五😀[;][=>]家人群©[;]");
  const std::string rule2 = A(u"Café 30°C[;][=>]");
  void store_three_rules() {
    write_file("config.ini", A(u"[监听规则]\r\n总数=3\r\n规则0=") + rule0 + A(u"\r\n规则1=") +
                                 rule1 + A(u"\r\n规则2=") + rule2 + "\r\n");
  }
};

TEST_F(ListenWindowsTest, EditorBuildsSavesAndCompilesANewRule) {
  auto* w = new Ed();
  w->show();
  EXPECT_EQ(w->windowTitle(), "Mirvo客服助手-监听窗口");
  EXPECT_EQ(w->size(), QSize(700, 500));
  const struct {
    int id;
    const char* column;
  } lists[] = {{Ed::kFriends, "好友"}, {Ed::kGroups, "群"}, {Ed::kMembers, "群成员"}};
  for (const auto& l : lists) {
    EXPECT_EQ(list(*w, l.id).horizontalHeaderItem(0)->text(), QString::fromUtf8(l.column));
    EXPECT_TRUE(list(*w, l.id).showGrid());
    EXPECT_EQ(list(*w, l.id).selectionBehavior(), QAbstractItemView::SelectRows);
  }
  // Names in pinyin order, the Latin ones after: rows are not table order.
  EXPECT_EQ(texts(list(*w, Ed::kFriends)), QStringList({"運誠", "张三", "Café 30°C"}));
  EXPECT_EQ(texts(list(*w, Ed::kGroups)), QStringList({"工作群", "家人群©"}));
  EXPECT_EQ(w->control<QLabel>(Ed::kStep1)->text(), "第一步：你想监听谁的消息？");
  EXPECT_TRUE(shown(*w, Ed::kStep1));
  for (int id : {Ed::kStep2, Ed::kRuleLabel, Ed::kRuleText}) EXPECT_FALSE(shown(*w, id)) << id;
  EXPECT_EQ(w->control<QPushButton>(Ed::kNext)->text(), "下一步");

  // Step 1: a friend, and two members of a group (the group itself won't tick).
  tick(list(*w, Ed::kFriends), 2);  // Café 30°C, record 1
  tick(list(*w, Ed::kGroups), 0);
  EXPECT_EQ(ticks(list(*w, Ed::kGroups)), "--");
  EXPECT_EQ(list(*w, Ed::kGroups).selected_row(), 0);
  EXPECT_EQ(texts(list(*w, Ed::kMembers)), QStringList({"李四", "王五😀", "運"}));
  tick(list(*w, Ed::kMembers), 1);
  tick(list(*w, Ed::kMembers), 2);
  EXPECT_EQ(ticks(list(*w, Ed::kGroups)), "+-");
  EXPECT_EQ(fr(1).listen_watch, 1);
  EXPECT_EQ(gr(0).listen_watch, 1);
  EXPECT_EQ(member_watch(0), "-++");
  screenshot(*w, "listen_editor_watch");

  // Step 2: targets, ticked afresh from their own flags.
  press(*w, Ed::kNext);
  EXPECT_EQ(w->step(), 2);
  EXPECT_FALSE(shown(*w, Ed::kStep1));
  EXPECT_TRUE(shown(*w, Ed::kStep2));
  EXPECT_EQ(w->control<QLabel>(Ed::kStep2)->text(), "第二步：你想把监听的消息发送给谁？");
  EXPECT_FALSE(shown(*w, Ed::kMembers));
  EXPECT_EQ(ticks(list(*w, Ed::kFriends)), "---");
  EXPECT_EQ(ticks(list(*w, Ed::kGroups)), "--");
  tick(list(*w, Ed::kFriends), 0);  // 運誠, record 2
  tick(list(*w, Ed::kGroups), 1);   // a target group ticks directly
  EXPECT_EQ(ticks(list(*w, Ed::kGroups)), "-+");
  EXPECT_EQ(fr(2).forward_target, 1);
  EXPECT_EQ(gr(1).forward_target, 1);
  EXPECT_EQ(gr(0).listen_watch, 1);  // the watch step's choice stands
  screenshot(*w, "listen_editor_targets");

  // Step 3: the rule text, and the plan compiled from the ticks.
  press(*w, Ed::kNext);
  const std::string rule = A(u"Café 30°C[;]工作群[:]王五😀[:]運[;][=>]運誠[;]家人群©[;]");
  EXPECT_TRUE(shown(*w, Ed::kRuleLabel));
  EXPECT_EQ(w->control<QLabel>(Ed::kRuleLabel)->text(), "监听规则");
  EXPECT_EQ(w->control<QPlainTextEdit>(Ed::kRuleText)->toPlainText(),
            "Café 30°C[;]工作群[:]王五😀[:]運[;][=>]運誠[;]家人群©[;]");
  EXPECT_EQ(w->control<QPushButton>(Ed::kNext)->text(), "保存规则");
  auto plan = listen_state().plan();
  EXPECT_EQ(plan->watched_friends, std::vector<std::string>{"@f1"});
  ASSERT_EQ(plan->watched_groups.size(), 1u);
  EXPECT_EQ(plan->watched_groups[0].user_name, "@@g0");
  EXPECT_EQ(plan->watched_groups[0].member_user_names, (std::vector<std::string>{"@m1", "@m2"}));
  EXPECT_EQ(plan->target_friends, std::vector<std::string>{"@f2"});
  EXPECT_EQ(plan->target_groups, std::vector<std::string>{"@@g1"});
  screenshot(*w, "listen_editor_confirm");

  press(*w, Ed::kNext);
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(w->result(), QDialog::Accepted);
  EXPECT_EQ(listen_state().table.count, 1);
  EXPECT_EQ(read_file("config.ini"), A(u"[监听规则]\r\n总数=1\r\n规则0=") + rule + "\r\n");
  listen_state().table.rules[0].clear();
  load_rules();
  EXPECT_EQ(listen_state().table.rules[0], rule);
}

TEST_F(ListenWindowsTest, EditorWatchStepUntickingAndClosing) {
  auto* login = new QWidget();
  login->setWindowTitle(kLoginWindowTitle);
  login->show();
  Contacts::fr(0).listen_watch = 1;
  Contacts::gr(0).listen_watch = 1;
  Contacts::gr(0).members[0].listen_watch = 1;
  Contacts::gr(0).members[1].listen_watch = 1;
  auto* w = new Ed();
  w->show();
  EXPECT_FALSE(login->isVisible());
  // Opens on the flags as they stand.
  EXPECT_EQ(ticks(list(*w, Ed::kFriends)), "-+-");  // 张三, record 0
  EXPECT_EQ(ticks(list(*w, Ed::kGroups)), "+-");
  EXPECT_EQ(list(*w, Ed::kMembers).rowCount(), 0);
  click_row(list(*w, Ed::kGroups), 0);
  EXPECT_EQ(ticks(list(*w, Ed::kMembers)), "++-");

  // The group stays watched while any member is.
  tick(list(*w, Ed::kMembers), 0);
  EXPECT_EQ(ticks(list(*w, Ed::kGroups)), "+-");
  tick(list(*w, Ed::kMembers), 1);
  EXPECT_EQ(ticks(list(*w, Ed::kGroups)), "--");
  EXPECT_EQ(gr(0).listen_watch, 0);
  // Unticking the group drops all its members.
  tick(list(*w, Ed::kMembers), 2);
  tick(list(*w, Ed::kMembers), 0);
  EXPECT_EQ(gr(0).listen_watch, 1);
  tick(list(*w, Ed::kGroups), 0);
  EXPECT_EQ(ticks(list(*w, Ed::kGroups)), "--");
  EXPECT_EQ(ticks(list(*w, Ed::kMembers)), "---");
  EXPECT_EQ(gr(0).listen_watch, 0);
  EXPECT_EQ(member_watch(0), "---");
  tick(list(*w, Ed::kFriends), 1);
  EXPECT_EQ(fr(0).listen_watch, 0);
  tick(list(*w, Ed::kFriends), 0);

  // Enter does not step on; Esc closes and saves nothing, the flags stay.
  QTest::keyClick(&list(*w, Ed::kFriends), Qt::Key_Return);
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->step(), 1);
  QTest::keyClick(&list(*w, Ed::kFriends), Qt::Key_Escape);
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(w->result(), QDialog::Rejected);
  EXPECT_FALSE(std::filesystem::exists("config.ini"));
  EXPECT_EQ(listen_state().table.count, 0);
  EXPECT_EQ(fr(2).listen_watch, 1);
}

TEST_F(ListenWindowsTest, EditorTellsWhenTheRuleCannotBeSaved) {
  std::filesystem::create_directory("config.ini");  // no file can take its place
  auto* w = new Ed();
  w->show();
  tick(list(*w, Ed::kFriends), 1);
  press(*w, Ed::kNext);
  press(*w, Ed::kNext);
  const auto boxes = answer_boxes([&] { press(*w, Ed::kNext); });
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "提示");
  EXPECT_EQ(boxes[0].text, "无法保存config.ini，请检查程序目录是否可写");
  EXPECT_TRUE(w->isVisible());
  // The rule is kept in memory; a retry once the file can be written saves it.
  std::filesystem::remove("config.ini");
  press(*w, Ed::kNext);
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(listen_state().table.count, 1);
  EXPECT_EQ(read_file("config.ini"), A(u"[监听规则]\r\n总数=1\r\n规则0=张三[;][=>]\r\n"));
}

TEST_F(ListenWindowsTest, ManagerShowsTheStoredRules) {
  store_three_rules();
  Mgr* w = open_manager();
  EXPECT_EQ(w->windowTitle(), "监听规则管理");
  ReportList& list = rules(*w);
  EXPECT_EQ(list.horizontalHeaderItem(0)->text(), "规则列表");
  EXPECT_EQ(list.columnWidth(0), 2000);
  EXPECT_EQ(texts(list), QStringList({"张三[;][=>]運誠[;]", "工作群[:]王五😀[;][=>]家人群©[;]",
                                      "Café 30°C[;][=>]"}));
  EXPECT_EQ(list.selected_row(), 0);
  EXPECT_EQ(w->focusWidget(), &list);
  const QList<QLabel*> labels = w->findChildren<QLabel*>();
  // The first label is reached through the child list and the second through its id; the later
  // comparison of y positions checks that the notes also appear in that order.
  ASSERT_EQ(labels.size(), 2);
  EXPECT_EQ(labels[0]->text(), "注意1:请先在主界面将被监听人（群）的自动回复选中（打勾）");
  EXPECT_EQ(w->control<QLabel>(1018)->text(),
            "注意2:设置里的\"群里仅自动回复@你的人\"这项不要打勾");
  EXPECT_LT(labels[0]->y(), w->control(1018)->y());
  const struct {
    int id;
    const char* text;
  } buttons[] = {{Mgr::kNew, "新建规则"}, {Mgr::kEdit, "编辑规则"}, {Mgr::kDelete, "删除规则"},
                 {Mgr::kEnable, "启用"},  {Mgr::kStop, "停止"},     {Mgr::kExit, "退出"}};
  for (const auto& b : buttons) {
    EXPECT_EQ(w->control<QPushButton>(b.id)->text(), QString::fromUtf8(b.text)) << b.id;
  }
  screenshot(*w, "listen_manager");
  // Enter is 退出.
  QTest::keyClick(&list, Qt::Key_Return);
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(w->result(), QDialog::Accepted);
}

TEST_F(ListenWindowsTest, ManagerNewRuleRunsTheEditor) {
  write_file("config.ini", A(u"[监听规则]\r\n总数=1\r\n规则0=") + rule0 + "\r\n");
  Mgr* w = open_manager();
  when_modal<Ed>([](Ed& ed) {
    tick(*ed.control<CheckList>(Ed::kFriends), 2);  // Café 30°C
    ed.next();
    ed.next();
    ed.next();
  });
  press(*w, Mgr::kNew);
  EXPECT_EQ(texts(rules(*w)), QStringList({"张三[;][=>]運誠[;]", "Café 30°C[;][=>]"}));
  EXPECT_EQ(rules(*w).selected_row(), 1);
  EXPECT_EQ(listen_state().table.current_rule, 1);
  EXPECT_EQ(read_file("config.ini"),
            A(u"[监听规则]\r\n总数=2\r\n规则0=") + rule0 + A(u"\r\n规则1=") + rule2 + "\r\n");

  // An editor closed without saving adds nothing and leaves row 0 current.
  when_modal<Ed>([](Ed& ed) { ed.reject(); });
  press(*w, Mgr::kNew);
  EXPECT_EQ(rules(*w).rowCount(), 2);
  EXPECT_EQ(listen_state().table.current_rule, 0);
  EXPECT_EQ(rules(*w).selected_row(), 0);
}

// Ten rules is the limit, and identical ones count separately: the file holds the same rule under
// indexes 0 to 9. The refusal must come before an editor is created and must leave the file byte
// for byte as it was.
TEST_F(ListenWindowsTest, ManagerRefusesAnEleventhRule) {
  std::string file = A(u"[监听规则]\r\n总数=10\r\n");
  for (int i = 0; i < 10; ++i) file += A(u"规则") + std::to_string(i) + "=" + rule0 + "\r\n";
  write_file("config.ini", file);
  Mgr* w = open_manager();
  const auto boxes = answer_boxes([&] { press(*w, Mgr::kNew); });
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "提示");
  EXPECT_EQ(boxes[0].text, "转发规则总数不能超过10个");
  EXPECT_TRUE(w->findChildren<Ed*>().isEmpty());
  EXPECT_EQ(rules(*w).rowCount(), 10);
  EXPECT_EQ(read_file("config.ini"), file);
}

TEST_F(ListenWindowsTest, ManagerEditDeleteEnableAndStop) {
  store_three_rules();
  Mgr* w = open_manager();
  ReportList& list = rules(*w);

  // Nothing selected: edit and delete do nothing, enable says so.
  list.clearSelection();
  press(*w, Mgr::kEdit);
  EXPECT_TRUE(w->findChildren<Ed*>().isEmpty());
  press(*w, Mgr::kDelete);
  EXPECT_EQ(list.rowCount(), 3);
  press(*w, Mgr::kEnable);
  EXPECT_EQ(notices, std::vector<QString>{"未选中任何规则"});
  EXPECT_EQ(listen_state().listening_enabled.load(), 0);

  click_row(list, 1);
  press(*w, Mgr::kEnable);
  EXPECT_EQ(listen_state().listening_enabled.load(), 1);
  EXPECT_EQ(notices.back(), "已启用监听规则-工作群[:]王五😀[;][=>]家人群©[;]");
  auto plan = listen_state().plan();
  ASSERT_EQ(plan->watched_groups.size(), 1u);
  EXPECT_EQ(plan->watched_groups[0].member_user_names, std::vector<std::string>{"@m1"});
  EXPECT_EQ(plan->target_groups, std::vector<std::string>{"@@g1"});

  // Editing shows the rule's contacts on top of the flags as they stand.
  Contacts::fr(2).listen_watch = 1;
  click_row(list, 2);
  std::string friends_ticked, groups_ticked;
  when_modal<Ed>([&](Ed& ed) {
    friends_ticked = ticks(*ed.control<CheckList>(Ed::kFriends));
    groups_ticked = ticks(*ed.control<CheckList>(Ed::kGroups));
    ed.reject();
  });
  press(*w, Mgr::kEdit);
  EXPECT_EQ(friends_ticked, "+-+");  // 運誠 and Café 30°C, in name order
  EXPECT_EQ(groups_ticked, "+-");
  EXPECT_EQ(listen_state().table.current_rule, 2);
  EXPECT_EQ(list.selected_row(), 2);

  // Deleting the active rule keeps forwarding by it.
  click_row(list, 1);
  press(*w, Mgr::kDelete);
  EXPECT_EQ(texts(list), QStringList({"张三[;][=>]運誠[;]", "Café 30°C[;][=>]"}));
  EXPECT_EQ(read_file("config.ini"),
            A(u"[监听规则]\r\n总数=2\r\n规则0=") + rule0 + A(u"\r\n规则1=") + rule2 + "\r\n");
  EXPECT_EQ(listen_state().listening_enabled.load(), 1);
  EXPECT_EQ(listen_state().plan(), plan);

  // 停止 clears every choice: the next editor opens with nothing ticked.
  press(*w, Mgr::kStop);
  EXPECT_EQ(listen_state().listening_enabled.load(), 0);
  EXPECT_EQ(notices.back(), "已停止监听");
  when_modal<Ed>([&](Ed& ed) {
    friends_ticked = ticks(*ed.control<CheckList>(Ed::kFriends));
    groups_ticked = ticks(*ed.control<CheckList>(Ed::kGroups));
    ed.reject();
  });
  press(*w, Mgr::kNew);
  EXPECT_EQ(friends_ticked, "---");
  EXPECT_EQ(groups_ticked, "--");

  press(*w, Mgr::kExit);
  EXPECT_FALSE(w->isVisible());
}

}  // namespace
}  // namespace mirvo::ui::test
