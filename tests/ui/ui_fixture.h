#pragma once
// Drives the real windows on Qt's offscreen platform. Each test gets a fresh
// process state (TestEnv); ending the process and opening web pages are
// recorded instead of done.
#include <QPoint>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace mirvo::ui::test {

class UiTest : public mirvo::test::TestEnv {
 protected:
  void SetUp() override;
  void TearDown() override;

  int exits = 0;
  std::vector<QUrl> opened;
};

// Left button press and release at a client position.
void click(QWidget& w, QPoint at);
// Saves the window's picture as a test artifact under <build>/ui-screenshots/.
void screenshot(QWidget& w, const QString& name);

struct ShownBox {
  QString caption;
  QString text;
  bool plain = false;  // shown as plain text, never as rich text
  QString button;      // the OK button's text
  QString style;       // the box's own sheet: one look for every box
};
// Runs `fn`, answering every modal message box it shows with OK.
std::vector<ShownBox> answer_boxes(const std::function<void()>& fn);
// Runs the event loop, answering message boxes, until `count` were answered.
std::vector<ShownBox> answer_boxes_until(int count, int timeout_ms = 20000);

// Runs the event loop until `ready` holds or timeout_ms passed (real time: the
// other side is a server thread, not a pause of the program).
bool wait_until(const std::function<bool()>& ready, int timeout_ms = 20000);

}  // namespace mirvo::ui::test
