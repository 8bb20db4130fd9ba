// Names are shown as they are written, emoji included, in every window that
// shows one, and message boxes are one kind: plain text, the program's look
// and buttons in the user's language.
#include <QAbstractButton>
#include <QLocale>
#include <QTreeWidget>

#include "automation/chat_records.h"
#include "core/app_state.h"
#include "core/text_util.h"
#include "tests/ui/pick_lists.h"
#include "ui/listen_windows.h"
#include "ui/main_window.h"
#include "ui/mass_windows.h"
#include "ui/message_box.h"
#include "ui/record_viewer.h"
#include "ui/redpacket_window.h"
#include "ui/send_window.h"

namespace mirvo::ui::test {
namespace {

const std::u16string kSmile = u"<span class=\"emoji emoji1f604\"></span>";
const std::u16string kRocket = u"<span class=\"emoji emoji1f680\"></span>";
const std::u16string kBlush = u"<span class=\"emoji emoji1f60a\"></span>";

class DisplayNamesTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    Contacts::add_friend(A(u"李四" + kSmile), "@f0");
    Contacts::add_friend(A(kBlush + u"小美"), "@f1");
    Contacts::add_group(A(u"技术群" + kRocket), "@@g0", {{"@f1", A(kBlush + u"小美"), ""}});
  }
};

TEST_F(DisplayNamesTest, EveryListAndHeadingShowsTheEmoji) {
  const QStringList friends = {QStringLiteral("李四😄"), QStringLiteral("😊小美")};
  const QString group = QStringLiteral("技术群🚀");

  auto* main = new MainWindow();
  main->show();
  main->tick();
  for (int r = 0; r < 2; ++r)
    EXPECT_EQ(main->model(MainWindow::kFriendList).index(r, 1).data().toString(), friends[r]);
  EXPECT_EQ(main->model(MainWindow::kGroupList).index(0, 1).data().toString(), group);
  screenshot(*main, "main_window_emoji_names");

  const ContactRow& row = main->model(MainWindow::kFriendList).row(0);
  SendWindow send(row.user_name.toStdU16String(), row.nick_name.toStdU16String(), ChatKind::kFriend,
                  main);
  EXPECT_EQ(send.heading(), QStringLiteral("发送消息给李四😄"));

  // The editors list names in name order: the emoji first.
  const QStringList sorted = {friends[1], friends[0]};
  listener_dialog listen(main);
  EXPECT_EQ(texts(*listen.control<CheckList>(listener_dialog::kFriends)), sorted);
  EXPECT_EQ(texts(*listen.control<CheckList>(listener_dialog::kGroups)), QStringList{group});

  MassMsg mass(main);
  EXPECT_EQ(texts(*mass.control<CheckList>(MassMsg::kFriends)), sorted);
  EXPECT_EQ(texts(*mass.control<CheckList>(MassMsg::kGroups)), QStringList{group});

  hongbao_dlg red(main);
  CheckList& red_groups = *red.control<CheckList>(hongbao_dlg::kGroups);
  EXPECT_EQ(texts(red_groups), QStringList{group});
  click_row(red_groups, 0);
  EXPECT_EQ(texts(*red.control<CheckList>(hongbao_dlg::kMembers)),
            QStringList{QStringLiteral("😊小美")});

  write_chat_record(
      A(u"李四" + kSmile),
      std::vector<wechat::HistoryEntry>{{u"你好", u"2024-01-01 09:00:00", u"李四" + kSmile}},
      ChatKind::kFriend, "12345");
  RecordViewer viewer(chat_record_folder("12345"), main);
  ASSERT_EQ(viewer.list()->topLevelItemCount(), 1);
  EXPECT_TRUE(viewer.list()->topLevelItem(0)->text(0).startsWith(QStringLiteral("李四😄(")));
  viewer.show_record(0);
  EXPECT_TRUE(viewer.text()->toPlainText().contains(QStringLiteral("李四😄 (09:00:00)")))
      << viewer.text()->toPlainText().toStdString();
}

TEST_F(DisplayNamesTest, MessageBoxesArePlainTextInOneLookWithTranslatedButtons) {
  ASSERT_TRUE(install_translations(QLocale(QLocale::Chinese, QLocale::China)))
      << "the toolkit's Chinese translations (qt6-translations-l10n) are not installed";
  QWidget plain;
  listener_dialog feature(nullptr);  // a dialog with a sheet of its own
  std::vector<ShownBox> boxes = answer_boxes([&] {
    message_box(&plain, QStringLiteral("提示"),
                QString::fromStdU16String(u"<b>李四</b>" + kSmile + u" 運誠"));
    message_box(&feature, QStringLiteral("错误"), QStringLiteral("名字太长"), BoxKind::kError);
  });
  install_translations(QLocale::system());
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, QStringLiteral("<b>李四</b>😄 運誠"));
  for (const ShownBox& b : boxes) {
    EXPECT_TRUE(b.plain) << b.caption.toStdString();
    EXPECT_EQ(b.button, QStringLiteral("确定"));
    EXPECT_EQ(b.style, boxes[0].style);
    EXPECT_FALSE(b.style.isEmpty());
  }
}

}  // namespace
}  // namespace mirvo::ui::test
