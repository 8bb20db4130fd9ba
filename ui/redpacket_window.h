#pragma once
// hongbao_dlg: the red-packet settings, opened modally by the main window's
// "红包通知" tab (construct with a parent and exec()). It lists the groups and,
// for the group clicked, its members that are friends; 确定 stores the choice.
#include "ui/feature_dialog.h"

namespace mirvo::ui {

class hongbao_dlg : public FeatureDialog {
  Q_OBJECT

 public:
  static constexpr int kOk = 1, kGroups = 1004, kMembers = 1010;

  explicit hongbao_dlg(QWidget* parent = nullptr);

  // 确定 and Enter.
  void save();

 private:
  void show_members(int group_row);
  void group_ticked(int row, bool on);
  void member_ticked(int row, bool on);

  int shown_group_ = -1;  // the group row whose members list 1010 shows
  CheckList* groups_;
  CheckList* members_;
};

}  // namespace mirvo::ui
