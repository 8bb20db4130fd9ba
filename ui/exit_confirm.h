#pragma once
// mirvo_message_dlg: "你确定要退出吗？" before the program ends. exec() gives
// Accepted for 确定 and Rejected for 取消, the close glyph and Esc.
#include "ui/skin.h"

namespace mirvo::ui {

class ExitConfirm : public SkinnedDialog {
  Q_OBJECT

 public:
  explicit ExitConfirm(QWidget* parent = nullptr);
};

}  // namespace mirvo::ui
