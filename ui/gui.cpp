#include "ui/gui.h"

#include <curl/curl.h>

#include <QApplication>
#include <memory>

#include "core/app_state.h"
#include "ui/main_window.h"
#include "ui/main_window_handoff.h"
#include "ui/message_box.h"
#include "ui/sign_in_window.h"
#include "ui/skin.h"
#include "ui/stop_signals.h"
#include "ui/ui_state.h"

namespace mirvo::ui {

int run_gui(int argc, char** argv, const std::optional<std::string>& site,
            const std::optional<std::string>& account) {
  // A host that already made the application object (a test) keeps it.
  std::unique_ptr<QApplication> owned;
  if (!QApplication::instance()) owned = std::make_unique<QApplication>(argc, argv);
  // Windows are hidden and shown along the login chain; the process ends only
  // through shutdown_and_exit.
  QApplication::setQuitOnLastWindowClosed(false);
  map_cjk_fonts();
  curl_global_init(CURL_GLOBAL_ALL);

  // Notices of the worker threads before the main window exists (it installs
  // its own sink): a message box on the user-interface thread.
  app().set_notice_sink([](const std::u16string& text) {
    const QString shown = QString::fromStdU16String(text);
    QMetaObject::invokeMethod(
        qApp, [shown] { message_box(nullptr, QStringLiteral("提示"), shown); },
        Qt::QueuedConnection);
  });

  // A stop signal takes the main window's exit path without asking; before
  // the main window there is nothing to write or log out of.
  watch_stop_signals([] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* main = qobject_cast<MainWindow*>(w)) return main->exit_without_asking();
    ui_state().exit_process();
  });
  set_main_window_opener(&MainWindow::open);
  SignInWindow sign_in(site, account);
  sign_in.show();
  return QApplication::exec();
}

}  // namespace mirvo::ui
