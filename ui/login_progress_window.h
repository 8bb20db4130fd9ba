#pragma once
// qq_loginprogress: the small half-transparent window that follows LoginStage
// after the scan was confirmed (or while a kept session loads), opens the main
// window when loading is done and hands back to the QR login window when the
// login thread failed or after its time-out, which gives that login up.
#include <QTimer>

#include "ui/skin.h"
#include "wechat/login.h"

namespace mirvo::ui {

class LoginProgressWindow : public SkinnedWindow {
  Q_OBJECT

 public:
  static constexpr int kTickMs = 200;
  static constexpr int kTimeoutPictureTick = 1200;
  static constexpr int kFailureTick = 1221;
  static constexpr int kStageDone = 10;

  enum class Login {
    kQr,      // after a scan: a failure brings the hidden QR window back
    kStored,  // a kept session: a failure deletes it and opens the QR window
  };
  explicit LoginProgressWindow(Login login = Login::kQr);

  // One tick of timer 1 (every 200 ms); tests drive it directly.
  void tick();
  int ticks() const { return ticks_; }
  bool finished() const { return finished_; }
  QTimer& tick_timer() { return timer_; }
  // Translucent where a compositor runs (chosen at construction), else
  // shaped by a mask cut from the picture.
  void use_shape(bool composited);

 private:
  // Where the login stands: a QR login is done at LoginStage 10, a kept
  // session once its first poll was accepted too.
  wechat::StoredLogin state() const;
  void finish(bool success);
  void time_out();
  void show_stage(int stage);

  Login login_;
  QTimer timer_;
  int ticks_ = 0;
  int drawn_stage_ = -1;
  bool timed_out_ = false;
  bool finished_ = false;
};

}  // namespace mirvo::ui
