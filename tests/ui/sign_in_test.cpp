/*
 * Tests the sign-in window: its layout, how its boxes are filled, its click areas and keys, and
 * the way it ends the program. In most tests an exit request is only counted in exits and an
 * opened page is kept in opened, so the process lives on and the test can look at both. Sign-ins
 * go to a local address that refuses them, which turns each attempt into one message box. The
 * death tests put the real exit back and run in a child process, whose exit code is the result.
 */
#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <optional>
#include <thread>

#include "core/app_state.h"
#include "core/text_util.h"
#include "tests/ui/ui_fixture.h"
#include "ui/gui.h"
#include "ui/notify.h"
#include "ui/sign_in_window.h"
#include "ui/ui_state.h"

namespace mirvo::ui::test {
namespace {

class SignInTest : public UiTest {
 protected:
  // The address is set after the base set-up so that this value is the one in force when a test
  // starts.
  void SetUp() override {
    UiTest::SetUp();
    // Nothing listens there: every sign-in fails at once with the first box.
    app().settings.chat_host = "127.0.0.1:1";
  }
  SignInWindow* open() {
    auto* w = new SignInWindow();
    w->show();
    return w;
  }
  // The sign-in attempts that a step made, counted by their failure boxes.
  int attempts(const std::function<void()>& step) {
    return static_cast<int>(answer_boxes(step).size());
  }
};

TEST_F(SignInTest, LayoutOfTheWindow) {
  // Any value but 0 would do; it makes visible that opening the window resets the stage.
  app().login_stage = 7;
  SignInWindow* w = open();
  EXPECT_EQ(app().login_stage.load(), 0);
  EXPECT_EQ(w->windowTitle(), "Mirvo客服助手微信版");
  EXPECT_EQ(w->size(), QSize(359, 313));
  EXPECT_EQ(w->picture(), 167);
  const struct {
    int id;
    QRect at;
    int font_height;
  } boxes[] = {{1000, {116, 150, 162, 20}, 16},
               {1001, {116, 186, 162, 20}, 16},
               {1002, {116, 230, 162, 10}, 8}};
  for (const auto& b : boxes) {
    EXPECT_EQ(w->box(b.id)->geometry(), b.at) << b.id;
    EXPECT_EQ(w->box(b.id)->font().pixelSize(), b.font_height) << b.id;
    // family() gives the requested name, so this holds even where the font is not installed.
    EXPECT_EQ(w->box(b.id)->font().family(), "宋体") << b.id;
  }
  EXPECT_EQ(w->box(1002)->echoMode(), QLineEdit::Password);
  w->box(1000)->setText("mirvo");
  w->box(1001)->setText("agent");
  w->box(1002)->setText("secret");
  screenshot(*w, "sign_in");
}

TEST_F(SignInTest, BoxesFilledFromConfigTxt) {
  // A line counts only with its line end: in the third case name=bob is the unfinished last line
  // and the box stays empty. A missing line or a missing file also gives an empty box.
  const struct {
    const char* content;  // nullptr: no file
    const char16_t* site;
    const char16_t* name;
  } cases[] = {
      {"site=mirvo\r\nname=agent\r\n", u"mirvo", u"agent"},
      {"name=bob\r\n", u"", u"bob"},
      {"site=mirvo\r\nname=bob", u"mirvo", u""},
      {nullptr, u"", u""},
  };
  for (const auto& c : cases) {
    // The previous case's file must go, or the case without a file would read it.
    std::remove(app().config_txt_path.c_str());
    if (c.content) write_file(app().config_txt_path, c.content);
    // The window is never shown here, so the boxes must be filled by the constructor.
    std::unique_ptr<SignInWindow> w(new SignInWindow());
    EXPECT_EQ(w->box(1000)->text().toStdU16String(), c.site) << (c.content ? c.content : "none");
    EXPECT_EQ(w->box(1001)->text().toStdU16String(), c.name) << (c.content ? c.content : "none");
    EXPECT_TRUE(w->box(1002)->text().isEmpty());
  }
  // The file is in the local code page.
  write_file(app().config_txt_path, "site=" + A(u"米尔沃") + "\r\nname=" + A(u"客服一") + "\r\n");
  std::unique_ptr<SignInWindow> w(new SignInWindow());
  EXPECT_EQ(w->box(1000)->text(), "米尔沃");
  EXPECT_EQ(w->box(1001)->text(), "客服一");
}

TEST_F(SignInTest, GivenSiteAndAccountWinOverConfigTxt) {
  write_file(app().config_txt_path, "site=mirvo\r\nname=agent\r\n");
  const std::string mixed = "é°© 😀 運誠";  // UTF-8, as a command line gives it
  // Site and account are decided separately. An absent value falls back to the file, while an
  // empty string counts as given and blanks the box.
  const struct {
    std::optional<std::string> site, account;
    QString shown_site, shown_account;
  } cases[] = {
      {"米尔沃", mixed, "米尔沃", QString::fromUtf8(mixed)},
      {"shop", std::nullopt, "shop", "agent"},
      {std::nullopt, "客服一", "mirvo", "客服一"},
      {"", "", "", ""},
      {std::nullopt, std::nullopt, "mirvo", "agent"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<SignInWindow> w(new SignInWindow(c.site, c.account));
    EXPECT_EQ(w->box(1000)->text(), c.shown_site) << c.shown_site.toStdString();
    // Given values are read as UTF-8, unlike the file, which is in the local code page; the mixed
    // text would come out wrong if both were decoded alike.
    EXPECT_EQ(w->box(1001)->text(), c.shown_account) << c.shown_account.toStdString();
    EXPECT_TRUE(w->box(1002)->text().isEmpty());
  }
}

TEST_F(SignInTest, ClickAreasAtTheirBoundaries) {
  SignInWindow* w = open();
  // The columns are the expected exits, sign-in attempts and opened pages, then whether the window
  // is minimised. Points come in pairs around an edge: (206, 282) signs in and (206, 283) does
  // nothing. (328, 10) falls in the gap between the minimise area, which ends at x 327, and the
  // close area.
  const struct {
    QPoint at;
    int exits, attempts, pages;
    bool minimised;
  } cases[] = {
      {{330, 10}, 1, 0, 0, false},  {{328, 10}, 0, 0, 0, false},  {{352, 22}, 1, 0, 0, false},
      {{353, 10}, 0, 0, 0, false},  {{329, 23}, 0, 0, 0, false},  {{206, 282}, 0, 1, 0, false},
      {{206, 283}, 0, 0, 0, false}, {{282, 260}, 0, 1, 0, false}, {{205, 270}, 0, 0, 0, false},
      {{139, 288}, 0, 0, 1, false}, {{197, 260}, 0, 0, 1, false}, {{198, 270}, 0, 0, 0, false},
      {{304, 1}, 0, 0, 0, true},    {{327, 22}, 0, 0, 0, true},   {{303, 10}, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    // The counters and the window state are reset for each case; showNormal() undoes a minimise,
    // which would otherwise carry over into the next check.
    exits = 0;
    opened.clear();
    w->showNormal();
    const int made = attempts([&] { click(*w, c.at); });
    const QString where = QString("(%1, %2)").arg(c.at.x()).arg(c.at.y());
    EXPECT_EQ(exits, c.exits) << where.toStdString();
    EXPECT_EQ(made, c.attempts) << where.toStdString();
    EXPECT_EQ(static_cast<int>(opened.size()), c.pages) << where.toStdString();
    EXPECT_EQ(w->isMinimized(), c.minimised) << where.toStdString();
  }
}

TEST_F(SignInTest, RegistrationPageFromTheSetting) {
  app().settings.register_url = "http://127.0.0.1:8080/join?from=robot";
  SignInWindow* w = open();
  // This point is inside the registration area tested above, and the configured address must
  // arrive whole, with its query.
  click(*w, {160, 270});
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].toString(), "http://127.0.0.1:8080/join?from=robot");
}

TEST_F(SignInTest, KeysAndCloseRequests) {
  SignInWindow* w = open();
  w->box(1002)->setFocus();
  EXPECT_EQ(attempts([&] { QTest::keyClick(w->box(1002), Qt::Key_Return); }), 1);
  EXPECT_EQ(attempts([&] { QTest::keyClick(w->box(1000), Qt::Key_Enter); }), 1);
  EXPECT_EQ(exits, 0);
  QTest::keyClick(w->box(1001), Qt::Key_Escape);
  EXPECT_EQ(exits, 1);
  // close() counts as one more exit request, but the window refuses to vanish by itself: with the
  // exit only counted, it is still visible.
  w->close();
  EXPECT_EQ(exits, 2);
  EXPECT_TRUE(w->isVisible());
}

TEST_F(SignInTest, FailureShowsTheBoxAndKeepsTheFields) {
  SignInWindow* w = open();
  w->box(1000)->setText("mirvo");
  w->box(1001)->setText("agent");
  w->box(1002)->setText("secret");
  // sign_in() is called directly, without a click or key, and all three fields must survive the
  // failure, the password included.
  const auto boxes = answer_boxes([&] { w->sign_in(); });
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "error");
  EXPECT_EQ(boxes[0].text, "登录失败...");
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->box(1000)->text(), "mirvo");
  EXPECT_EQ(w->box(1001)->text(), "agent");
  EXPECT_EQ(w->box(1002)->text(), "secret");
}

