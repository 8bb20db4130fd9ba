#include "tests/ui/ui_fixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include "automation/floor_hooks.h"
#include "ui/skin.h"
#include "ui/ui_state.h"

namespace mirvo::ui::test {

namespace {
void ensure_application() {
  if (QApplication::instance()) return;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // QApplication keeps references to argc and argv, so they must live as long as it does.
  static int argc = 1;
  static char name[] = "ui_tests";
  static char* argv[] = {name, nullptr};
  auto* a = new QApplication(argc, argv);  // lives for the whole test run
  // Tests close windows constantly; without this, closing the last one would ask the application
  // to quit.
  QApplication::setQuitOnLastWindowClosed(false);
  (void)a;
  map_cjk_fonts();
}
}  // namespace

void UiTest::SetUp() {
  TestEnv::SetUp();
  install_automation_hooks();
  ensure_application();
  ui_state().exit_process = [this] { ++exits; };
  ui_state().open_url = [this](const QUrl& u) { opened.push_back(u); };
}

void UiTest::TearDown() {
  // Every window of a test is made on the heap; none outlives it.
  for (QWidget* w : QApplication::topLevelWidgets()) delete w;
  QApplication::processEvents();
  TestEnv::TearDown();
}

void click(QWidget& w, QPoint at) { QTest::mouseClick(&w, Qt::LeftButton, {}, at); }

void screenshot(QWidget& w, const QString& name) {
  const QString dir = QStringLiteral(MIRVO_SCREENSHOT_DIR);
  QDir().mkpath(dir);
  w.grab().save(dir + "/" + name + ".png", "PNG");
}

namespace {
// Answers every modal message box with OK while it lives, recording each.
class BoxAnswerer {
 public:
  BoxAnswerer() {
    poll_.setInterval(5);
    QObject::connect(&poll_, &QTimer::timeout, [this] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        QAbstractButton* ok = box->button(QMessageBox::Ok);
        shown.push_back({box->windowTitle(), box->text(), box->textFormat() == Qt::PlainText,
                         ok ? ok->text() : QString(), box->styleSheet()});
        box->accept();
      }
    });
    poll_.start();
  }
  std::vector<ShownBox> shown;

 private:
  QTimer poll_;
};
}  // namespace

std::vector<ShownBox> answer_boxes(const std::function<void()>& fn) {
  BoxAnswerer answerer;
  fn();
  return answerer.shown;
}

std::vector<ShownBox> answer_boxes_until(int count, int timeout_ms) {
  BoxAnswerer answerer;
  wait_until([&] { return static_cast<int>(answerer.shown.size()) >= count; }, timeout_ms);
  return answerer.shown;
}

bool wait_until(const std::function<bool()>& ready, int timeout_ms) {
  QDeadlineTimer deadline(timeout_ms);
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // timeout of 0.
  while (!ready()) {
    if (deadline.hasExpired()) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    QTest::qWait(5);
  }
  return true;
}

}  // namespace mirvo::ui::test
