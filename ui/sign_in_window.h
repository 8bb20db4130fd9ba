#pragma once
// Cmirvo_qq_robotDlg: the first window. It takes the platform site, account and
// password, signs in to the platform and gives way to the QR login window.
#include <QLineEdit>
#include <optional>
#include <string>

#include "ui/skin.h"

namespace mirvo::ui {

class SignInWindow : public SkinnedWindow {
  Q_OBJECT

 public:
  static constexpr int kSiteBox = 1000, kAccountBox = 1001, kPasswordBox = 1002;
  inline static const QString kVersion = QStringLiteral("VER:1.3.4.3");

  // `site` and `account` as given on the command line (UTF-8); a given value
  // fills its box in place of config.txt's.
  explicit SignInWindow(const std::optional<std::string>& site = std::nullopt,
                        const std::optional<std::string>& account = std::nullopt);

  QLineEdit* box(int id);
  // The 登录 area and Enter.
  void sign_in();

 protected:
  void paint_over(QPainter& p) override;
  void keyPressEvent(QKeyEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  QLineEdit* add_box(const Box& at, int font_height);

  QLineEdit* site_;
  QLineEdit* account_;
  QLineEdit* password_;
};

}  // namespace mirvo::ui
