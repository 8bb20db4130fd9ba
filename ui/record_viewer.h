#pragma once
// mirvo_record_dlg: lists the account's chat-record files and shows the chosen
// one as a conversation. The opener writes out the histories first, then runs
// it with exec(); the close glyph and Esc end it.
#include <QTextCharFormat>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>
#include <optional>
#include <string>
#include <vector>

#include "automation/record_render.h"
#include "ui/skin.h"

namespace mirvo::ui {

class RecordViewer : public SkinnedDialog {
  Q_OBJECT

 public:
  static constexpr int kListId = 1004, kTextId = 1011;
  enum Column { kName = 0, kTime = 1 };

  // `folder`: the account's record folder, chat_record_folder(wxuin). A
  // missing folder (or none, "") gives an empty list.
  explicit RecordViewer(std::string folder, QWidget* parent = nullptr);

  QTreeWidget* list() const { return list_; }
  QTextEdit* text() const { return text_; }

  // Renders the file of list row `row` into the text pane: the first screen
  // at once, the rest of a long record between turns of the event loop. Another
  // row or the window's end cancels a fill in progress.
  void show_record(int row);
  // Whether the record shown is still being appended to the pane.
  bool filling() const { return renderer_.has_value(); }
  // The header click: sorts by `column`; the column sorted last reverses.
  void sort_by(int column);
  // Spaces before a date line: half the pane's free width in spaces of the
  // face in use.
  int pad() const;

 protected:
  void done(int result) override;

 private:
  void fill_list();
  // Appends the next slice of the record and, while some is left, schedules
  // the one after it.
  void fill_slice();
  void append(const std::vector<RecordRun>& runs);
  void stop_fill();

  std::string folder_;
  QTreeWidget* list_;
  QTextEdit* text_;
  // At start the list counts as sorted ascending by column 0.
  int sort_column_ = kName;
  bool ascending_ = true;

  std::string record_;  // the bytes of the record being filled in
  std::optional<RecordRenderer> renderer_;
  int entries_ = 0;  // message texts appended so far
  QTextCharFormat format_;
  QTimer fill_timer_;
};

}  // namespace mirvo::ui
