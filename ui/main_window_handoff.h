#pragma once
// The hand-off from the login windows to the main window (qq_main_dlg).
#include <functional>

namespace mirvo::ui {

// Installs what creates and shows the main window; the main window's code
// registers itself here at start-up.
void set_main_window_opener(std::function<void()> opener);

// Called by the login progress window once contacts are loaded. Without a
// registered main window the user is told that the login succeeded, so the
// process never sits there without a visible window.
void open_main_window();

}  // namespace mirvo::ui