using SignInDeathTest = SignInTest;

// The close area really ends the process, with code 0.
TEST_F(SignInDeathTest, CloseAreaEndsTheProcessWithCodeZero) {
  // In this style the child starts the test program anew instead of going on from a bare fork,
  // which matters once threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child only, so the real exit put back there does not reach the other
  // tests. If the click does not end the process, abort() does, and the expected code 0 is missed.
  EXPECT_EXIT(
      {
        ui_state().exit_process = UiState().exit_process;
        SignInWindow* w = open();
        click(*w, {340, 10});
        std::abort();
      },
      ::testing::ExitedWithCode(0), "");
}

// Checks the first window of the start-up (its boxes filled from the given
// site and account) and a worker's notice, then uses the close area; exits
// with another code when a check fails.
void drive_start_up() {
  auto* w = qobject_cast<SignInWindow*>(find_window("Mirvo客服助手微信版"));
  // Each failed check has its own code, which tells the steps apart in the test's output: 3 for no
  // window, 6 for wrong box texts, 4 for a wrong notice.
  if (!w || !w->isVisible()) std::_Exit(3);
  if (w->box(1000)->text() != "米尔沃" || w->box(1001)->text() != "客服一 😀") std::_Exit(6);
  // The notice is posted from another thread, and join() makes sure that this is done before the
  // wait for its box begins.
  std::thread([] { post_main_notice(u"登录失败，请重试"); }).join();
  const auto boxes = answer_boxes_until(1, 5000);
  if (boxes.size() != 1 || boxes[0].caption != "提示" || boxes[0].text != "登录失败，请重试")
    std::_Exit(4);
  click(*w, {340, 10});
}

void run_start_up() {
  ui_state().exit_process = UiState().exit_process;
  // The timer is set before run_gui() because that call is not expected to return. It fires once
  // the event loop runs, when the sign-in window should be up.
  QTimer::singleShot(0, drive_start_up);
  // argv needs writable characters, hence the array, and ends with a null pointer that the count
  // of 1 leaves out.
  char name[] = "mirvo-robot";
  char* argv[] = {name, nullptr};
  run_gui(1, argv, "米尔沃", "客服一 😀");
  // Reached only if run_gui() returns; the code 5 then fails the test, as only the close area may
  // end it with 0.
  std::_Exit(5);
}

// The whole start-up: the sign-in window comes up with the given site and
// account, a worker's notice shows in a "提示" box before any main window
// exists, and the close area ends the process.
TEST_F(SignInDeathTest, RunGuiShowsTheSignInWindowAndNotices) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_start_up(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mirvo::ui::test
