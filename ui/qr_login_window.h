#pragma once
// qq_login_dlg: shows the login QR code, watches the poll from its timer and
// hands over to the progress window once the phone confirmed.
#include <QPixmap>
#include <QTimer>

#include "ui/skin.h"

namespace mirvo::ui {

class QrLoginWindow : public SkinnedWindow {
  Q_OBJECT

 public:
  static constexpr int kWatchMs = 1500;
  inline static const QString kExpiredText = QStringLiteral("二维码过期，请重新登录");

  // Fetches a QR code (blocking, as the window opens) and starts the poll.
  QrLoginWindow();

  // One tick of timer 1 (every 1,500 ms); tests drive it directly.
  void watch();
  bool expired() const { return expired_; }
  QTimer& watch_timer() { return timer_; }

 protected:
  void paint_over(QPainter& p) override;
  bool event(QEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  QTimer timer_;
  QPixmap code_;
  bool expired_ = false;
};

}  // namespace mirvo::ui
