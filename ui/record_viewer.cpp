#include "ui/record_viewer.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QHeaderView>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>
#include <vector>

#include "automation/chat_records.h"
#include "automation/record_render.h"
#include "core/display_text.h"
#include "core/text_util.h"
#include "ui/feature_dialog.h"
#include "ui/name_order.h"

namespace mirvo::ui {

namespace {

const QString kTitle = QStringLiteral("Mirvo客服助手-聊天记录窗口");
// A date line as the records write it (the date between two blanks), for the pad.
const QString kDateSample = QStringLiteral(" 1970-12-12 ");
constexpr QColor kRowText{71, 71, 71};
constexpr QColor kRowBackground{246, 246, 246};
constexpr QColor kFocusedRowText{234, 138, 0};
constexpr int kFileRole = Qt::UserRole;  // the row's file name
constexpr int kRowHeight = 24;
// Record bytes rendered and appended per step, and the time a turn of the event
// loop may spend on steps: the layout's cost per byte depends on the faces
// (colour emoji cost ten times plain text), so a turn ends on time, not on a
// byte count.
constexpr std::size_t kSliceBytes = 8 * 1024;
constexpr qint64 kTurnMs = 15;

// Without a screen the work height counts as 0. The lower bound, one pixel more than the banner,
// keeps the height of the panes below it positive.
int viewer_height() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  const int work = screen ? screen->availableGeometry().height() : 0;
  return std::max(work - record_viewer::kWorkAreaMargin, record_viewer::kBannerHeight + 1);
}

// Rows in the list's own colours: no selection highlight, the focused row's
// text in orange.
class RowDelegate : public QStyledItemDelegate {
 public:
  explicit RowDelegate(QAbstractItemView* view) : QStyledItemDelegate(view), view_(view) {}

  void paint(QPainter* p, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem o(option);
    initStyleOption(&o, index);
    p->save();
    p->fillRect(o.rect, kRowBackground);
    // The row chosen, not merely the one the keyboard starts from.
    const bool focused = view_->currentIndex().isValid() &&
                         view_->currentIndex().row() == index.row() &&
                         view_->selectionModel()->isRowSelected(index.row(), index.parent());
    p->setPen(focused ? kFocusedRowText : kRowText);
    p->setFont(o.font);
    const QRect r = o.rect.adjusted(6, 0, -4, 0);
    p->drawText(r, Qt::AlignLeft | Qt::AlignVCenter,
                o.fontMetrics.elidedText(o.text, Qt::ElideRight, r.width()));
    p->restore();
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    return {QStyledItemDelegate::sizeHint(option, index).width(), kRowHeight};
  }

 private:
  // Also the delegate's QObject parent, which deletes the delegate, so the pointer need not be
  // owned here.
  QAbstractItemView* view_;
};

}  // namespace

RecordViewer::RecordViewer(std::string folder, QWidget* parent)
    : SkinnedDialog(parent, kTitle, record_viewer::kWidth, viewer_height(), pic::kRecordBanner,
                    false, Placement::kWorkArea),
      folder_(std::move(folder)) {
  using namespace record_viewer;
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.x() + (area.width() - kWidth) / 2, area.y() + kTop);
  }
  const int pane_height = height() - kBannerHeight;

  list_ = new QTreeWidget(this);
  list_->setObjectName(QString::number(kListId));
  list_->setGeometry(kListX, kBannerHeight, kListWidth, pane_height);
  list_->setColumnCount(2);
  list_->setHeaderLabels({QStringLiteral("昵称"), QStringLiteral("时间")});
  list_->setColumnWidth(kName, kListWidth - kTimeColumnWidth);
  list_->setColumnWidth(kTime, kTimeColumnWidth);
  list_->setRootIsDecorated(false);
  list_->setIndentation(0);
  list_->setUniformRowHeights(true);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setFont(songti(400, 12));
  list_->setItemDelegate(new RowDelegate(list_));
  QPalette palette = list_->palette();
  palette.setColor(QPalette::Base, kRowBackground);
  list_->setPalette(palette);
  list_->header()->setStretchLastSection(false);
  list_->header()->setSectionsClickable(true);
  list_->header()->setSectionResizeMode(QHeaderView::Fixed);
  list_->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  list_->header()->setStyleSheet(QStringLiteral(
      "QHeaderView::section { background: #ebebeb; color: #474747; padding-left: 6px;"
      " height: 26px; border: none; border-right: 1px solid #d9d9d9;"
      " border-bottom: 1px solid #d9d9d9; }"));
  connect(list_->header(), &QHeaderView::sectionClicked, this, &RecordViewer::sort_by);
  // A click, or Enter on the row the keyboard chose.
  for (auto signal : {&QTreeWidget::itemClicked, &QTreeWidget::itemActivated})
    connect(list_, signal, this,
            [this](QTreeWidgetItem* item) { show_record(list_->indexOfTopLevelItem(item)); });
  list_->setAccessibleName(QStringLiteral("聊天记录"));
  // The old and the new focused row change colour.
  connect(list_, &QTreeWidget::currentItemChanged, list_->viewport(),
          qOverload<>(&QWidget::update));

  text_ = new QTextEdit(this);
  text_->setObjectName(QString::number(kTextId));
  text_->setAccessibleName(QStringLiteral("聊天内容"));
  text_->setGeometry(kTextX, kBannerHeight, kTextWidth, pane_height);
  text_->setReadOnly(true);
  text_->setUndoRedoEnabled(false);
  text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  text_->setFrameShape(QFrame::NoFrame);
  QFont pane_font = songti(400, 13);
  pane_font.setPointSize(10);  // the conversation is in 10 points
  text_->document()->setDefaultFont(pane_font);
  text_->document()->setDocumentMargin(8);
  format_.setFontPointSize(10);

  fill_timer_.setSingleShot(true);
  fill_timer_.setInterval(0);
  connect(&fill_timer_, &QTimer::timeout, this, &RecordViewer::fill_slice);

  add_click(kClose, QStringLiteral("关闭"), [this] { reject(); });
  fill_list();
}

