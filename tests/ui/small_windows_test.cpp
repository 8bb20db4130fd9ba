// The send window, the image window and the exit confirmation, driven as the
// main window opens them: the send window through a recording outbox, the
// image window and a typed text on the wire against the stand-in services.
#include <QApplication>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <memory>

#include "core/app_state.h"
#include "net/net_state.h"
#include "standin/media.h"
#include "standin/standin.h"
#include "tests/automation/account_fixture.h"
#include "tests/support/standin_settings.h"
#include "tests/ui/ui_fixture.h"
#include "ui/exit_confirm.h"
#include "ui/image_window.h"
#include "ui/notify.h"
#include "ui/send_window.h"
#include "wechat/login.h"
#include "wechat/tables.h"

namespace mirvo::ui::test {
namespace {

using mirvo::test::RecordingOutbox;

// Stands in for the main window: found by its title, it counts message 1124.
class MainProbe : public QWidget {
 public:
  // The title is the only link between the send window and this probe, so it has to be set before
  // anything is sent.
  MainProbe() { setWindowTitle(kMainWindowTitle); }
  std::vector<int> codes;

 protected:
  // Notes the code of each notification and still hands the event to QWidget, so ordinary widget
  // handling is unchanged.
  bool event(QEvent* e) override {
    if (e->type() == kNotifyEvent) codes.push_back(static_cast<NotifyEvent*>(e)->code());
    return QWidget::event(e);
  }
};

// Pixels of `img` inside `r` within a small distance of `c`.
int pixels_near(const QImage& img, const QRect& r, QColor c) {
  int n = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) {
      const QColor p = img.pixelColor(x, y);
      // The comparison yields 0 or 1, which is added to the count. The three channel differences
      // are summed first: 10 + 10 + 9 = 29 counts as near, 10 + 10 + 10 = 30 does not.
      n += std::abs(p.red() - c.red()) + std::abs(p.green() - c.green()) +
               std::abs(p.blue() - c.blue()) <
           30;
    }
  return n;
}

QPoint centred(QSize size, const QRect& area) {
  // The area's own origin is added because a work area need not start at (0, 0). Division drops
  // the half pixel: a width of 359 in 800 gives 441 / 2 = 220.
  return {area.x() + (area.width() - size.width()) / 2,
          area.y() + (area.height() - size.height()) / 2};
}

class SendWindowTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    box = std::make_shared<RecordingOutbox>();
    set_outbox(box);
    wechat::change_live_session([](wechat::LiveSession& l) {
      l.own.NickName = A(u"客服小美");
      l.credentials.wxuin = "12345";
    });
    wechat::FriendRecord f;
    f.NickName = A(u"张三");
    f.UserName = "@a1";
    wechat::TableLock lock;
    wechat::append_friend(std::move(f));
  }
  static wechat::FriendRecord& zhang() { return wechat::wx().friends[0]; }
  SendWindow* open(const std::u16string& text = u"x") {
    auto* w = new SendWindow(u"@a1", u"张三", ChatKind::kFriend);
    w->text_box()->setPlainText(QString::fromStdU16String(text));
    w->show();
    return w;
  }
  std::shared_ptr<RecordingOutbox> box;
};

TEST_F(SendWindowTest, LayoutAndHeading) {
  auto* w = new SendWindow(u"@a1", u"张三", ChatKind::kFriend);
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  EXPECT_EQ(w->windowTitle(), "Mirvo客服助手-发送窗口");
  EXPECT_EQ(w->size(), QSize(359, 246));
  EXPECT_TRUE(w->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(w->pos(), centred(w->size(), QGuiApplication::primaryScreen()->geometry()));
  EXPECT_EQ(w->picture(), 137);
  EXPECT_EQ(w->findChild<QPlainTextEdit*>("1000"), w->text_box());
  EXPECT_EQ(w->text_box()->geometry(), QRect(12, 49, 335, 150));
  w->text_box()->setPlainText("您好，订单已发出。");
  screenshot(*w, "send_window");
  // The heading in its green on the banner, left of the close glyph.
  const QImage shown = w->grab().toImage();
  EXPECT_GT(pixels_near(shown, QRect(8, 10, 150, 16), QColor(155, 218, 170)), 40);
  EXPECT_EQ(pixels_near(shown, QRect(200, 10, 120, 16), QColor(155, 218, 170)), 0);

  // Enter starts a new line; Esc closes without sending.
  w->text_box()->moveCursor(QTextCursor::End);
  QTest::keyClick(w->text_box(), Qt::Key_Return);
  QTest::keyClicks(w->text_box(), "ok");
  EXPECT_EQ(w->text_box()->toPlainText(), "您好，订单已发出。\nok");
  EXPECT_TRUE(w->isVisible());
  QTest::keyClick(w->text_box(), Qt::Key_Escape);
  EXPECT_FALSE(w->isVisible());
  // Rejected is also the result of a dialog that has not finished yet, so it is the visibility
  // check above that shows Esc closed the window.
  EXPECT_EQ(w->result(), QDialog::Rejected);
  EXPECT_TRUE(box->sent().empty());
}

TEST_F(SendWindowTest, SendRecordsTheReplyAndRefreshesTheMainWindow) {
  auto* main = new MainProbe();
  const std::u16string text = u"Café 30°C © 👍 祝您好運\n第二行";
  SendWindow* w = open(text);
  // This point lies inside the send area, which spans x 271 to 349 and y 211 to 235.
  click(*w, {300, 220});
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(w->result(), QDialog::Accepted);
  auto sent = box->sent("text");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, "@a1");
  // The outbox receives local code page bytes. Converting them back must give the original text,
  // including the emoji, the accented letter and the line break.
  EXPECT_EQ(ansi_to_wide(sent[0].a), text);
  ASSERT_EQ(zhang().history_count, 1);
  EXPECT_EQ(zhang().history[0].text, text);
  EXPECT_EQ(zhang().history[0].sender, u"客服小美");
  EXPECT_EQ(zhang().last_reply, text);
  // Lets events queued for the probe be delivered before its list is read; exactly one refresh
  // with code 0 is expected.
  QApplication::processEvents();
  EXPECT_EQ(main->codes, std::vector<int>{0});
}

