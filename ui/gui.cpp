#include "ui/gui.h"

#include <curl/curl.h>
#include <langinfo.h>

#include <QApplication>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

namespace {
// Qt names the windows for X (WM_NAME) in the character set of the locale: in
// the C locale of a bare environment (a service, a launcher) the Chinese titles
// come out garbled and nothing finds the windows by name. The character type
// then becomes C.UTF-8; every other category stays as the environment set it.
void choose_utf8_locale() {
  if (std::setlocale(LC_CTYPE, "") && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) return;
  if (const char* all = std::getenv("LC_ALL"); all && *all) {
    // LC_ALL would override LC_CTYPE: it goes to each other category instead.
    const std::string value = all;
    for (const char* category :
         {"LC_NUMERIC", "LC_TIME", "LC_COLLATE", "LC_MONETARY", "LC_MESSAGES", "LC_PAPER",
          "LC_NAME", "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION"})
      setenv(category, value.c_str(), 1);
    unsetenv("LC_ALL");
  }
  setenv("LC_CTYPE", "C.UTF-8", 1);
  // Taken now: Qt's own setlocale of every category changes nothing when one
  // of them names a locale the machine does not have (LANG=zh_CN.UTF-8 on a
  // server that never generated it).
  std::setlocale(LC_CTYPE, "");
}

// Qt keeps runtime files in XDG_RUNTIME_DIR, which only a login session sets;
// without it Qt warns at every start and uses a folder shared by every start.
// The program makes its own (0700) and removes it on its exit path, which a
// stop signal takes too.
void give_qt_a_runtime_folder() {
  if (const char* set = std::getenv("XDG_RUNTIME_DIR"); set && *set) return;
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/mirvo-runtime-XXXXXX";
  if (!mkdtemp(folder.data())) return;
  setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  ui_state().exit_process = [folder, exit = ui_state().exit_process] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    exit();
  };
}
}  // namespace

int run_gui(int argc, char** argv, const std::optional<std::string>& site,
            const std::optional<std::string>& account) {
  // A host that already made the application object (a test) keeps it.
  std::unique_ptr<QApplication> owned;
  if (!QApplication::instance()) {
    choose_utf8_locale();
    give_qt_a_runtime_folder();
    owned = std::make_unique<QApplication>(argc, argv);
  }
  // Windows are hidden and shown along the login chain; the process ends only
  // through shutdown_and_exit.
  QApplication::setQuitOnLastWindowClosed(false);
  set_desktop_identity();
  map_cjk_fonts();
  install_translations();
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
