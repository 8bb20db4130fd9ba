// The login windows against the in-process stand-in services: sign-in, the QR
// code, its expiry, and the progress window following the real login thread.
#include <QApplication>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QTest>
#include <memory>

#include "core/app_state.h"
#include "standin/standin.h"
#include "tests/support/standin_settings.h"
#include "tests/ui/ui_fixture.h"
#include "ui/login_progress_window.h"
#include "ui/main_window_handoff.h"
#include "ui/notify.h"
#include "ui/qr_login_window.h"
#include "ui/sign_in_window.h"
#include "ui/ui_state.h"
#include "wechat/login.h"

namespace mirvo::ui::test {
namespace {

class LoginFlowTest : public UiTest {
 protected:
  void TearDown() override {
    UiTest::TearDown();  // stops the worker threads first
    standin.reset();
  }

  // Starts the stand-in and points the settings at it. A negative scan delay
  // leaves the code unscanned, so every poll times out.
  void start(int scan_after_ms, int login_hold_ms = 100) {
    standin::Options o;
    o.state_dir = dir() + "standin";
    o.scan_after_ms = scan_after_ms;
    o.confirm_after_ms = 0;
    o.login_hold_ms = login_hold_ms;
    o.synccheck_hold_ms = 100;
    o.ws_ping_interval_ms = 60000;
    standin = std::make_unique<standin::Standin>(o);
    std::string error;
    ASSERT_TRUE(standin->start(&error)) << error;
    ASSERT_TRUE(mirvo::test::use_standin_settings(*standin));
  }

  QrLoginWindow* open_qr() {
    auto* qr = new QrLoginWindow();
    qr->watch_timer().stop();  // the test drives the watch step
    qr->show();
    return qr;
  }

  static LoginProgressWindow* progress_window() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* p = qobject_cast<LoginProgressWindow*>(w); p && p->isVisible()) return p;
    return nullptr;
  }

  std::unique_ptr<standin::Standin> standin;
};

TEST_F(LoginFlowTest, SignInOpensTheQrWindowWithTheServedCode) {
  start(-1);
  auto* w = new SignInWindow();
  w->show();
  w->box(1000)->setText("mirvo");
  w->box(1001)->setText("agent");
  w->box(1002)->setText("secret");
  EXPECT_TRUE(answer_boxes([&] { click(*w, {240, 270}); }).empty());

  EXPECT_FALSE(w->isVisible());
  QPointer<QrLoginWindow> qr = ui_state().qr_window;
  ASSERT_TRUE(qr);
  EXPECT_TRUE(qr->isVisible());
  EXPECT_EQ(qr, find_window("Mirvo客服助手-登录窗口"));
  EXPECT_EQ(qr->size(), QSize(412, 374));
  EXPECT_EQ(read_file(app().config_txt_path), "site=mirvo\r\nname=agent\r\n");
  EXPECT_EQ(qr->watch_timer().interval(), 1500);
  EXPECT_TRUE(qr->watch_timer().isActive());
  qr->watch_timer().stop();

  // The code is the served PNG, stretched to 165 x 165 at (122, 150).
  const std::string png = wechat::qr_image();
  QPixmap served;
  ASSERT_TRUE(served.loadFromData(reinterpret_cast<const uchar*>(png.data()),
                                  static_cast<uint>(png.size()), "PNG"));
  QImage expected(165, 165, QImage::Format_ARGB32_Premultiplied);
  {
    QPainter p(&expected);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawPixmap(expected.rect(), served);
  }
  const QImage shown = qr->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  EXPECT_EQ(shown.copy(122, 150, 165, 165), expected);
  EXPECT_EQ(wechat::qr_ready(), 2);
  screenshot(*qr, "qr_login");
}

