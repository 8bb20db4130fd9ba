#include "ui/exit_confirm.h"

namespace mirvo::ui {

ExitConfirm::ExitConfirm(QWidget* parent)
    : SkinnedDialog(parent, QStringLiteral("提示"), exit_confirm::kWidth, exit_confirm::kHeight,
                    pic::kExitConfirm, false, Placement::kWorkArea) {
  set_draggable(false);
  add_click(exit_confirm::kOk, QStringLiteral("确定"), [this] { accept(); });
  add_click(exit_confirm::kCancel, QStringLiteral("取消"), [this] { reject(); });
  add_click(exit_confirm::kClose, QStringLiteral("关闭"), [this] { reject(); });
  // The picture asks "你确定要退出吗？": the window says so to a screen reader,
  // and the keyboard starts on 取消, so a stray Enter keeps the program.
  setAccessibleName(QStringLiteral("你确定要退出吗？"));
  area_controls()[1]->setFocus();
}

}  // namespace mirvo::ui
