// Opens every window of the program at once, on whatever display it is given,
// over a small account whose names hold emoji markup and whose ids must never
// be read out: the screen-reader check (read_windows.py) reads them through
// the desktop's accessibility bus. It runs until it is told to quit.
#include <QApplication>
#include <QTableView>
#include <QTimer>
#include <cstdio>
#include <filesystem>

#include "automation/chat_records.h"
#include "core/app_state.h"
#include "core/config_files.h"
#include "core/text_util.h"
#include "ui/exit_confirm.h"
#include "ui/listen_windows.h"
#include "ui/main_window.h"
#include "ui/mass_windows.h"
#include "ui/message_box.h"
#include "ui/record_viewer.h"
#include "ui/redpacket_window.h"
#include "ui/send_window.h"
#include "ui/settings_windows.h"
#include "ui/sign_in_window.h"
#include "ui/skin.h"
#include "ui/ui_state.h"
#include "wechat/tables.h"

using namespace mirvo;
using namespace mirvo::ui;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: window_tour FOLDER\n");
    return 2;
  }
  std::filesystem::current_path(argv[1]);
  AppState& s = reset_app();
  s.settings.program_dir = argv[1];
  s.settings.login_host = "127.0.0.1:1";
  apply_settings_to_process();
  {
    wechat::TableLock lock;
    wechat::FriendRecord f;
    f.UserName = "@80b180d7aa";
    f.NickName = A(u"李四<span class=\"emoji emoji1f604\"></span>");
    f.auto_reply = 1;
    wechat::append_friend(std::move(f));
    wechat::FriendRecord g;
    g.UserName = "@f1";
    g.NickName = A(u"運誠");
    wechat::append_friend(std::move(g));
    wechat::GroupRecord group;
    group.UserName = "@@fc17ee";
    group.NickName = A(u"技术群");
    wechat::append_group(std::move(group));
  }
  write_chat_record(A(u"李四"),
                    std::vector<wechat::HistoryEntry>{{u"你好", u"2024-01-01 09:00:00", u"李四"}},
                    ChatKind::kFriend, "12345");

  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("mirvo-window-tour"));
  QApplication::setQuitOnLastWindowClosed(false);
  map_cjk_fonts();
  install_translations();
  ui_state().exit_process = [] {};
  ui_state().open_url = [](const QUrl&) {};

  auto* main = new MainWindow();
  main->tick();
  main->show();
  // The reader switches auto-reply through the accessible actions; each
  // switch then tells, on stderr, where the contact's record stands.
  auto* friends = qobject_cast<ContactListModel*>(main->list(MainWindow::kFriendList)->model());
  friends->on_checked = [store = friends->on_checked](const ContactRow& row, bool on) {
    store(row, on);
    wechat::RecordsReadLock records;
    const int i = wechat::find_friend(wide_to_ansi(row.user_name.toStdU16String()));
    if (i >= 0)
      std::fprintf(stderr, "auto-reply %s %d\n", row.nick_name.toUtf8().constData(),
                   wechat::wx().friends[static_cast<std::size_t>(i)].auto_reply.load());
  };
  std::vector<QWidget*> windows = {
      new SignInWindow(),       new SendWindow(u"@80b180d7aa", u"李四😄", ChatKind::kFriend),
      new ExitConfirm(),        new RecordViewer(chat_record_folder("12345")),
      new mysetting_dlg(),      new mirvo_setting_dlg(),
      new listen_manager_dlg(), new MassTask_dlg(),
      new hongbao_dlg(),
  };
  for (QWidget* w : windows) w->show();
  // A box as the sign-in failure shows it, last, so that the reader finds its
  // button's text in the user's language.
  QTimer::singleShot(0, [] {
    std::printf("ready\n");
    std::fflush(stdout);
    message_box(nullptr, QStringLiteral("error"), QStringLiteral("账号或密码错误"),
                BoxKind::kError);
  });
  return QApplication::exec();
}
