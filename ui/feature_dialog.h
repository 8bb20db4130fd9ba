#pragma once
// Pieces of the plain feature dialogs (listen rules, red packets): a dialog
// of fixed client size centred on the work area, in the program's font and
// colours; controls found by their numeric id (the object name); report-style
// lists with grid lines and full-row selection, with or without check boxes;
// and the "提示" message box.
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QTableWidget>
#include <string>
#include <string_view>
#include <vector>

#include "automation/rule_picks.h"
#include "ui/layouts.h"

namespace mirvo::ui {

// Told when config.ini cannot be written; the data stays in memory.
inline const QString kSaveFailed = QStringLiteral("无法保存config.ini，请检查程序目录是否可写");

class FeatureDialog : public QDialog {
  Q_OBJECT

 public:
  FeatureDialog(QWidget* parent, const QString& title, int width, int height);

  // The control with this id, or null.
  template <class T = QWidget>
  T* control(int id) const {
    return findChild<T*>(QString::number(id));
  }

 protected:
  // id 0: a control without id.
  QLabel* add_static(int id, const QString& text, const Box& at);
  QPushButton* add_button(int id, const QString& text, const Box& at);
  // Hides the login window when one is shown.
  void hide_login_window();
  void tell(const QString& text);
};

// A one-column report list. `column_width` 0: the column fills the list.
class ReportList : public QTableWidget {
  Q_OBJECT

 public:
  ReportList(QWidget* parent, int id, const ui::Box& at, const QString& column, int column_width);
  void set_texts(const QStringList& texts);
  // Selects and focuses the row; out of range clears the selection.
  void select_row(int row);
  // The selected row, or -1.
  int selected_row() const;
};

// A report list whose rows have check boxes and stand for contacts, in name
// order (pinyin for Chinese). Ticks the list makes itself (filling,
// re-ticking) are not reported as the user's.
class CheckList : public ReportList {
  Q_OBJECT

 public:
  CheckList(QWidget* parent, int id, const ui::Box& at, const QString& column,
            int column_width = 0);
  void fill(const std::vector<PickRow>& rows);
  void set_ticked(int row, bool on);
  bool ticked(int row) const;
  // The UserName row `row` stands for.
  const std::string& user(int row) const;
  // The index in the rows given to fill() that row `row` shows (the list
  // shows them in name order).
  int source(int row) const { return sources_[static_cast<std::size_t>(row)]; }

 signals:
  void ticked_by_user(int row, bool on);
  void row_clicked(int row);

 private:
  std::vector<std::string> users_;
  std::vector<int> sources_;
  bool quiet_ = false;
};

}  // namespace mirvo::ui
