#pragma once
// qq_login_dlg: shows the login QR code, watches the poll from its timer and
// hands over to the progress window once the phone confirmed. Shown again
// after a failed login, it fetches a fresh code; when none can be fetched it
// says the login service is unreachable and offers a retry.
#include <QPixmap>
#include <QTimer>

#include "ui/skin.h"

namespace mirvo::ui {

class QrLoginWindow : public SkinnedWindow {
  Q_OBJECT

 public:
  static constexpr int kWatchMs = 1500;
  inline static const QString kExpiredText = QStringLiteral("二维码过期，请重新登录");
  inline static const QString kUnreachableText =
      QStringLiteral("无法连接微信登录服务，请检查网络后重试");
  inline static const QString kRetryText = QStringLiteral("重新获取");
  // Inside the code's blank card: the unreachable text and the retry button
  // below it. The window draws both, so they live here rather than in the
  // background picture's layout.
  static constexpr Box kUnreachableBox{122, 178, 165, 48};
  static constexpr Box kRetryButton{157, 244, 96, 30};
  // Below the scan hint: a one-line note on why a code is shown at all.
  static constexpr Box kNoteBox{0, 352, qr_login::kWidth, 20};

  // Fetches a QR code (blocking, as the window opens) and starts the poll.
  QrLoginWindow();

  // Fetches a fresh code and polls it, or shows the unreachable text when no
  // code comes back. Blocks while the login host answers.
  void fetch_code();
  // One tick of timer 1 (every 1,500 ms); tests drive it directly.
  void watch();
  bool expired() const { return state_ == State::kExpired; }
  bool unreachable() const { return state_ == State::kUnreachable; }
  // Shown under the code until the next fetch.
  void set_note(const QString& note);
  const QString& note() const { return note_; }
  QTimer& watch_timer() { return timer_; }

 protected:
  void paint_over(QPainter& p) override;
  bool event(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  enum class State { kCode, kExpired, kUnreachable };

  void paint_unreachable(QPainter& p);
  void retry();

  QTimer timer_;
  QPixmap code_;
  State state_ = State::kCode;
  QString note_;
};

// After the platform sign-in: a kept WeChat session goes on without a scan
// (the progress window follows its loading), otherwise the QR window opens,
// with a note when a stored session could not be used.
void start_wechat_login();
// Opens the QR window (and registers it in ui_state) with an optional note.
void open_qr_login_window(const QString& note = {});

}  // namespace mirvo::ui
