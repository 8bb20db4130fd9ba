#pragma once
// The mass-task windows: the manager of the stored tasks (MassTask_dlg, opened
// by the main window's "定时群发" tab), where tasks are armed and stopped, and
// the task editor (MassMsg) it runs for a new or an edited task. Both are
// modal: construct with a parent and exec().
#include <QLineEdit>
#include <QPlainTextEdit>

#include "automation/mass_view.h"
#include "ui/feature_dialog.h"

namespace mirvo::ui {

class MassMsg : public FeatureDialog {
  Q_OBJECT

 public:
  static constexpr int kOk = 1, kCancel = 2, kHour = 1003, kMinute = 1004, kSecond = 1005,
                       kSelectAll = 1006, kSelectNone = 1007, kFriends = 1010, kGroups = 1016,
                       kText = 1021;

  // Edits slot current_task of the table; a slot equal to the count is new.
  explicit MassMsg(QWidget* parent = nullptr);

  // 确定: the task takes the edits and the ticked rows, and the section is saved.
  void confirm();

 private:
  void tick_all(bool on);

  MassTargetPicks picks_;
  QLineEdit* time_[3];
  QPlainTextEdit* text_;
  CheckList* friends_;
  CheckList* groups_;
};

class MassTask_dlg : public FeatureDialog {
  Q_OBJECT

 public:
  static constexpr int kNew = 1, kExit = 2, kEdit = 1003, kList = 1004, kDelete = 1005,
                       kEnable = 1006, kStop = 1007;

  explicit MassTask_dlg(QWidget* parent = nullptr);

 private:
  void new_task();
  void edit_task();
  void delete_task();
  void arm(bool on);
  // Rows from the table, row current_task selected.
  void refill();
  void save();

  ReportList* list_;
};

}  // namespace mirvo::ui
