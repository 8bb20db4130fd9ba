#pragma once
// The listen-rule windows: the manager of the stored rules (listen_manager_dlg,
// opened by the main window's "监听转发" tab) and the two-step rule editor
// (listener_dialog) it runs for a new or an edited rule. Both are modal:
// construct with a parent and exec().
#include <QPlainTextEdit>

#include "ui/feature_dialog.h"

namespace mirvo::ui {

class listener_dialog : public FeatureDialog {
  Q_OBJECT

 public:
  static constexpr int kNext = 1003, kMembers = 1004, kFriends = 1010, kGroups = 1016;
  static constexpr int kStep1 = 1017, kStep2 = 1018, kRuleLabel = 1019, kRuleText = 1020;

  explicit listener_dialog(QWidget* parent = nullptr);

  // 1 watched contacts, 2 targets, 3 confirm.
  int step() const { return step_; }
  // The 下一步 / 保存规则 button.
  void next();

 private:
  void friend_ticked(int row, bool on);
  void group_ticked(int row, bool on);
  void member_ticked(int row, bool on);
  void show_members(int group_row);

  int step_ = 1;
  int shown_group_ = -1;  // the group row whose members list 1004 shows
  CheckList* friends_;
  CheckList* groups_;
  CheckList* members_;
  QLabel* step1_;
  QLabel* step2_;
  QLabel* rule_label_;
  QPlainTextEdit* rule_text_;
  QPushButton* next_;
};

class listen_manager_dlg : public FeatureDialog {
  Q_OBJECT

 public:
  static constexpr int kExit = 1, kNew = 1003, kList = 1004, kDelete = 1005, kEnable = 1006,
                       kStop = 1007, kEdit = 1008;

  explicit listen_manager_dlg(QWidget* parent = nullptr);

 private:
  void new_rule();
  void edit_rule();
  void delete_selected();
  void refill();
  void run_editor();

  ReportList* list_;
};

}  // namespace mirvo::ui
