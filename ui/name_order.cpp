#include "ui/name_order.h"

#include <QLocale>

namespace mirvo::ui {

const QCollator& name_collator() {
  static const QCollator collator = [] {
    QCollator c(QLocale(QLocale::Chinese, QLocale::China));
    c.setCaseSensitivity(Qt::CaseInsensitive);
    return c;
  }();
  return collator;
}

}  // namespace mirvo::ui