void RecordViewer::fill_list() {
  // A missing folder lists nothing; there is nothing to tell the user then.
  std::vector<RecordFile> files = list_record_files(folder_);
  QList<QTreeWidgetItem*> items;
  items.reserve(static_cast<qsizetype>(files.size()));
  for (const RecordFile& f : files) {
    const auto header = split_header(f.head);
    const QString file = QString::fromStdString(f.name);
    auto* item = new QTreeWidgetItem;
    item->setText(kName, shown_name(header[0]) + u'(' +
                             file.chopped(std::min<qsizetype>(4, file.size())) + u')');
    item->setText(kTime, from_ansi(header[1]) + from_ansi(header[2]));
    item->setData(kName, kFileRole, file);
    items.push_back(item);
  }
  list_->addTopLevelItems(items);
}

int RecordViewer::pad() const {
  // The face that is really installed: its spaces are seldom 8 pixels wide.
  const QFontMetricsF metrics(text_->document()->defaultFont());
  const qreal pane = text_->viewport()->width() - 2 * text_->document()->documentMargin();
  return record_pad(pane, metrics.horizontalAdvance(kDateSample),
                    metrics.horizontalAdvance(QLatin1Char(' ')));
}

void RecordViewer::show_record(int row) {
  // An index out of range, -1 included, gives null.
  const QTreeWidgetItem* item = list_->topLevelItem(row);
  if (!item) return;
  // The row keeps its file name: a nickname with brackets cannot mislead it.
  const std::string file = item->data(kName, kFileRole).toString().toStdString();
  // Stops the timer before the pane is cleared, so no slice of the previous record can land in the
  // new one.
  stop_fill();
  text_->clear();
  if (!read_record_file(folder_, file, record_)) {
    write_log("chat records: cannot read " + folder_ + "/" + file);
    record_.clear();
    return;
  }
  renderer_.emplace(record_, pad());
  // The paragraph count starts afresh with each record.
  entries_ = 0;
  // Called directly so that the first text is there at once. Later slices go in through a cursor
  // of their own, which leaves the reader's position alone.
  fill_slice();
  text_->moveCursor(QTextCursor::Start);
}

void RecordViewer::fill_slice() {
  QElapsedTimer turn;
  turn.start();
  do {
    std::vector<RecordRun> runs;
    renderer_->next(kSliceBytes, runs);
    append(runs);
  } while (!renderer_->done() && turn.elapsed() < kTurnMs);
  if (renderer_->done())
    stop_fill();
  else
    fill_timer_.start();
}

void RecordViewer::append(const std::vector<RecordRun>& runs) {
  // Lines of a day's entries are line separators within one paragraph (a new
  // paragraph every 50 entries), and runs of one colour go in together: a
  // record of 3 MB holds tens of thousands of lines, and each paragraph and
  // each insertion has its cost. One edit block lays the slice out once.
  QTextCursor cursor(text_->document());
  cursor.movePosition(QTextCursor::End);
  cursor.beginEditBlock();
  QString pending;
  std::uint32_t pending_rgb = kRecordTextRgb;
  auto flush = [&] {
    format_.setForeground(QColor::fromRgb(pending_rgb));
    cursor.insertText(pending, format_);
    pending.clear();
  };
  for (const RecordRun& run : runs) {
    if (run.rgb != pending_rgb && !pending.isEmpty()) flush();
    pending_rgb = run.rgb;
    // Sender lines hold names; message texts are shown as written.
    QString piece = run.kind == RunKind::kContact || run.kind == RunKind::kOwn
                        ? QString::fromStdString(display_text(wide_to_utf8(run.text)))
                        : QString::fromStdU16String(run.text);
    const bool paragraph_end =
        run.kind == RunKind::kDate || (run.kind == RunKind::kText && ++entries_ % 50 == 0);
    piece.replace(u'\n', QChar::LineSeparator);
    if (paragraph_end) piece.back() = u'\n';
    pending += piece;
  }
  if (!pending.isEmpty()) flush();
  cursor.endEditBlock();
}

void RecordViewer::stop_fill() {
  fill_timer_.stop();
  // Goes before record_, from which it was built.
  renderer_.reset();
  record_.clear();
}

void RecordViewer::sort_by(int column) {
  ascending_ = column == sort_column_ ? !ascending_ : true;
  sort_column_ = column;
  std::vector<QTreeWidgetItem*> items;
  while (list_->topLevelItemCount() > 0) items.push_back(list_->takeTopLevelItem(0));
  sort_by_name(
      items, [column](const QTreeWidgetItem* item) { return item->text(column); }, ascending_);
  for (QTreeWidgetItem* item : items) list_->addTopLevelItem(item);
  list_->header()->setSortIndicatorShown(true);
  list_->header()->setSortIndicator(column, ascending_ ? Qt::AscendingOrder : Qt::DescendingOrder);
}

// QDialog's accept and reject both end here, so the clean-up covers each of these ways of closing.
void RecordViewer::done(int result) {
  // The rows and the shown conversation go with the window.
  stop_fill();
  list_->clear();
  text_->clear();
  SkinnedDialog::done(result);
}

}  // namespace mirvo::ui
