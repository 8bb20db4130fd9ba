#pragma once
// Process-wide state of the desktop windows, kept in the process state so each
// test starts fresh.
#include <QPointer>
#include <QUrl>
#include <functional>

namespace mirvo::ui {

class QrLoginWindow;

struct UiState {
  // How a window ends the process (shutdown_and_exit); tests record it instead.
  std::function<void()> exit_process;
  // Opens a web page in the desktop's browser, fire-and-forget.
  std::function<void(const QUrl&)> open_url;
  // Creates and shows the main window; see open_main_window.
  std::function<void()> main_window_opener;
  // The QR login window, once the platform sign-in succeeded.
  QPointer<QrLoginWindow> qr_window;

  UiState();
};

UiState& ui_state();

}  // namespace mirvo::ui