TEST_F(SendWindowTest, ClickAreasAndTheirBounds) {
  // Both areas include their edges: close covers x 329 to 357 and y 1 to 27, send covers x 271 to
  // 349 and y 211 to 235. The points that expect nothing lie one to a few pixels outside an edge.
  const struct {
    QPoint at;
    const char* expect;  // "send", "close" or nullptr (nothing happens)
  } cases[] = {
      {{329, 1}, "close"},   {{357, 27}, "close"},  {{328, 10}, nullptr},  {{340, 28}, nullptr},
      {{340, 0}, nullptr},   {{271, 211}, "send"},  {{349, 235}, "send"},  {{270, 220}, nullptr},
      {{350, 220}, nullptr}, {{300, 210}, nullptr}, {{300, 236}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.at.x() << "," << c.at.y());
    box->clear();
    SendWindow* w = open();
    click(*w, c.at);
    EXPECT_EQ(box->sent().size(), c.expect && std::string(c.expect) == "send" ? 1u : 0u);
    // Sending closes the window just as the close area does, so only a miss leaves it visible; the
    // outbox count tells the two hits apart.
    EXPECT_EQ(w->isVisible(), c.expect == nullptr);
    delete w;
  }
}

// Only a text of length zero is refused: it raises the notice, closes as Rejected and leaves the
// history alone. Two spaces count as text and go out untrimmed.
TEST_F(SendWindowTest, EmptyTextIsToldAndClosesBlanksAreSent) {
  SendWindow* w = open(u"");
  click(*w, {300, 220});
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(w->result(), QDialog::Rejected);
  EXPECT_TRUE(box->sent().empty());
  EXPECT_EQ(app().last_notice(), u"不能发送空消息!");
  EXPECT_EQ(zhang().history_count, 0);

  w = open(u"  ");
  click(*w, {300, 220});
  ASSERT_EQ(box->sent("text").size(), 1u);
  EXPECT_EQ(box->sent("text")[0].a, "  ");
  EXPECT_EQ(w->result(), QDialog::Accepted);
}

TEST_F(SendWindowTest, DraggedByTheBannerNotByTheText) {
  SendWindow* w = open();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  const QPoint start = w->pos();
  QTest::mousePress(w, Qt::LeftButton, {}, QPoint(100, 20));
  QTest::mouseMove(w, QPoint(130, 60));
  // The window has followed the cursor by (30, 40), so the cursor at the old (130, 60) is over
  // client point (100, 20) again. That point is in neither click area, so the release only ends
  // the drag.
  QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(100, 20));
  EXPECT_EQ(w->pos(), start + QPoint(30, 40));
  EXPECT_TRUE(w->isVisible());
  EXPECT_TRUE(box->sent().empty());
}

using ExitConfirmTest = UiTest;

