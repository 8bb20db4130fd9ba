/*
 * Finds top-level windows by exact title and queues notify events for them.
 */
#include "ui/notify.h"

#include <QApplication>

namespace mirvo::ui {

QWidget* find_window(const QString& title) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->windowTitle() == title) return w;
  }
  return nullptr;
}

bool post_notify(const QString& title, int code, const QString& text) {
  QWidget* w = find_window(title);
  if (!w) return false;
  // Qt's event queue owns the event and deletes it after delivery.
  QCoreApplication::postEvent(w, new NotifyEvent(code, text));
  return true;
}

}  // namespace mirvo::ui
