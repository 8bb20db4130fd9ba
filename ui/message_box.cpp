#include "ui/message_box.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLibraryInfo>
#include <QSpacerItem>
#include <QTranslator>
#include <memory>

#include "core/display_text.h"
#include "ui/skin.h"

namespace mirvo::ui {

namespace {
// Room for the window icon, the title's padding and the close, minimise and
// maximise buttons of a typical title bar.
constexpr int kTitleBarChrome = 170;

// The box's own sheet, so that it looks the same whichever window owns it
// (a parent's sheet would cascade into it otherwise).
const char* const kBoxStyle = R"(
QMessageBox { background: #f6f6f6; }
QMessageBox QLabel { color: #333a40; background: transparent; }
QMessageBox QPushButton { background: #2fae68; color: white; border: 1px solid #259357;
                          border-radius: 3px; padding: 3px 14px; min-width: 52px; }
QMessageBox QPushButton:hover { background: #36b971; }
QMessageBox QPushButton:pressed { background: #259357; }
QMessageBox QPushButton:focus { border: 2px solid #1b6e40; }
)";
}  // namespace

int caption_width(const QString& caption) {
  QFont title = QApplication::font("QMdiSubWindowTitleBar");
  title.setBold(true);
  return QFontMetrics(title).horizontalAdvance(caption) + kTitleBarChrome;
}

int message_box(QWidget* parent, const QString& caption, const QString& text, BoxKind kind) {
  const QString shown = QString::fromStdString(display_text(text.toStdString()));
  QMessageBox box(kind == BoxKind::kError ? QMessageBox::Warning : QMessageBox::Information,
                  caption, QString(), QMessageBox::Ok, parent);
  box.setTextFormat(Qt::PlainText);
  box.setText(shown);
  box.setFont(songti(400, 12));
  box.setStyleSheet(QString::fromLatin1(kBoxStyle));
  box.setAccessibleName(caption);
  box.setAccessibleDescription(shown);
  // A spacer row under the box's own grid sets its least width.
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
    grid->addItem(new QSpacerItem(caption_width(caption), 0, QSizePolicy::Minimum),
                  grid->rowCount(), 0, 1, grid->columnCount());
  }
  return box.exec();
}

bool install_translations(const QLocale& locale) {
  // One set at a time: a later call replaces the earlier one.
  static QTranslator* installed = nullptr;
  if (installed) {
    QCoreApplication::removeTranslator(installed);
    delete installed;
    installed = nullptr;
  }
  auto translator = std::make_unique<QTranslator>();
  if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
      !QCoreApplication::installTranslator(translator.get()))
    return false;
  installed = translator.release();
  return true;
}

}  // namespace mirvo::ui
