#include <QApplication>
#include <QPointer>

#include "core/app_state.h"
#include "tests/ui/ui_fixture.h"
#include "ui/login_progress_window.h"
#include "ui/main_window_handoff.h"
#include "ui/notify.h"

namespace mirvo::ui::test {
namespace {

// Stands in for the QR login window: found by its title, records message 1124.
class LoginWindowProbe : public QWidget {
 public:
  LoginWindowProbe() { setWindowTitle(kLoginWindowTitle); }
  std::vector<int> codes;

 protected:
  bool event(QEvent* e) override {
    // Only the notify event is consumed; the rest goes to QWidget, so the probe still behaves as
    // an ordinary window.
    if (e->type() == kNotifyEvent) {
      codes.push_back(static_cast<NotifyEvent*>(e)->code());
      return true;
    }
    return QWidget::event(e);
  }
};

class ProgressTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    set_main_window_opener([this] { ++main_windows; });
    login = new LoginWindowProbe();
    window = new LoginProgressWindow();
    window->tick_timer().stop();  // the test drives the ticks
    window->show();
  }
  void ticks_until(int n) {
    while (window && !window->finished() && window->ticks() < n) window->tick();
  }
  int main_windows = 0;
  QPointer<LoginProgressWindow> window;
  LoginWindowProbe* login = nullptr;  // deleted with the other windows
};

TEST_F(ProgressTest, HalfTransparentSmallWindowOnATwoHundredMsTimer) {
  EXPECT_EQ(window->size(), QSize(234, 54));
  // One step of 1/255 is about 0.0039, more than the tolerance, so 127/255 would already fail.
  EXPECT_NEAR(window->windowOpacity(), 128 / 255.0, 0.003);
  EXPECT_EQ(window->tick_timer().interval(), 200);
  screenshot(*window, "progress_connecting");
}

// Without a compositor the window takes the picture's shape (no black corners
// or strip); with one it is translucent.
TEST_F(ProgressTest, ShapedByAMaskWithoutACompositor) {
  EXPECT_FALSE(compositor_running());  // offscreen
  EXPECT_FALSE(window->testAttribute(Qt::WA_TranslucentBackground));
  const QRegion shape = window->mask();
  ASSERT_FALSE(shape.isEmpty());
  EXPECT_TRUE(shape.contains(QPoint(116, 27)));   // the middle of the picture
  EXPECT_FALSE(shape.contains(QPoint(0, 0)));     // a rounded corner
  EXPECT_FALSE(shape.contains(QPoint(233, 27)));  // right of the 232 px picture
  window->use_shape(true);
  EXPECT_TRUE(window->testAttribute(Qt::WA_TranslucentBackground));
  EXPECT_TRUE(window->mask().isEmpty());
}

TEST_F(ProgressTest, PictureFollowsTheLoginStage) {
  // Stage 0 comes again at the end to show that the picture also changes back.
  const struct { int stage, picture; } steps[] = {{0, 151}, {2, 149}, {5, 0}, {0, 151}};
  for (const auto& s : steps) {
    app().login_stage = s.stage;
    window->tick();
    EXPECT_EQ(window->picture(), s.picture) << "stage " << s.stage;
  }
  app().login_stage = 2;
  window->tick();
  screenshot(*window, "progress_logging_in");
}

TEST_F(ProgressTest, StageTenOpensTheMainWindowOnce) {
  // The next tick is number 400, the last one at which stage 10 is still accepted; the following
  // test sets it one tick later.
  ticks_until(399);
  app().login_stage = 10;
  window->tick();
  ASSERT_TRUE(window->finished());
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(main_windows, 1);
  QApplication::processEvents();
  EXPECT_TRUE(login->codes.empty());
}

TEST_F(ProgressTest, ASlowLoginIsFollowedToTheMainWindow) {
  ticks_until(1000);  // 200 s: a slow network, a large account
  app().login_stage = 2;
  window->tick();
  EXPECT_EQ(window->picture(), 149);
  app().login_stage = 10;
  window->tick();
  ASSERT_TRUE(window->finished());
  EXPECT_EQ(main_windows, 1);
  QApplication::processEvents();
  EXPECT_TRUE(login->codes.empty());
}

TEST_F(ProgressTest, TheTimeOutHandsBackAndALaterSuccessIsIgnored) {
  ticks_until(1199);
  EXPECT_EQ(window->picture(), 151);
  window->tick();  // 1200
  EXPECT_EQ(window->picture(), 152);
  screenshot(*window, "progress_timeout");
  app().login_stage = 10;  // too late: the login was given up
  ticks_until(1220);
  EXPECT_FALSE(window->finished());
  window->tick();  // 1221
  EXPECT_TRUE(window->finished());
  QApplication::processEvents();
  EXPECT_EQ(login->codes, std::vector<int>{2});
  EXPECT_EQ(main_windows, 0);
}

}  // namespace
}  // namespace mirvo::ui::test
