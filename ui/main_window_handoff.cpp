/*
 * Holds the callback that opens the main window in ui_state, with a log line and message box as
 * the fallback.
 */
#include "ui/main_window_handoff.h"

#include "core/text_util.h"
#include "ui/message_box.h"
#include "ui/ui_state.h"

namespace mirvo::ui {

void set_main_window_opener(std::function<void()> opener) {
  ui_state().main_window_opener = std::move(opener);
}

void open_main_window() {
  // This is a copy, so replacing the registered opener during the call does no harm.
  if (auto opener = ui_state().main_window_opener) {
    opener();
    return;
  }
  write_log("main window not available");
  message_box(nullptr, QStringLiteral("提示"), QStringLiteral("微信登录成功"));
}

}  // namespace mirvo::ui
