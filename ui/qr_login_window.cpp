#include "ui/qr_login_window.h"

#include <QCloseEvent>
#include <QPainter>

#include "core/text_util.h"
#include "ui/login_progress_window.h"
#include "ui/notify.h"
#include "ui/ui_state.h"
#include "wechat/login.h"

namespace mirvo::ui {

QrLoginWindow::QrLoginWindow()
    : SkinnedWindow(kLoginWindowTitle, qr_login::kWidth, qr_login::kHeight, pic::kQrLogin, true,
                    Placement::kScreen) {
  add_click(qr_login::kMinimise, [this] { showMinimized(); });
  add_click(qr_login::kClose, [] { ui_state().exit_process(); });
  // Without a code there is nothing to scan and no poll runs: say so at once
  // rather than leave an empty frame.
  if (!wechat::start_qr_login()) {
    write_log("qr code not available");
    expired_ = true;
  }
  timer_.setInterval(kWatchMs);
  connect(&timer_, &QTimer::timeout, this, &QrLoginWindow::watch);
  if (!expired_) timer_.start();
  update();
}

void QrLoginWindow::watch() {
  switch (wechat::watch_step()) {
    case wechat::WatchResult::kWaiting:
    case wechat::WatchResult::kNoHost:
      return;
    case wechat::WatchResult::kExpired:
      timer_.stop();
      expired_ = true;
      update();
      return;
    case wechat::WatchResult::kLoginStarted: {
      hide();
      auto* progress = new LoginProgressWindow();
      progress->show();
      timer_.stop();
      return;
    }
  }
}

void QrLoginWindow::paint_over(QPainter& p) {
  if (expired_) {
    p.setFont(songti(700, 16));
    p.setPen(QColor(0xd6, 0x4b, 0x45));
    const Box& r = qr_login::kExpiredText;
    p.drawText(QRect(r.x, r.y, r.w, r.h), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap,
               kExpiredText);
    return;
  }
  const int ready = wechat::qr_ready();
  if (ready <= 0) return;
  if (ready == 1 || code_.isNull()) {
    const std::string png = wechat::qr_image();
    code_.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<uint>(png.size()),
                       "PNG");
  }
  const Box& at = qr_login::kCode;
  if (!code_.isNull()) p.drawPixmap(QRect(at.x, at.y, at.w, at.h), code_);
  wechat::mark_qr_drawn();
}

bool QrLoginWindow::event(QEvent* e) {
  if (e->type() == kNotifyEvent) {
    const int code = static_cast<NotifyEvent*>(e)->code();
    if (code == 1 || code == 2) {
      show();
      update();
    }
    return true;
  }
  return SkinnedWindow::event(e);
}

void QrLoginWindow::closeEvent(QCloseEvent* e) {
  e->ignore();
  ui_state().exit_process();
}

}  // namespace mirvo::ui
