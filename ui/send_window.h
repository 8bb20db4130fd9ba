#pragma once
// qq_send_dlg: one message typed by hand to a friend or a group, opened from
// a double click on the main window's lists and run with exec().
#include <QPlainTextEdit>
#include <string>

#include "automation/chat_records.h"
#include "ui/skin.h"

namespace mirvo::ui {

class SendWindow : public SkinnedDialog {
  Q_OBJECT

 public:
  static constexpr int kTextBox = 1000;
  inline static const QString kTitle = QStringLiteral("Mirvo客服助手-发送窗口");

  SendWindow(std::u16string user_name, std::u16string nick_name, ChatKind kind,
             QWidget* parent = nullptr);

  QPlainTextEdit* text_box() const { return text_; }
  // "发送消息给" and the contact's name, as drawn at the top.
  QString heading() const;
  // The 确定 area: sends what was typed (an empty text only brings the
  // notice), then closes; accepted when something was sent.
  void send();

 protected:
  void paint_over(QPainter& p) override;

 private:
  std::u16string user_name_;
  std::u16string nick_name_;
  ChatKind kind_;
  QPlainTextEdit* text_;
};

}  // namespace mirvo::ui
