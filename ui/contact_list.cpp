#include "ui/contact_list.h"

#include <algorithm>

#include "ui/name_order.h"

namespace mirvo::ui {

ContactListModel::ContactListModel(QStringList headers, QObject* parent)
    : QAbstractTableModel(parent), headers_(std::move(headers)) {}

int ContactListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ContactListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumns;
}

QString ContactListModel::text(const ContactRow& row, int column) const {
  switch (column) {
    case kCheck:
      return row.user_name;
    case kName:
      return row.nick_name;
    case kTime:
      return row.time;
    case kMessage:
      return row.msg;
    case kReply:
      return row.reply;
    case kIndex:
      return QString::number(row.index);
    default:
      return {};
  }
}

QVariant ContactListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const ContactRow& r = row(index.row());
  switch (role) {
    case Qt::DisplayRole:
      // The check box column keeps the UserName for sorting only: an internal
      // id is never shown, copied or read out.
      if (index.column() == kCheck) return QString();
      return text(r, index.column());
    case Qt::AccessibleTextRole:
      // The auto-reply switch is named after its contact.
      if (index.column() == kCheck) return r.nick_name;
      return {};
    case Qt::CheckStateRole:
      if (index.column() == kCheck) return r.checked ? Qt::Checked : Qt::Unchecked;
      return {};
    case Qt::DecorationRole:
      if (index.column() == kCheck && r.avatar >= 0 && r.avatar < static_cast<int>(images_.size()))
        return images_[static_cast<std::size_t>(r.avatar)];
      return {};
    default:
      return {};
  }
}

QVariant ContactListModel::headerData(int section, Qt::Orientation o, int role) const {
  if (o == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < headers_.size())
    return headers_[section];
  return {};
}

Qt::ItemFlags ContactListModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (index.column() == kCheck) f |= Qt::ItemIsUserCheckable;
  return f;
}

bool ContactListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || index.column() != kCheck || role != Qt::CheckStateRole) return false;
  // A partially checked value counts as unticked.
  set_checked(index.row(), value.toInt() == Qt::Checked);
  return true;
}

void ContactListModel::reset_rows(std::vector<ContactRow> rows) {
  beginResetModel();
  rows_ = std::move(rows);
  index_rows();
  endResetModel();
}

// Rebuilds the map from scratch, with -1 for records that have no row: record indexes 4, 0, 2 give
// {1, -1, 2, -1, 0}. Rows with a negative index are left out, and of two rows with the same index
// the later wins. With no rows, top stays -1 and the map is empty.
void ContactListModel::index_rows() {
  int top = -1;
  for (const ContactRow& r : rows_) top = std::max(top, r.index);
  row_of_.assign(static_cast<std::size_t>(top + 1), -1);
  for (std::size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].index >= 0)
      row_of_[static_cast<std::size_t>(rows_[i].index)] = static_cast<int>(i);
}

int ContactListModel::row_of(int index) const {
  if (index < 0 || index >= static_cast<int>(row_of_.size())) return -1;
  return row_of_[static_cast<std::size_t>(index)];
}

void ContactListModel::set_messages(int r, QStringView time, QStringView msg, QStringView reply) {
  ContactRow& row = rows_[static_cast<std::size_t>(r)];
  if (row.time == time && row.msg == msg && row.reply == reply) return;
  row.time = time.toString();
  row.msg = msg.toString();
  row.reply = reply.toString();
  emit dataChanged(index(r, kTime), index(r, kReply), {Qt::DisplayRole});
}

// The callback also runs when the tick already had this value. The row must exist, as r is not
// checked.
void ContactListModel::set_checked(int r, bool on) {
  ContactRow& row = rows_[static_cast<std::size_t>(r)];
  row.checked = on;
  emit dataChanged(index(r, kCheck), index(r, kCheck), {Qt::CheckStateRole});
  if (on_checked) on_checked(row, on);
}

void ContactListModel::set_all_checked(bool on) {
  for (ContactRow& row : rows_) {
    row.checked = on;
    // Runs inside the loop over rows_, so the callback must not reset or sort the rows.
    if (on_checked) on_checked(row, on);
  }
  if (!rows_.empty())
    emit dataChanged(index(0, kCheck), index(rowCount() - 1, kCheck), {Qt::CheckStateRole});
}

void ContactListModel::sort_rows(int column, Qt::SortOrder order) {
  if (column < 0 || column >= kColumns) return;
  std::vector<ContactRow> sorted = std::move(rows_);
  sort_by_name(
      sorted, [this, column](const ContactRow& r) { return text(r, column); },
      order == Qt::AscendingOrder);
  reset_rows(std::move(sorted));
}

// Slots handed out earlier no longer count after this; the next add_image returns 1.
void ContactListModel::reset_images(const QPixmap& default_avatar) {
  images_.assign(1, default_avatar);
}

int ContactListModel::add_image(const QPixmap& avatar) {
  images_.push_back(avatar);
  return static_cast<int>(images_.size()) - 1;
}

void ContactListModel::set_avatar(int r, int slot) {
  rows_[static_cast<std::size_t>(r)].avatar = slot;
  // No roles are named, so views refresh everything in these cells, the picture included.
  emit dataChanged(index(r, kCheck), index(r, kName));
}

}  // namespace mirvo::ui
