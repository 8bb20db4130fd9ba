// The login windows against the in-process stand-in services: sign-in, the QR
// code, its expiry, the progress window following the real login thread, and
// a kept session that spares the scan.
#include <QApplication>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QTest>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/app_state.h"
#include "platform/sign_in.h"
#include "standin/standin.h"
#include "tests/support/standin_settings.h"
#include "tests/ui/ui_fixture.h"
#include "ui/login_progress_window.h"
#include "ui/main_window.h"
#include "ui/main_window_handoff.h"
#include "ui/notify.h"
#include "ui/qr_login_window.h"
#include "ui/sign_in_window.h"
#include "ui/ui_state.h"
#include "wechat/login.h"
#include "wechat/session_store.h"
#include "wechat/tables.h"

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

  // A confirmed scan whose webwxinit is held while the progress window is
  // ticked `ticks` times, far past where it used to stop reading the stage.
  QPointer<LoginProgressWindow> hold_the_login(int ticks) {
    start(0);
    standin::Fault held;
    held.kind = standin::Fault::delay;
    held.path = "webwxinit";
    held.delay_ms = 1500;
    standin->add_fault(held);
    QrLoginWindow* qr = open_qr();
    if (!wait_until([] { return wechat::poll_code() == "200"; })) return nullptr;
    qr->watch();
    QPointer<LoginProgressWindow> progress = progress_window();
    if (!progress) return nullptr;
    progress->tick_timer().stop();
    EXPECT_TRUE(
        standin->wait_for([&] { return !standin->requests_to("webwxinit").empty(); }, 20000));
    while (progress->ticks() < ticks) progress->tick();
    EXPECT_FALSE(progress->finished());
    return progress;
  }

  static LoginProgressWindow* progress_window() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* p = qobject_cast<LoginProgressWindow*>(w); p && p->isVisible()) return p;
    return nullptr;
  }

  // Hosts where nothing listens.
  static void point_at_nothing() {
    app().settings.login_host = "127.0.0.1:1";
    app().settings.primary_host = "127.0.0.1:1";
    app().settings.analytics_host = "127.0.0.1:1";
  }

  // The uuid of the latest QR picture fetched from the stand-in.
  std::string served_uuid() const {
    const auto fetched = standin->requests_to("/qrcode/");
    if (fetched.empty()) return {};
    const std::string& t = fetched.back().target;
    return t.substr(t.rfind('/') + 1);
  }
  int polls_for(const std::string& uuid) const {
    int n = 0;
    for (const auto& r : standin->requests_to("/cgi-bin/mmwebwx-bin/login"))
      n += r.target.find("uuid=" + uuid + "&") != std::string::npos;
    return n;
  }

  // The code's card as drawn, and the current served PNG stretched into it.
  static QImage code_card(QWidget& qr) {
    const Box& c = qr_login::kCode;
    return qr.grab()
        .toImage()
        .convertToFormat(QImage::Format_ARGB32_Premultiplied)
        .copy(c.x, c.y, c.w, c.h);
  }
  // A null image when the served bytes are no picture.
  static QImage expected_card() {
    const std::string png = wechat::qr_image();
    QPixmap served;
    if (!served.loadFromData(reinterpret_cast<const uchar*>(png.data()),
                             static_cast<uint>(png.size()), "PNG"))
      return {};
    QImage card(qr_login::kCode.w, qr_login::kCode.h, QImage::Format_ARGB32_Premultiplied);
    card.fill(Qt::white);
    QPainter p(&card);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawPixmap(card.rect(), served);
    return card;
  }

  // Pixels of the alert red inside a box of the window.
  static int red_pixels(QWidget& w, const Box& b) {
    const QImage shown = w.grab().toImage();
    int red = 0;
    for (int y = b.y; y < b.y + b.h; ++y)
      for (int x = b.x; x < b.x + b.w; ++x)
        red += qRed(shown.pixel(x, y)) > 180 && qGreen(shown.pixel(x, y)) < 120;
    return red;
  }

  // Signs in through the first window, as a user does.
  static void sign_in_by_hand() {
    auto* w = new SignInWindow();
    w->show();
    w->box(SignInWindow::kSiteBox)->setText("mirvo");
    w->box(SignInWindow::kAccountBox)->setText("agent");
    w->box(SignInWindow::kPasswordBox)->setText("secret");
    w->sign_in();
  }

  // A first run that logs in by QR code with the session kept, ended as a
  // kept session's exit path ends it (no logout); then a fresh process state
  // in a new working folder that holds that run's session and cookie jar (and
  // the stand-in's certificate authority, kept in the old folder).
  void keep_a_session_and_restart() {
    start(-1, 10000);
    app().settings.session_keep = true;
    ASSERT_TRUE(platform_sign_in(u"mirvo", u"agent", u"secret").ok);
    ASSERT_TRUE(wechat::start_qr_login());
    standin->confirm();
    ASSERT_TRUE(
        wait_until([] { return wechat::watch_step() == wechat::WatchResult::kLoginStarted; }));
    ASSERT_TRUE(wait_until([] { return app().login_stage.load() == 10; }));
    const std::string session = read_file(wechat::session_file_name());
    const std::string cookies = read_file("cookies_0.txt");
    const std::string authority = read_file(app().settings.ca_file);
    ASSERT_FALSE(session.empty());
    UiTest::TearDown();
    UiTest::SetUp();
    write_file(wechat::session_file_name(), session);
    write_file("cookies_0.txt", cookies);
    write_file("ca.pem", authority);
    ASSERT_TRUE(mirvo::test::use_standin_settings(*standin));
    app().settings.ca_file = dir() + "ca.pem";
    app().settings.session_keep = true;
  }

  static bool any_qr_window() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<QrLoginWindow*>(w)) return true;
    return false;
  }

  bool answered(const std::string& content) const {
    for (const standin::SentText& t : standin->sent_texts())
      if (t.content == content) return true;
    return false;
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
  const QImage expected = expected_card();
  ASSERT_FALSE(expected.isNull());
  EXPECT_EQ(expected.size(), QSize(165, 165));
  EXPECT_EQ(code_card(*qr), expected);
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
  EXPECT_GT(red_pixels(*qr, qr_login::kExpiredText), 50);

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

// webwxinit held while the progress window is ticked `ticks` times, far past
// where it used to stop reading the stage (tick 400).
TEST_F(LoginFlowTest, ASlowLoginIsFollowedToTheMainWindow) {
  int main_windows = 0;
  set_main_window_opener([&] { ++main_windows; });
  QPointer<LoginProgressWindow> progress = hold_the_login(1000);
  ASSERT_TRUE(progress);
  ASSERT_TRUE(wait_until([] { return app().login_stage.load() == 10; }));
  progress->tick();
  EXPECT_TRUE(progress->finished());
  EXPECT_EQ(main_windows, 1);
}

TEST_F(LoginFlowTest, ATimedOutLoginIsGivenUp) {
  int main_windows = 0;
  set_main_window_opener([&] { ++main_windows; });
  QPointer<LoginProgressWindow> progress = hold_the_login(LoginProgressWindow::kTimeoutPictureTick);
  ASSERT_TRUE(progress);
  // Without the QR window the hand-back fetches no new code, whose poll would
  // be one more thread.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (qobject_cast<QrLoginWindow*>(w)) delete w;
  while (!progress->finished()) progress->tick();
  // The held answer comes after the time-out: the given-up login ends there,
  // so nothing comes up behind the failure or beside the next scan's login.
  ASSERT_TRUE(wait_until([] { return app().live_threads() == 0; })) << app().live_threads();
  EXPECT_NE(app().login_stage.load(), 10);
  QApplication::processEvents();
  EXPECT_EQ(main_windows, 0);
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
  // No service answers: the window says the login service cannot be reached
  // (not that a code expired) and no poll runs.
  point_at_nothing();
  QrLoginWindow* qr = new QrLoginWindow();
  qr->show();
  EXPECT_TRUE(qr->unreachable());
  EXPECT_FALSE(qr->expired());
  EXPECT_FALSE(qr->watch_timer().isActive());
  EXPECT_GT(red_pixels(*qr, QrLoginWindow::kUnreachableBox), 50);
  EXPECT_EQ(red_pixels(*qr, qr_login::kExpiredText), 0);
  screenshot(*qr, "qr_unreachable");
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

TEST_F(LoginFlowTest, UnreachableLoginHostRetriesByEnterAndTheButton) {
  start(-1, 10000);  // polls held long: the fresh code stays valid while looked at
  standin::Fault down;
  down.path = "/jslogin";
  down.count = 2;
  standin->add_fault(down);
  QrLoginWindow* qr = open_qr();
  ASSERT_TRUE(qr->unreachable());

  // Enter retries; the host is still down, so the window stays as it was.
  QTest::keyClick(qr, Qt::Key_Return);
  EXPECT_EQ(standin->requests_to("/jslogin").size(), 2u);
  EXPECT_TRUE(qr->unreachable());
  EXPECT_FALSE(qr->watch_timer().isActive());

  // The button's corners: the first fetches again, now with an answer.
  const Box& b = QrLoginWindow::kRetryButton;
  click(*qr, {b.x - 1, b.y});
  EXPECT_EQ(standin->requests_to("/jslogin").size(), 2u);
  click(*qr, {b.x + b.w - 1, b.y + b.h - 1});
  EXPECT_EQ(standin->requests_to("/jslogin").size(), 3u);
  EXPECT_FALSE(qr->unreachable());
  EXPECT_TRUE(qr->watch_timer().isActive());
  const std::string uuid = served_uuid();
  ASSERT_FALSE(uuid.empty());
  EXPECT_TRUE(wait_until([&] { return polls_for(uuid) > 0; }));
  EXPECT_EQ(code_card(*qr), expected_card());

  // With a code shown, the button area is the code's and does nothing.
  click(*qr, {b.x + 10, b.y + 10});
  EXPECT_EQ(standin->requests_to("/jslogin").size(), 3u);
}

TEST_F(LoginFlowTest, FailedLoginHandsBackAtOnceToAFreshCode) {
  start(-1, 10000);
  standin::Fault no_credentials;
  no_credentials.kind = standin::Fault::empty;
  no_credentials.path = "/cgi-bin/mmwebwx-bin/webwxnewloginpage";
  standin->add_fault(no_credentials);
  int main_windows = 0;
  set_main_window_opener([&] { ++main_windows; });
  QrLoginWindow* qr = open_qr();
  const std::string used = served_uuid();
  standin->confirm();
  ASSERT_TRUE(wait_until([] { return wechat::poll_code() == "200"; }));
  qr->watch();
  ASSERT_FALSE(qr->isVisible());
  QPointer<LoginProgressWindow> progress = progress_window();
  ASSERT_TRUE(progress);
  progress->tick_timer().stop();
  ASSERT_TRUE(wait_until([] { return wechat::login_failed(); }));
  EXPECT_EQ(app().last_notice(), u"登录失败，请重试");

  // The next tick hands back; no time-out is waited out.
  progress->tick();
  EXPECT_TRUE(progress->finished());
  EXPECT_EQ(progress->ticks(), 1);
  QApplication::processEvents();
  EXPECT_TRUE(!progress || !progress->isVisible());
  EXPECT_EQ(main_windows, 0);

  // The QR window is back with a new code that is polled, not the used one.
  ASSERT_TRUE(qr->isVisible());
  EXPECT_FALSE(qr->expired());
  EXPECT_FALSE(qr->unreachable());
  EXPECT_TRUE(qr->watch_timer().isActive());
  const std::string fresh = served_uuid();
  EXPECT_NE(fresh, used);
  EXPECT_FALSE(wechat::login_failed());
  EXPECT_TRUE(wait_until([&] { return polls_for(fresh) > 0; }));
  EXPECT_EQ(code_card(*qr), expected_card());
  screenshot(*qr, "qr_after_failed_login");
}

TEST_F(LoginFlowTest, KeptSessionGoesOnWithoutTheQrWindowAndRelays) {
  ASSERT_NO_FATAL_FAILURE(keep_a_session_and_restart());
  const std::size_t code_fetches = standin->requests_to("/jslogin").size();
  set_main_window_opener(&MainWindow::open);
  sign_in_by_hand();

  QPointer<LoginProgressWindow> progress = progress_window();
  ASSERT_TRUE(progress);
  ASSERT_TRUE(wait_until([] { return find_window(kMainWindowTitle) != nullptr; }));
  EXPECT_FALSE(any_qr_window());
  EXPECT_EQ(standin->requests_to("/jslogin").size(), code_fetches);
  EXPECT_TRUE(!progress || !progress->isVisible());

  const std::string zhang = standin->scenario().resolve("张三");
  {
    wechat::RecordsReadLock records;
    const int f = wechat::find_friend(zhang);
    ASSERT_GE(f, 0);
    wechat::wx().friends[static_cast<std::size_t>(f)].auto_reply = 1;
  }
  standin->inject_text(zhang, "恢复后的消息 運");
  EXPECT_TRUE(standin->wait_for([&] { return answered("收到：恢复后的消息 運"); }, 20000));
  for (const standin::RecordedRequest& r : standin->rejections())
    ADD_FAILURE() << r.target << ": " << r.rejection;
}

TEST_F(LoginFlowTest, KeptSessionSilentPastTheFailureTickIsGivenUpAndKeptForTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(keep_a_session_and_restart());
  const std::string kept = read_file(wechat::session_file_name());
  // The resumed session's first poll answers only after the QR login that
  // replaces it.
  standin::Fault held;
  held.kind = standin::Fault::delay;
  held.path = "synccheck";
  held.delay_ms = 3000;
  standin->add_fault(held);
  const std::size_t polls = standin->requests_to("synccheck").size();
  int main_windows = 0;
  set_main_window_opener([&] { ++main_windows; });
  sign_in_by_hand();
  QPointer<LoginProgressWindow> progress = progress_window();
  ASSERT_TRUE(progress);
  progress->tick_timer().stop();
  ASSERT_TRUE(
      standin->wait_for([&] { return standin->requests_to("synccheck").size() > polls; }, 20000));
  while (!progress->finished()) progress->tick();

  ASSERT_TRUE(wait_until([] { return ui_state().qr_window && ui_state().qr_window->isVisible(); }));
  QrLoginWindow* qr = ui_state().qr_window;
  qr->watch_timer().stop();
  // Silence is no refusal: the stored session is kept for the next start.
  EXPECT_EQ(qr->note(), QString::fromUtf8(wechat::kStoredSessionUnanswered));
  // The held poll answers while the code waits for its scan, and the given-up
  // loop ends there: only the platform link and the QR poll are left, and the
  // session is not stored again.
  ASSERT_TRUE(wait_until([] { return app().live_threads() == 2; })) << app().live_threads();
  EXPECT_EQ(read_file(wechat::session_file_name()), kept);

  standin->confirm();
  ASSERT_TRUE(wait_until([] { return wechat::poll_code() == "200"; }));
  qr->watch();
  ASSERT_TRUE(wait_until([&] { return main_windows == 1; }));
  // The new session's first poll may answer after its main window opens.
  EXPECT_TRUE(
      wait_until([] { return wechat::stored_login_state() == wechat::StoredLogin::kResumed; }));
  EXPECT_NE(read_file(wechat::session_file_name()).find(standin->session()->skey),
            std::string::npos);
  EXPECT_EQ(app().last_notice(), u"");
}

TEST_F(LoginFlowTest, ExpiredOrDamagedKeptSessionFallsBackToTheQrWindowWithANote) {
  const struct {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"expired", [this] { standin->expire_session(); }},
      {"damaged", [this] { write_file(wechat::session_file_name(), "{\"kind\":"); }},
      // webwxinit still takes it; its first synccheck answers 1101.
      {"ended_at_first_poll", [this] { standin->end_session("1101"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(keep_a_session_and_restart());
    c.arrange();
    int main_windows = 0;
    set_main_window_opener([&] { ++main_windows; });
    sign_in_by_hand();

    ASSERT_TRUE(
        wait_until([] { return ui_state().qr_window && ui_state().qr_window->isVisible(); }));
    QrLoginWindow* qr = ui_state().qr_window;
    qr->watch_timer().stop();
    EXPECT_EQ(qr->note(), QString::fromUtf8(wechat::kStoredSessionExpired));
    EXPECT_GT(red_pixels(*qr, QrLoginWindow::kNoteBox), 20);
    EXPECT_FALSE(qr->unreachable());
    EXPECT_EQ(code_card(*qr), expected_card());
    EXPECT_FALSE(std::filesystem::exists(wechat::session_file_name()));
    EXPECT_EQ(main_windows, 0);
    screenshot(*qr, QStringLiteral("qr_after_stored_session_") + c.name);

    // The scan logs in as ever, and the new session is the one kept.
    standin->confirm();
    ASSERT_TRUE(wait_until([] { return wechat::poll_code() == "200"; }));
    qr->watch();
    QPointer<LoginProgressWindow> progress = progress_window();
    ASSERT_TRUE(progress);
    ASSERT_TRUE(wait_until([&] { return main_windows == 1; }));
    EXPECT_NE(read_file(wechat::session_file_name()).find(standin->session()->skey),
              std::string::npos);
    // The new session's long poll is answered.
    EXPECT_TRUE(
        wait_until([] { return wechat::stored_login_state() == wechat::StoredLogin::kResumed; }));
    UiTest::TearDown();
    UiTest::SetUp();
  }
}

}  // namespace
}  // namespace mirvo::ui::test
