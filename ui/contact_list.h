#pragma once
// The rows of the main window's friend and group lists. Each row keeps the
// contact's record index (the zero-width column "序号"); every lookup from a
// row to its record goes through it, so the rows can be sorted freely.
#include <QAbstractTableModel>
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

namespace mirvo::ui {

struct ContactRow {
  int index = -1;     // record index in the friend or group table
  QString user_name;  // column 0, beside the check box and the avatar
  QString nick_name;  // column 1
  QString time;       // column 2, last_time
  QString msg;        // column 3, last_msg
  QString reply;      // column 4, last_reply
  bool checked = false;
  int avatar = 0;  // slot in the image list; 0 is the default avatar
};

class ContactListModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { kCheck = 0, kName, kTime, kMessage, kReply, kIndex, kColumns };

  explicit ContactListModel(QStringList headers, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation o, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;

  // Replaces every row (one model reset).
  void reset_rows(std::vector<ContactRow> rows);
  const ContactRow& row(int r) const { return rows_[static_cast<std::size_t>(r)]; }
  // The row showing record `index`, or -1.
  int row_of(int index) const;

  // Sets the three message columns of a row; signals only when one changed.
  void set_messages(int r, QStringView time, QStringView msg, QStringView reply);
  // Ticks or unticks one row, or all of them, and reports each change.
  void set_checked(int r, bool on);
  void set_all_checked(bool on);

  // Sorts by the column's text in pinyin order, case-insensitively (numbers
  // as text too).
  void sort_rows(int column, Qt::SortOrder order);

  // The image list: slot 0 is the default avatar.
  void reset_images(const QPixmap& default_avatar);
  int add_image(const QPixmap& avatar);
  void set_avatar(int r, int slot);

  // Called when a row's tick changes.
  std::function<void(const ContactRow& row, bool on)> on_checked;

 private:
  QString text(const ContactRow& row, int column) const;
  void index_rows();

  QStringList headers_;
  std::vector<ContactRow> rows_;
  std::vector<int> row_of_;  // record index -> row
  std::vector<QPixmap> images_;
};

}  // namespace mirvo::ui
