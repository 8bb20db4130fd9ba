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
  setAttribute(Qt::WA_TranslucentBackground);
  set_alpha(128);
  show_stage(app().login_stage.load());
  timer_.setInterval(kTickMs);
  connect(&timer_, &QTimer::timeout, this, &LoginProgressWindow::tick);
  timer_.start();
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
  const wechat::StoredLogin now = state();
  // The login thread gave up or the kept session was refused: waiting out the
  // time-out would only leave "正在连接..." on screen.
  if (now == wechat::StoredLogin::kRefused) {
    finish(false);
    return;
  }
  if (ticks_ == kTimeoutPictureTick) {
    timed_out_ = true;
    set_picture(pic::kProgressTimeout);
  }
  if (ticks_ <= kLastStageTick) {
    const int stage = app().login_stage.load();
    if (now == wechat::StoredLogin::kResumed) {
      finish(true);
    } else if (stage != drawn_stage_) {
      show_stage(stage);
    }
  } else if (ticks_ >= kFailureTick) {
    finish(false);
  }
}

void LoginProgressWindow::finish(bool success) {
  finished_ = true;
  timer_.stop();
  close();
  if (success) {
    open_main_window();
  } else if (login_ == Login::kStored) {
    // Refused or silent: a late answer to it must not act on the QR login
    // that follows.
    const bool kept = wechat::abandon_stored_login();
    open_qr_login_window(
        QString::fromUtf8(kept ? wechat::kStoredSessionUnanswered : wechat::kStoredSessionExpired));
  } else {
    post_notify(kLoginWindowTitle, 2);
  }
}

}  // namespace mirvo::ui
