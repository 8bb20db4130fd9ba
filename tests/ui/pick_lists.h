#pragma once
// Driving the check-box lists of the feature dialogs as a user does, and an
// account to fill them from.
#include <QApplication>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <functional>

#include "tests/automation/account_fixture.h"
#include "tests/ui/ui_fixture.h"

namespace mirvo::ui::test {

// The account helpers of the automation tests, for the window tests.
struct Contacts : mirvo::test::AccountTest {
  using AccountTest::add_friend;
  using AccountTest::add_group;
  using AccountTest::fr;
  using AccountTest::gr;
};

// Clicks the check box of `row` (scrolled into view first).
inline void tick(QTableWidget& list, int row) {
  QTableWidgetItem* item = list.item(row, 0);
  ASSERT_NE(item, nullptr) << "row " << row;
  list.scrollToItem(item);
  QStyleOptionViewItem opt;
  opt.initFrom(list.viewport());
  opt.rect = list.visualItemRect(item);
  opt.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
  opt.text = item->text();
  const QRect box =
      list.style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &opt, &list);
  QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, box.center());
}

// Clicks the row's text, right of its check box.
inline void click_row(QTableWidget& list, int row) {
  QTableWidgetItem* item = list.item(row, 0);
  ASSERT_NE(item, nullptr) << "row " << row;
  list.scrollToItem(item);
  const QRect r = list.visualItemRect(item);
  QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, QPoint(r.left() + 60, r.center().y()));
}

inline QStringList texts(const QTableWidget& list) {
  QStringList out;
  for (int i = 0; i < list.rowCount(); ++i) out << list.item(i, 0)->text();
  return out;
}

// The rows' ticks as a string of '+' and '-'.
inline std::string ticks(const QTableWidget& list) {
  std::string out;
  for (int i = 0; i < list.rowCount(); ++i)
    out += list.item(i, 0)->checkState() == Qt::Checked ? '+' : '-';
  return out;
}

// Runs `act` on the first modal dialog of type T to open within the next
// `timeout_ms`, from inside its event loop.
template <class T>
void when_modal(std::function<void(T&)> act, int timeout_ms = 20000) {
  auto* poll = new QTimer();
  auto left = std::make_shared<int>(timeout_ms / 5);
  QObject::connect(poll, &QTimer::timeout, [poll, act, left] {
    if (auto* d = qobject_cast<T*>(QApplication::activeModalWidget())) {
      poll->stop();
      poll->deleteLater();
      act(*d);
    } else if (--*left <= 0) {
      poll->stop();
      poll->deleteLater();
      ADD_FAILURE() << "no modal " << T::staticMetaObject.className();
    }
  });
  poll->start(5);
}

}  // namespace mirvo::ui::test
