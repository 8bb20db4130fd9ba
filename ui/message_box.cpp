#include "ui/message_box.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QSpacerItem>

namespace mirvo::ui {

namespace {
// Room for the window icon, the title's padding and the close, minimise and
// maximise buttons of a typical title bar.
constexpr int kTitleBarChrome = 170;
}  // namespace

int caption_width(const QString& caption) {
  QFont title = QApplication::font("QMdiSubWindowTitleBar");
  title.setBold(true);
  return QFontMetrics(title).horizontalAdvance(caption) + kTitleBarChrome;
}

int message_box(QWidget* parent, const QString& caption, const QString& text,
                QMessageBox::Icon icon) {
  QMessageBox box(icon, caption, text, QMessageBox::Ok, parent);
  // A spacer row under the box's own grid sets its least width.
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
    grid->addItem(new QSpacerItem(caption_width(caption), 0, QSizePolicy::Minimum),
                  grid->rowCount(), 0, 1, grid->columnCount());
  }
  return box.exec();
}

}  // namespace mirvo::ui
