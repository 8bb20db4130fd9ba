#pragma once
// The main window's friend and group lists. The view draws as a plain table;
// what it adds is how assistive technology reads it: still a table of rows,
// columns and headers, but a user-checkable cell (the auto-reply switch) is a
// check box named after its contact, with its state, that the accessible
// press and toggle actions switch.
#include <QTableView>

namespace mirvo::ui {

class ContactTable : public QTableView {
  Q_OBJECT

 public:
  explicit ContactTable(QWidget* parent = nullptr);
};

}  // namespace mirvo::ui
