#include "ui/feature_dialog.h"

#include <QGuiApplication>
#include <QHeaderView>
#include <QScreen>
#include <numeric>

#include "core/text_util.h"
#include "ui/message_box.h"
#include "ui/name_order.h"
#include "ui/notify.h"
#include "ui/skin.h"

namespace mirvo::ui {

namespace {

// The skin's colours: light body, teal banner ink, green accent buttons.
const char* const kStyle = R"(
QDialog { background: #f6f6f6; }
QLabel { color: #333a40; }
QPushButton { background: #2fae68; color: white; border: 1px solid #259357; border-radius: 3px;
              padding: 0 6px; }
QPushButton:hover { background: #36b971; }
QPushButton:pressed { background: #259357; }
QPushButton:disabled { background: #c4cbd0; border-color: #b4bcc2; }
QTableWidget { background: white; border: 1px solid #cfd8dd; gridline-color: #e1e6e9;
               selection-background-color: #d6ecf3; selection-color: #333a40; color: #333a40; }
QTableWidget:disabled { color: #869098; }
QHeaderView::section { background: #eef2f4; color: #333a40; border: none;
                       border-right: 1px solid #cfd8dd; border-bottom: 1px solid #cfd8dd;
                       padding: 2px 4px; }
QPlainTextEdit { background: white; border: 1px solid #cfd8dd; color: #333a40; }
)";

constexpr int kRowHeight = 20;

}  // namespace

FeatureDialog::FeatureDialog(QWidget* parent, const QString& title, int width, int height)
    : QDialog(parent) {
  setWindowTitle(title);
  setFixedSize(width, height);
  setFont(songti(400, 12));
  setStyleSheet(QString::fromLatin1(kStyle));
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // Half of the spare space goes on each side: in a 1920 x 1040 area at (0, 0), a 640 x 410
    // dialog lands at (640, 315).
    move(area.x() + (area.width() - width) / 2, area.y() + (area.height() - height) / 2);
  }
}

QLabel* FeatureDialog::add_static(int id, const QString& text, const Box& at) {
  auto* label = new QLabel(text, this);
  if (id != 0) label->setObjectName(QString::number(id));
  label->setGeometry(at.x, at.y, at.w, at.h);
  return label;
}

QPushButton* FeatureDialog::add_button(int id, const QString& text, const Box& at) {
  auto* button = new QPushButton(text, this);
  button->setObjectName(QString::number(id));
  button->setGeometry(at.x, at.y, at.w, at.h);
  // Push buttons in a QDialog are auto-default, so Enter could press one that was never chosen for
  // it; with this off, only a button given setDefault(true) answers Enter.
  button->setAutoDefault(false);
  return button;
}

void FeatureDialog::hide_login_window() {
  if (QWidget* login = find_window(kLoginWindowTitle)) login->hide();
}

void FeatureDialog::tell(const QString& text) { message_box(this, QStringLiteral("提示"), text); }

ReportList::ReportList(QWidget* parent, int id, const ui::Box& at, const QString& column,
                       int column_width)
    : QTableWidget(0, 1, parent) {
  setObjectName(QString::number(id));
  setGeometry(at.x, at.y, at.w, at.h);
  setHorizontalHeaderLabels({column});
  setAccessibleName(column);
  setShowGrid(true);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setWordWrap(false);
  verticalHeader()->hide();
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setDefaultSectionSize(kRowHeight);
  horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  horizontalHeader()->setHighlightSections(false);
  if (column_width > 0) {
    horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    setColumnWidth(0, column_width);
  } else {
    horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  }
}

void ReportList::set_texts(const QStringList& texts) {
  // Deletes the old items but keeps the header. The table owns the items set below, so nothing
  // here frees them.
  clearContents();
  setRowCount(static_cast<int>(texts.size()));
  for (int i = 0; i < texts.size(); ++i) {
    auto* item = new QTableWidgetItem(texts[i]);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    setItem(i, 0, item);
  }
}

void ReportList::select_row(int row) {
  // Row 0 of an empty list is out of range too (0 >= 0), so callers may pass 0 without checking
  // for rows.
  if (row < 0 || row >= rowCount()) {
    clearSelection();
    return;
  }
  setCurrentCell(row, 0);
  selectRow(row);
  setFocus();
}

int ReportList::selected_row() const {
  const auto rows = selectionModel()->selectedRows();
  return rows.isEmpty() ? -1 : rows.front().row();
}

CheckList::CheckList(QWidget* parent, int id, const ui::Box& at, const QString& column,
                     int column_width)
    : ReportList(parent, id, at, column, column_width) {
  connect(this, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
    if (!quiet_) emit ticked_by_user(item->row(), item->checkState() == Qt::Checked);
  });
  connect(this, &QTableWidget::cellClicked, this, [this](int row, int) { emit row_clicked(row); });
}

void CheckList::fill(const std::vector<PickRow>& rows) {
  quiet_ = true;
  setUpdatesEnabled(false);
  clearContents();
  setRowCount(static_cast<int>(rows.size()));
  // Names in the order a Chinese reader expects; each row remembers its pick.
  std::vector<QString> names;
  names.reserve(rows.size());
  for (const PickRow& r : rows) names.push_back(shown_name(r.name));
  sources_.resize(rows.size());
  std::iota(sources_.begin(), sources_.end(), 0);
  sort_by_name(
      sources_, [&names](int i) { return names[static_cast<std::size_t>(i)]; }, true);
  users_.clear();
  users_.reserve(rows.size());
  for (std::size_t r = 0; r < sources_.size(); ++r) {
    const std::size_t i = static_cast<std::size_t>(sources_[r]);
    auto* item = new QTableWidgetItem(names[i]);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    item->setCheckState(rows[i].ticked ? Qt::Checked : Qt::Unchecked);
    setItem(static_cast<int>(r), 0, item);
    users_.push_back(rows[i].user);
  }
  setUpdatesEnabled(true);
  quiet_ = false;
}

void CheckList::set_ticked(int row, bool on) {
  QTableWidgetItem* it = item(row, 0);
  if (!it) return;
  // Handlers call this to take back a refused tick; without quiet_ that would emit ticked_by_user
  // again and re-enter them.
  quiet_ = true;
  it->setCheckState(on ? Qt::Checked : Qt::Unchecked);
  quiet_ = false;
}

bool CheckList::ticked(int row) const {
  const QTableWidgetItem* it = item(row, 0);
  return it && it->checkState() == Qt::Checked;
}

// The reference points into users_ and lasts only until the next fill(); a row out of range, such
// as -1, gives a shared empty string.
const std::string& CheckList::user(int row) const {
  static const std::string none;
  return row >= 0 && row < static_cast<int>(users_.size()) ? users_[row] : none;
}

}  // namespace mirvo::ui