TEST_F(ExitConfirmTest, AreasEscAndTheResultOfExec) {
  // Accept covers x 83 to 162 and reject x 198 to 277, both over y 175 to 200, with a dead gap
  // between them; (180, 190) falls into it. The close area, x 324 to 357 and y 1 to 27, rejects as
  // well.
  const struct {
    QPoint at;
    int result;  // -1: still open
  } cases[] = {
      {{83, 175}, QDialog::Accepted},
      {{162, 200}, QDialog::Accepted},
      {{82, 180}, -1},
      {{163, 180}, -1},
      {{100, 174}, -1},
      {{100, 201}, -1},
      {{198, 175}, QDialog::Rejected},
      {{277, 200}, QDialog::Rejected},
      {{180, 190}, -1},
      {{278, 190}, -1},
      {{324, 1}, QDialog::Rejected},
      {{357, 27}, QDialog::Rejected},
      {{323, 10}, -1},
      {{340, 28}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.at.x() << "," << c.at.y());
    ExitConfirm d;
    d.show();
    click(d, c.at);
    EXPECT_EQ(d.isVisible(), c.result < 0);
    // A dialog still open has no decision to compare; its result would read as Rejected.
    if (c.result >= 0) {
      EXPECT_EQ(d.result(), c.result);
    }
  }

  // As the exit path runs it: exec() returns what the click or key decided.
  const struct {
    std::function<void(ExitConfirm&)> act;
    int result;
  } runs[] = {
      {[](ExitConfirm& d) {
         click(d, {120, 187});
       },
       QDialog::Accepted},
      {[](ExitConfirm& d) {
         click(d, {230, 187});
       },
       QDialog::Rejected},
      {[](ExitConfirm& d) { QTest::keyClick(&d, Qt::Key_Escape); }, QDialog::Rejected},
  };
  for (const auto& r : runs) {
    ExitConfirm d;
    // exec() blocks, so the action is queued beforehand and runs inside the dialog's own event
    // loop. Capturing by reference works because exec() returns only after the action has closed
    // the dialog; an action that does not close it would hang the test.
    QTimer::singleShot(0, &d, [&] { r.act(d); });
    EXPECT_EQ(d.exec(), r.result);
  }
}

TEST_F(ExitConfirmTest, FixedOnTheWorkAreaAndNotDraggable) {
  ExitConfirm d;
  d.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
  EXPECT_EQ(d.size(), QSize(359, 246));
  EXPECT_EQ(d.picture(), 158);
  EXPECT_TRUE(d.windowFlags() & Qt::FramelessWindowHint);
  // Unlike the send window, this dialog is centred on the available geometry, which leaves out
  // space reserved by the desktop such as a task bar.
  EXPECT_EQ(d.pos(), centred(d.size(), QGuiApplication::primaryScreen()->availableGeometry()));
  const QPoint start = d.pos();
  QTest::mousePress(&d, Qt::LeftButton, {}, QPoint(100, 60));
  QTest::mouseMove(&d, QPoint(150, 90));
  QTest::mouseRelease(&d, Qt::LeftButton, {}, QPoint(150, 90));
  EXPECT_EQ(d.pos(), start);
  EXPECT_TRUE(d.isVisible());
  screenshot(d, "exit_confirm");
}

// A logged-in session with the stand-in: the picture fetch and the wire.
class SessionWindowsTest : public UiTest {
 protected:
  // Each step depends on the one before: the server has to run before the QR login starts, and the
  // login is then stepped until it reports kLoginStarted. The final wait keeps a test from using
  // the session before the login stage reaches 10. A failed ASSERT here makes the framework skip
  // the test body.
  void SetUp() override {
    UiTest::SetUp();
    net_state().diag = nullptr;
    standin::Options o;
    o.state_dir = dir() + "standin";
    o.login_hold_ms = 2000;
    o.synccheck_hold_ms = 500;
    o.ws_ping_interval_ms = 60000;
    sv = mirvo::test::start_standin(o);
    ASSERT_TRUE(sv);
    ASSERT_TRUE(wechat::start_qr_login());
    ASSERT_TRUE(mirvo::test::eventually(
        [] { return wechat::watch_step() == wechat::WatchResult::kLoginStarted; }));
    ASSERT_TRUE(mirvo::test::eventually([] { return app().login_stage.load() >= 10; }));
  }
  void TearDown() override {
    // The base deletes the windows and winds down the environment while the server still exists;
    // the server goes last.
    UiTest::TearDown();
    sv.reset();
  }
  std::string image(int w, int h) {
    // Three bytes per pixel, row by row: in an image 800 wide, pixel (1, 1) starts at byte (800 +
    // 1) * 3 = 2403. Widening to size_t before multiplying keeps large sizes out of int overflow.
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 3];
        p[0] = x < w / 2 ? 200 : 20;  // red left half, blue right half
        p[1] = 40;
        p[2] = x < w / 2 ? 20 : 200;
      }
    return sv->inject_image(sv->scenario().resolve("张三"), "",
                            standin::MediaBody{"image/png", standin::encode_png(w, h, 3, px)});
  }
  std::unique_ptr<standin::Standin> sv;
};

