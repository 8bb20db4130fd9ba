#include "ui/qr_login_window.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QPainter>

#include "core/text_util.h"
#include "ui/login_progress_window.h"
#include "ui/notify.h"
#include "ui/ui_state.h"
#include "wechat/login.h"
#include "wechat/session_store.h"

namespace mirvo::ui {

namespace {
const QColor kAlert(0xd6, 0x4b, 0x45);
const QColor kButton(0x2f, 0xae, 0x68);  // the scan mark's green

constexpr Area area_of(const Box& b) {
  return {closed(b.x, b.x + b.w - 1), closed(b.y, b.y + b.h - 1)};
}
}  // namespace

QrLoginWindow::QrLoginWindow()
    : SkinnedWindow(kLoginWindowTitle, qr_login::kWidth, qr_login::kHeight, pic::kQrLogin, true,
                    Placement::kScreen) {
  add_click(qr_login::kMinimise, QStringLiteral("最小化"), [this] { showMinimized(); });
  add_click(qr_login::kClose, QStringLiteral("关闭"), [] { ui_state().exit_process(); });
  add_click(area_of(kRetryButton), kRetryText, [this] { retry(); });
  timer_.setInterval(kWatchMs);
  connect(&timer_, &QTimer::timeout, this, &QrLoginWindow::watch);
  fetch_code();
}

void QrLoginWindow::fetch_code() {
  timer_.stop();
  code_ = QPixmap();
  note_.clear();
  // A new fetch also ends the poll of the previous code.
  if (wechat::start_qr_login()) {
    state_ = State::kCode;
    timer_.start();
  } else {
    write_log("qr code not available");
    state_ = State::kUnreachable;
  }
  // The retry button is drawn only while the service cannot be reached.
  area_controls()[2]->setVisible(state_ == State::kUnreachable);
  update();
}

void QrLoginWindow::set_note(const QString& note) {
  note_ = note;
  update();
}

void QrLoginWindow::retry() {
  // The click area and the Enter key are live in every state; without this check they would
  // replace a code that is being polled.
  if (unreachable()) fetch_code();
}

void QrLoginWindow::watch() {
  switch (wechat::watch_step()) {
    // The timer keeps running in both cases, so the next tick asks again.
    case wechat::WatchResult::kWaiting:
    case wechat::WatchResult::kNoHost:
      return;
    case wechat::WatchResult::kExpired:
      timer_.stop();
      state_ = State::kExpired;
      update();
      return;
    case wechat::WatchResult::kLoginStarted: {
      // Hidden, not closed: closeEvent ends the process, and a hidden window can still be found by
      // its title for a notify event.
      hide();
      auto* progress = new LoginProgressWindow();
      progress->show();
      timer_.stop();
      return;
    }
  }
}

void QrLoginWindow::paint_over(QPainter& p) {
  // Drawn before the switch, because two of its cases return early.
  if (!note_.isEmpty()) {
    p.setFont(songti(500, 12));
    p.setPen(kAlert);
    p.drawText(rect_of(kNoteBox), Qt::AlignCenter, note_);
  }
  switch (state_) {
    case State::kExpired: {
      p.setFont(songti(700, 16));
      p.setPen(kAlert);
      p.drawText(rect_of(qr_login::kExpiredText),
                 Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, kExpiredText);
      return;
    }
    case State::kUnreachable:
      paint_unreachable(p);
      return;
    case State::kCode:
      break;
  }
  const int ready = wechat::qr_ready();
  if (ready <= 0) return;
  // A value of 1 decodes the picture anew; a higher one reuses the cached pixmap unless that is
  // null.
  if (ready == 1 || code_.isNull()) {
    const std::string png = wechat::qr_image();
    code_.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<uint>(png.size()),
                       "PNG");
  }
  if (!code_.isNull()) p.drawPixmap(rect_of(qr_login::kCode), code_);
  wechat::mark_qr_drawn();
}

void QrLoginWindow::paint_unreachable(QPainter& p) {
  p.setFont(songti(700, 14));
  p.setPen(kAlert);
  p.drawText(rect_of(kUnreachableBox), Qt::AlignCenter | Qt::TextWordWrap, kUnreachableText);
  // Keeps the antialiasing and the green brush from leaking into later drawing.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(kButton);
  p.drawRoundedRect(rect_of(kRetryButton), 4, 4);
  p.restore();
  p.setFont(songti(500, 14));
  p.setPen(Qt::white);
  p.drawText(rect_of(kRetryButton), Qt::AlignCenter, kRetryText);
}

bool QrLoginWindow::event(QEvent* e) {
  if (e->type() == kNotifyEvent) {
    // The event type is the sole check before this cast, so whatever is posted as type 1124 must
    // be a NotifyEvent. Codes other than 1 and 2 are consumed without effect.
    const int code = static_cast<NotifyEvent*>(e)->code();
    if (code == 1 || code == 2) {
      // The code shown before was used or expired: never show it again.
      fetch_code();
      show();
    }
    return true;
  }
  return SkinnedWindow::event(e);
}

void QrLoginWindow::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    retry();
    return;
  }
  SkinnedWindow::keyPressEvent(e);
}

void QrLoginWindow::closeEvent(QCloseEvent* e) {
  // Keeps Qt from closing the window itself; the exit goes through exit_process.
  e->ignore();
  ui_state().exit_process();
}

void open_qr_login_window(const QString& note) {
  auto* qr = new QrLoginWindow();
  // Has to follow the construction, since the constructor's fetch_code clears the note.
  if (!note.isEmpty()) qr->set_note(note);
  ui_state().qr_window = qr;
  qr->show();
}

void start_wechat_login() {
  wechat::StoredSession stored;
  QString note;
  if (wechat::keep_session()) {
    switch (wechat::load_stored_session(stored)) {
      case wechat::StoredLoad::kLoaded:
        // A thread that does not start fails the login at once: the progress
        // window's first tick hands over to the QR window with the note.
        wechat::start_stored_login(stored);
        (new LoginProgressWindow(LoginProgressWindow::Login::kStored))->show();
        return;
      // Falls through to the QR window with a reason; kNone does so without one.
      case wechat::StoredLoad::kUnusable:
        note = QString::fromUtf8(wechat::kStoredSessionExpired);
        break;
      case wechat::StoredLoad::kNone:
        break;
    }
  }
  open_qr_login_window(note);
}

}  // namespace mirvo::ui
