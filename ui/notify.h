#pragma once
// Message 1124 between the windows: the progress window tells the QR login
// window that login failed (code 2); the main window uses the same message for
// notices (code 10 with a text) and column refreshes (code 0).
#include <QEvent>
#include <QString>
#include <QWidget>

namespace mirvo::ui {

inline constexpr QEvent::Type kNotifyEvent = static_cast<QEvent::Type>(1124);

class NotifyEvent : public QEvent {
 public:
  explicit NotifyEvent(int code, QString text = {})
      : QEvent(kNotifyEvent), code_(code), text_(std::move(text)) {}
  int code() const { return code_; }
  const QString& text() const { return text_; }

 private:
  int code_;
  QString text_;
};

// Window titles other windows find them by.
inline const QString kLoginWindowTitle = QStringLiteral("Mirvo客服助手-登录窗口");
inline const QString kMainWindowTitle = QStringLiteral("Mirvo客服助手-主窗口");

// The top-level window with this title, or null.
QWidget* find_window(const QString& title);
// Posts message 1124 to the window with this title; false when there is none.
bool post_notify(const QString& title, int code, const QString& text = {});

}  // namespace mirvo::ui
