#include "ui/listen_windows.h"

#include "automation/listen_rules.h"
#include "core/text_util.h"
#include "ui/skin.h"

namespace mirvo::ui {

listener_dialog::listener_dialog(QWidget* parent)
    : FeatureDialog(parent, QStringLiteral("Mirvo客服助手-监听窗口"), listen_editor::kWidth,
                    listen_editor::kHeight) {
  hide_login_window();
  step1_ = add_static(kStep1, QStringLiteral("第一步：你想监听谁的消息？"), listen_editor::kStep1);
  step2_ = add_static(kStep2, QStringLiteral("第二步：你想把监听的消息发送给谁？"),
                      listen_editor::kStep2);
  rule_label_ = add_static(kRuleLabel, QStringLiteral("监听规则"), listen_editor::kRuleLabel);
  rule_text_ = new QPlainTextEdit(this);
  rule_text_->setObjectName(QString::number(kRuleText));
  rule_text_->setAccessibleName(QStringLiteral("监听规则"));
  rule_text_->setGeometry(listen_editor::kRuleText.x, listen_editor::kRuleText.y,
                          listen_editor::kRuleText.w, listen_editor::kRuleText.h);
  rule_text_->setReadOnly(true);
  QFont bold = font();
  bold.setBold(true);
  step1_->setFont(bold);
  step2_->setFont(bold);
  step2_->hide();
  rule_label_->hide();
  rule_text_->hide();

  friends_ = new CheckList(this, kFriends, listen_editor::kFriends, QStringLiteral("好友"));
  groups_ = new CheckList(this, kGroups, listen_editor::kGroups, QStringLiteral("群"));
  members_ = new CheckList(this, kMembers, listen_editor::kMembers, QStringLiteral("群成员"));
  // The editor opens on the flags as they stand.
  friends_->fill(friend_picks(PickFlag::kListenWatch));
  groups_->fill(group_picks(PickFlag::kListenWatch));

  connect(friends_, &CheckList::ticked_by_user, this, &listener_dialog::friend_ticked);
  connect(groups_, &CheckList::ticked_by_user, this, &listener_dialog::group_ticked);
  connect(groups_, &CheckList::row_clicked, this, [this](int row) {
    if (step_ == 1) show_members(row);
  });
  connect(members_, &CheckList::ticked_by_user, this, &listener_dialog::member_ticked);

  next_ = add_button(kNext, QStringLiteral("下一步"), listen_editor::kNext);
  connect(next_, &QPushButton::clicked, this, &listener_dialog::next);
}

// shown_group_ ties the member rows to their group: member_ticked() uses it to know which group a
// tick belongs to, so it must change together with the fill.
void listener_dialog::show_members(int group_row) {
  shown_group_ = group_row;
  members_->fill(listen_member_picks(groups_->user(group_row)));
}

void listener_dialog::friend_ticked(int row, bool on) {
  const PickFlag flag = step_ == 1 ? PickFlag::kListenWatch : PickFlag::kForwardTarget;
  if (!set_friend_flag(friends_->user(row), flag, on)) friends_->set_ticked(row, !on);
}

void listener_dialog::group_ticked(int row, bool on) {
  if (step_ == 2) {
    if (!set_group_target(groups_->user(row), on)) groups_->set_ticked(row, !on);
    return;
  }
  // A group is watched only through its members.
  if (on) {
    // The box goes back to empty and the members are shown; member_ticked() sets it once
    // watch_member() returns true.
    groups_->set_ticked(row, false);
  } else {
    unwatch_group(groups_->user(row));
  }
  groups_->select_row(row);
  show_members(row);
}

void listener_dialog::member_ticked(int row, bool on) {
  // A negative shown_group_ means the member rows belong to no group, so the tick is undone.
  if (shown_group_ < 0) {
    members_->set_ticked(row, !on);
    return;
  }
  const bool watched = watch_member(groups_->user(shown_group_), members_->user(row), on);
  // This raises no signal: through group_ticked() a set box would be cleared again and a cleared
  // one would unwatch the whole group.
  groups_->set_ticked(shown_group_, watched);
  if (on) groups_->select_row(shown_group_);
}

void listener_dialog::next() {
  ListenRuleTable& t = listen_state().table;
  switch (step_) {
    case 1:
      step_ = 2;
      step1_->hide();
      step2_->show();
      members_->hide();
      friends_->fill(friend_picks(PickFlag::kForwardTarget));
      groups_->fill(group_picks(PickFlag::kForwardTarget));
      break;
    case 2:
      step_ = 3;
      // Runs before the slot is read, so the text box shows what the table holds afterwards; a
      // current_rule outside 0 to kMaxRules - 1 leaves the box as it was.
      build_rule_text();
      if (t.current_rule >= 0 && t.current_rule < kMaxRules) {
        rule_text_->setPlainText(from_ansi(t.rules[t.current_rule]));
      }
      rule_label_->show();
      rule_text_->show();
      // group_ticked() tests for step 2 exactly; a tick at step 3 would fall into the watching
      // branch, so both lists are locked.
      friends_->setEnabled(false);
      groups_->setEnabled(false);
      next_->setText(QStringLiteral("保存规则"));
      break;
    default:
      if (commit_rule()) {
        accept();
      } else {
        // The dialog stays open at step 3, so the button can be pressed again to retry.
        tell(kSaveFailed);
      }
  }
}

listen_manager_dlg::listen_manager_dlg(QWidget* parent)
    : FeatureDialog(parent, QStringLiteral("监听规则管理"), listen_manager::kWidth,
                    listen_manager::kHeight) {
  add_static(0, QStringLiteral("注意1:请先在主界面将被监听人（群）的自动回复选中（打勾）"),
             listen_manager::kNote1);
  add_static(1018, QStringLiteral("注意2:设置里的\"群里仅自动回复@你的人\"这项不要打勾"),
             listen_manager::kNote2);
  list_ = new ReportList(this, kList, listen_manager::kList, QStringLiteral("规则列表"),
                         listen_manager::kColumnWidth);

  connect(add_button(kNew, QStringLiteral("新建规则"), listen_manager::kNew), &QPushButton::clicked,
          this, &listen_manager_dlg::new_rule);
  connect(add_button(kEdit, QStringLiteral("编辑规则"), listen_manager::kEdit),
          &QPushButton::clicked, this, &listen_manager_dlg::edit_rule);
  connect(add_button(kDelete, QStringLiteral("删除规则"), listen_manager::kDelete),
          &QPushButton::clicked, this, &listen_manager_dlg::delete_selected);
  connect(add_button(kEnable, QStringLiteral("启用"), listen_manager::kEnable),
          &QPushButton::clicked, this, [this] { enable_rule(list_->selected_row()); });
  connect(add_button(kStop, QStringLiteral("停止"), listen_manager::kStop), &QPushButton::clicked,
          this, [] { stop_listening(); });
  QPushButton* exit = add_button(kExit, QStringLiteral("退出"), listen_manager::kExit);
  exit->setDefault(true);
  connect(exit, &QPushButton::clicked, this, &QDialog::accept);

  load_rules();
  refill();
  list_->select_row(listen_state().table.current_rule);
}

void listen_manager_dlg::refill() {
  const ListenRuleTable& t = listen_state().table;
  QStringList texts;
  for (int i = 0; i < t.count; ++i) texts << shown_name(t.rules[i]);
  list_->set_texts(texts);
}

void listen_manager_dlg::run_editor() {
  listener_dialog editor(this);
  editor.exec();
}

void listen_manager_dlg::new_rule() {
  ListenRuleTable& t = listen_state().table;
  if (t.count >= kMaxRules) {
    tell(QStringLiteral("转发规则总数不能超过10个"));
    return;
  }
  const int before = t.count;
  t.current_rule = t.count;
  run_editor();
  // An unchanged count means nothing was added. With 3 rules the editor works on index 3; a saved
  // rule makes the count 4 and selects row 3, otherwise the selection falls back to row 0.
  t.current_rule = t.count == before ? 0 : t.count - 1;
  refill();
  list_->select_row(t.current_rule);
}

void listen_manager_dlg::edit_rule() {
  const int row = list_->selected_row();
  if (row < 0) return;
  ListenRuleTable& t = listen_state().table;
  t.current_rule = row;
  // Done before run_editor() because the editor's constructor fills its lists from the current
  // picks, so the rule has to be parsed by then.
  parse_rule_text(t.rules[row]);
  run_editor();
  refill();
  list_->select_row(row);
}

void listen_manager_dlg::delete_selected() {
  const int row = list_->selected_row();
  if (row < 0) return;
  const bool saved = delete_rule(row);
  // Refills even when saving failed, so the list matches the table before the message appears.
  refill();
  if (!saved) tell(kSaveFailed);
}

}  // namespace mirvo::ui
