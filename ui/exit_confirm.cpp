/*
 * Maps three click areas of a fixed skin picture to dialog results: the OK area accepts, while the
 * cancel and close areas both reject.
 */
#include "ui/exit_confirm.h"

namespace mirvo::ui {

ExitConfirm::ExitConfirm(QWidget* parent)
    : SkinnedDialog(parent, QStringLiteral("提示"), exit_confirm::kWidth, exit_confirm::kHeight,
                    pic::kExitConfirm, false, Placement::kWorkArea) {
  set_draggable(false);
  add_click(exit_confirm::kOk, [this] { accept(); });
  add_click(exit_confirm::kCancel, [this] { reject(); });
  add_click(exit_confirm::kClose, [this] { reject(); });
}

}  // namespace mirvo::ui
