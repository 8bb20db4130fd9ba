#include "ui/login_progress_window.h"

#include "core/app_state.h"
#include "ui/main_window_handoff.h"
#include "ui/notify.h"
#include "ui/qr_login_window.h"
#include "wechat/login.h"
#include "wechat/session_store.h"

namespace mirvo::ui {

namespace {
int picture_for(int stage) {
  switch (stage) {
    case 0:
      return pic::kProgressConnect;
    case 2:
      return pic::kProgressLogging;
    default:
      return 0;
  }
}
}  // namespace

LoginProgressWindow::LoginProgressWindow(Login login)
    : SkinnedWindow(QStringLiteral("Mirvo客服助手-登录进度"), progress::kWidth, progress::kHeight,
                    0, false, Placement::kScreen),
      login_(login) {
  setAttribute(Qt::WA_DeleteOnClose);
  use_shape(compositor_running());
  set_alpha(128);
  show_stage(app().login_stage.load());
  timer_.setInterval(kTickMs);
  connect(&timer_, &QTimer::timeout, this, &LoginProgressWindow::tick);
  timer_.start();
}

void LoginProgressWindow::use_shape(bool composited) {
  // Transparent parts (the rounded corners, the strip right of the picture)
  // paint black without a compositor: the window then takes the picture's
  // shape instead.
  setAttribute(Qt::WA_TranslucentBackground, composited);
  QPixmap picture;
  if (composited || !load_png_resource(picture, pic::kProgressConnect) || !picture.hasAlpha()) {
    clearMask();
    return;
  }
  setMask(picture.mask());
}

void LoginProgressWindow::show_stage(int stage) {
  drawn_stage_ = stage;
  set_picture(timed_out_ ? pic::kProgressTimeout : picture_for(stage));
}

wechat::StoredLogin LoginProgressWindow::state() const {
  if (login_ == Login::kStored) return wechat::stored_login_state();
  if (wechat::login_failed()) return wechat::StoredLogin::kRefused;
  return app().login_stage.load() == kStageDone ? wechat::StoredLogin::kResumed
                                                : wechat::StoredLogin::kRunning;
}

void LoginProgressWindow::tick() {
  if (finished_) return;
  ++ticks_;
  if (timed_out_) {
    if (ticks_ >= kFailureTick) finish(false);
    return;
  }
  // The stage is followed for as long as the login runs: a slow login that
  // finishes late is a login, not a time-out.
  switch (state()) {
    case wechat::StoredLogin::kResumed:
      finish(true);
      return;
    case wechat::StoredLogin::kRefused:
      // The login thread gave up or the kept session was refused: waiting out
      // the time-out would only leave "正在连接..." on screen.
      finish(false);
      return;
    case wechat::StoredLogin::kRunning:
      break;
  }
  if (ticks_ >= kTimeoutPictureTick) {
    time_out();
  } else if (const int stage = app().login_stage.load(); stage != drawn_stage_) {
    show_stage(stage);
  }
}

void LoginProgressWindow::time_out() {
  timed_out_ = true;
  // Said to have failed, so it must not come up behind the failure, beside
  // the login of the next scan.
  if (login_ == Login::kStored) {
    wechat::abandon_stored_login();
  } else {
    wechat::abandon_login();
  }
  set_picture(pic::kProgressTimeout);
}

void LoginProgressWindow::finish(bool success) {
  finished_ = true;
  timer_.stop();
  close();
  if (success) {
    open_main_window();
  } else if (login_ == Login::kStored) {
    // Refused or silent: a late answer to it must not act on the QR login
    // that follows (a time-out gave it up already; once more only asks
    // whether its file is kept).
    const bool kept = wechat::abandon_stored_login();
    open_qr_login_window(
        QString::fromUtf8(kept ? wechat::kStoredSessionUnanswered : wechat::kStoredSessionExpired));
  } else {
    post_notify(kLoginWindowTitle, 2);
  }
}

}  // namespace mirvo::ui