TEST_F(SessionWindowsTest, PictureIsShownFourHundredWide) {
  const std::string id = image(800, 600);
  auto* w = new ImageWindow(id);
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  EXPECT_EQ(w->windowTitle(), "Mirvo客服助手-图片窗口");
  EXPECT_FALSE(w->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(w->picture().size(), QSize(800, 600));
  EXPECT_EQ(w->size(), QSize(400, 300));
  EXPECT_EQ(w->pos(), centred(w->size(), QGuiApplication::primaryScreen()->geometry()));
  const QImage shown = w->grab().toImage();
  // The 800 by 600 picture is halved to 400 by 300, so column 100 shows source column 200 from the
  // red half and column 300 shows column 600 from the blue half. The corner pixel below shows that
  // the picture reaches the window's edge.
  EXPECT_EQ(shown.pixelColor(100, 150), QColor(200, 40, 20));
  EXPECT_EQ(shown.pixelColor(300, 150), QColor(20, 40, 200));
  EXPECT_EQ(shown.pixelColor(399, 299), QColor(20, 40, 200));
  screenshot(*w, "image_window");
  ASSERT_EQ(sv->requests_to("webwxgetmsgimg").size(), 1u);
  // find() must return the length of the path, which means that the query follows directly after
  // it, with the unusual "?&" at its start.
  EXPECT_EQ(sv->requests_to("webwxgetmsgimg")[0].target.find("?&MsgID=" + id + "&skey="),
            std::string("/cgi-bin/mmwebwx-bin/webwxgetmsgimg").size());

  // Its close area, by a release; the body does not drag it.
  const QPoint start = w->pos();
  QTest::mousePress(w, Qt::LeftButton, {}, QPoint(100, 100));
  QTest::mouseMove(w, QPoint(150, 150));
  // x = 328 is one pixel left of the close area, so the release neither closes the window nor, as
  // the position shows, ends a drag.
  QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(328, 10));
  EXPECT_EQ(w->pos(), start);
  EXPECT_TRUE(w->isVisible());
  click(*w, {358, 10});
  EXPECT_TRUE(w->isVisible());
  click(*w, {357, 27});
  EXPECT_FALSE(w->isVisible());
}

TEST_F(SessionWindowsTest, NoPictureKeepsAFixedHeightAndSaysSo) {
  const std::string not_png = sv->inject_image(sv->scenario().resolve("张三"), "",
                                               standin::MediaBody{"image/png", "no picture here"});
  const std::string wide = image(2000, 2);
  const struct {
    const char* name;
    std::string id;
    QSize size;
  } cases[] = {
      {"undecodable", not_png, {400, 300}},
      {"unknown id", "999", {400, 300}},
      {"scaled to less than a pixel", wide, {400, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageWindow w(c.id);
    EXPECT_EQ(w.size(), c.size);
    if (c.size.height() != 300) continue;
    EXPECT_TRUE(w.picture().isNull());
    // "图片加载失败" in the middle, not a blank grey window.
    const QImage shown = w.grab().toImage();
    int ink = 0;
    for (int y = 130; y < 170; ++y)
      for (int x = 100; x < 300; ++x) ink += shown.pixelColor(x, y).lightness() < 180;
    EXPECT_GT(ink, 40);
    EXPECT_EQ(pixels_near(shown, QRect(0, 0, 400, 100), w.palette().window().color()), 400 * 100);
    EXPECT_EQ(w.accessibleDescription(), ImageWindow::kLoadFailed);
    if (c.id == "999") screenshot(w, "image_window_failed");
  }
}

TEST_F(SessionWindowsTest, TypedTextArrivesOnTheWireAsTyped) {
  const std::string zhang = sv->scenario().resolve("张三");
  // The quotes and the line break need JSON escaping and the rest needs a code page conversion, so
  // an error in either step would change the received content.
  const std::u16string text = u"Café 30°C © 👍 祝您好運 \"誠\"\n第二行";
  auto* w = new SendWindow(utf8_to_wide(zhang), u"张三", ChatKind::kFriend);
  w->text_box()->setPlainText(QString::fromStdU16String(text));
  w->show();
  click(*w, {300, 220});
  ASSERT_EQ(sv->sent_texts().size(), 1u);
  EXPECT_EQ(sv->sent_texts()[0].to, zhang);
  EXPECT_EQ(sv->sent_texts()[0].content, wide_to_utf8(text));
  EXPECT_TRUE(sv->rejections().empty());
  // The session is live in this test, so the friend record is looked up and read under the read
  // lock.
  wechat::RecordsReadLock lock;
  const auto& f = wechat::wx().friends[wechat::find_friend(zhang)];
  EXPECT_EQ(f.last_reply, text);
}

}  // namespace
}  // namespace mirvo::ui::test
