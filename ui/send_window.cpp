#include "ui/send_window.h"

#include <QPainter>

#include "automation/manual_send.h"
#include "ui/notify.h"

namespace mirvo::ui {

namespace {
const QColor kHeadingColour(155, 218, 170);
}  // namespace

SendWindow::SendWindow(std::u16string user_name, std::u16string nick_name, ChatKind kind,
                       QWidget* parent)
    : SkinnedDialog(parent, kTitle, send_window::kWidth, send_window::kHeight, pic::kSend, true,
                    Placement::kScreen),
      user_name_(std::move(user_name)),
      nick_name_(std::move(nick_name)),
      kind_(kind) {
  using namespace send_window;
  text_ = new QPlainTextEdit(this);
  text_->setObjectName(QString::number(kTextBox));
  text_->setGeometry(kText.x, kText.y, kText.w, kText.h);
  text_->setFont(songti(400, 14));
  text_->setFrameShape(QFrame::NoFrame);
  text_->setTabChangesFocus(true);
  text_->setAccessibleName(heading());
  text_->setFocus();

  add_click(kClose, QStringLiteral("关闭"), [this] { reject(); });
  add_click(kSend, QStringLiteral("确定"), [this] { send(); });
}

void SendWindow::send() {
  const std::u16string text = text_->toPlainText().toStdU16String();
  // The recipient is addressed by user_name_; nick_name_ only serves the heading. A false result
  // closes the window as rejected.
  if (!send_typed_message(user_name_, kind_, text)) {
    reject();
    return;
  }
  // The main window's timer would see HistoryChanged too; this shows the
  // reply in its column at once.
  post_notify(kMainWindowTitle, 0);
  accept();
}

void SendWindow::paint_over(QPainter& p) {
  using namespace send_window;
  p.setFont(songti(700, 14));
  p.setPen(kHeadingColour);
  // A long name is elided before the close glyph.
  const QRect room(kHeadingX, kHeadingY, kClose.x.lo - kHeadingX, 20);
  p.drawText(room, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
             p.fontMetrics().elidedText(heading(), Qt::ElideRight, room.width()));
}

QString SendWindow::heading() const {
  return QStringLiteral("发送消息给") + QString::fromStdU16String(nick_name_);
}

}  // namespace mirvo::ui