TEST_F(LoginFlowTest, TenTimeOutsShowTheExpiryText) {
  start(-1, 1);
  QrLoginWindow* qr = open_qr();
  ASSERT_FALSE(qr->expired());
  ASSERT_TRUE(wait_until([] { return wechat::poll_code() == "0"; }));
  EXPECT_EQ(standin->requests_to("/cgi-bin/mmwebwx-bin/login").size(), 10u);
  qr->watch_timer().start();
  qr->watch();
  EXPECT_TRUE(qr->expired());
  EXPECT_FALSE(qr->watch_timer().isActive());
  screenshot(*qr, "qr_expired");

  // The expiry text replaces the code: red pixels in its rectangle.
  const QImage shown = qr->grab().toImage();
  int red = 0;
  for (int y = 230; y < 280; ++y)
    for (int x = 120; x < 350; ++x)
      red += qRed(shown.pixel(x, y)) > 180 && qGreen(shown.pixel(x, y)) < 120;
  EXPECT_GT(red, 50);

  // Message 1124 with 1 or 2 brings the hidden window back.
  for (int code : {1, 2}) {
    qr->hide();
    ASSERT_TRUE(post_notify(kLoginWindowTitle, code));
    QApplication::processEvents();
    EXPECT_TRUE(qr->isVisible()) << code;
  }
}

TEST_F(LoginFlowTest, ConfirmedScanRunsTheProgressWindowToTheMainWindow) {
  start(0);
  int main_windows = 0;
  set_main_window_opener([&] { ++main_windows; });
  QrLoginWindow* qr = open_qr();
  ASSERT_TRUE(wait_until([] { return wechat::poll_code() == "200"; }));
  qr->watch();
  EXPECT_FALSE(qr->isVisible());
  QPointer<LoginProgressWindow> progress = progress_window();
  ASSERT_TRUE(progress);
  progress->tick_timer().stop();
  ASSERT_TRUE(wait_until([] { return app().login_stage.load() == 10; }));
  progress->tick();
  EXPECT_TRUE(progress->finished());
  EXPECT_EQ(main_windows, 1);
  EXPECT_TRUE(standin->logged_in());
}

TEST_F(LoginFlowTest, GarbledCodePictureLeavesTheCardBlank) {
  start(-1);
  standin::Fault garble;
  garble.kind = standin::Fault::malformed;
  garble.path = "/qrcode/";
  standin->add_fault(garble);
  QrLoginWindow* qr = open_qr();
  EXPECT_FALSE(qr->expired());
  const QImage card = qr->grab().toImage().copy(122, 150, 165, 165);
  for (int y = 0; y < card.height(); y += 4)
    for (int x = 0; x < card.width(); x += 4) ASSERT_EQ(card.pixel(x, y), qRgb(255, 255, 255));
}

TEST_F(LoginFlowTest, QrWindowClickAreasAndClose) {
  // No service answers: there is no code to show, and the window says so.
  app().settings.login_host = "127.0.0.1:1";
  app().settings.primary_host = "127.0.0.1:1";
  app().settings.analytics_host = "127.0.0.1:1";
  QrLoginWindow* qr = new QrLoginWindow();
  qr->show();
  EXPECT_TRUE(qr->expired());
  EXPECT_FALSE(qr->watch_timer().isActive());
  const struct {
    QPoint at;
    int exits;
    bool minimised;
  } cases[] = {
      {{351, 1}, 0, true},   {{379, 23}, 0, true},   {{350, 10}, 0, false}, {{380, 10}, 0, false},
      {{351, 24}, 0, false}, {{382, 1}, 1, false},   {{410, 23}, 1, false}, {{381, 10}, 0, false},
      {{411, 10}, 0, false}, {{205, 280}, 0, false},
  };
  for (const auto& c : cases) {
    exits = 0;
    qr->showNormal();
    click(*qr, c.at);
    EXPECT_EQ(exits, c.exits) << c.at.x() << "," << c.at.y();
    EXPECT_EQ(qr->isMinimized(), c.minimised) << c.at.x() << "," << c.at.y();
  }
  exits = 0;
  qr->close();
  EXPECT_EQ(exits, 1);
}

}  // namespace
}  // namespace mirvo::ui::test
