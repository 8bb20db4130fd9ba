#include "ui/sign_in_window.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QPainter>

#include "automation/floor_hooks.h"
#include "core/app_state.h"
#include "core/config_files.h"
#include "core/text_util.h"
#include "platform/sign_in.h"
#include "ui/message_box.h"
#include "ui/qr_login_window.h"
#include "ui/ui_state.h"

namespace mirvo::ui {

namespace {
QString from_utf8(const std::string& utf8) { return QString::fromStdU16String(utf8_to_wide(utf8)); }
}  // namespace

SignInWindow::SignInWindow(const std::optional<std::string>& site,
                           const std::optional<std::string>& account)
    : SkinnedWindow(QStringLiteral("Mirvo客服助手微信版"), sign_in::kWidth, sign_in::kHeight,
                    pic::kSignIn, true, Placement::kScreen) {
  app().login_stage = 0;
  apply_settings_to_process();  // config_txt_path next to the program

  site_ = add_box(sign_in::kSite, 16);
  account_ = add_box(sign_in::kAccount, 16);
  password_ = add_box(sign_in::kPassword, 8);
  // The picture draws the fields' captions; a screen reader needs them too.
  site_->setAccessibleName(QStringLiteral("站点名称"));
  account_->setAccessibleName(QStringLiteral("客服账号"));
  password_->setAccessibleName(QStringLiteral("密码"));
  password_->setEchoMode(QLineEdit::Password);

  const SignInDefaults last = read_config_txt(app().config_txt_path);
  if (site)
    site_->setText(from_utf8(*site));
  else if (!last.site.empty())
    site_->setText(from_ansi(last.site));
  if (account)
    account_->setText(from_utf8(*account));
  else if (!last.name.empty())
    account_->setText(from_ansi(last.name));

  add_click(sign_in::kMinimise, QStringLiteral("最小化"), [this] { showMinimized(); });
  add_click(sign_in::kClose, QStringLiteral("关闭"), [] { ui_state().exit_process(); });
  add_click(sign_in::kSignIn, QStringLiteral("登录"), [this] { sign_in(); });
  add_click(sign_in::kRegister, QStringLiteral("注册"),
            [] { ui_state().open_url(QUrl(QString::fromStdString(app().settings.register_url))); });
}

QLineEdit* SignInWindow::add_box(const Box& at, int font_height) {
  auto* edit = new QLineEdit(this);
  edit->setGeometry(at.x, at.y, at.w, at.h);
  edit->setFont(songti(500, font_height));
  edit->setFrame(false);
  edit->setTextMargins(0, 0, 0, 0);
  return edit;
}

QLineEdit* SignInWindow::box(int id) {
  switch (id) {
    case kSiteBox:
      return site_;
    case kAccountBox:
      return account_;
    case kPasswordBox:
      return password_;
    default:
      return nullptr;
  }
}

void SignInWindow::sign_in() {
  install_automation_hooks();  // before the sign-in starts the link
  const SignInResult result =
      platform_sign_in(site_->text().toStdU16String(), account_->text().toStdU16String(),
                       password_->text().toStdU16String());
  if (!result.ok) {
    message_box(this, QStringLiteral("error"), QString::fromStdU16String(result.failure),
                BoxKind::kError);
    return;
  }
  hide();
  start_wechat_login();
}

void SignInWindow::paint_over(QPainter& p) {
  p.setFont(songti(500, 12));
  p.setPen(Qt::white);
  p.drawText(QRect(sign_in::kVersionX, sign_in::kVersionY, width() - sign_in::kVersionX, 16),
             Qt::AlignLeft | Qt::AlignTop, kVersion);
}

void SignInWindow::keyPressEvent(QKeyEvent* e) {
  switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      sign_in();
      break;
    // A plain QWidget gives Esc no meaning of its own, so it is handled here.
    case Qt::Key_Escape:
      ui_state().exit_process();
      break;
    default:
      SkinnedWindow::keyPressEvent(e);
  }
}

void SignInWindow::closeEvent(QCloseEvent* e) {
  // Ignored first, so the window stays open if exit_process is a replacement that returns.
  e->ignore();
  ui_state().exit_process();
}

}  // namespace mirvo::ui
