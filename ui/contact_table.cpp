#include "ui/contact_table.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHeaderView>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QWindow>
#include <unordered_map>
#include <vector>

namespace mirvo::ui {

namespace {

// The table's children are numbered as the view numbers them in its focus
// events: the corner first, then one header per column, then each row as its
// row header (there while hidden too) followed by its cells.

QWindow* window_of(const QWidget* w) { return w ? w->window()->windowHandle() : nullptr; }

// Whether a rectangle on screen shows through the view.
bool shows(const QTableView* view, const QRect& r) {
  return view->isVisible() && QRect(view->mapToGlobal(QPoint(0, 0)), view->size()).intersects(r);
}

// A child of the table without children of its own and without an object:
// the view draws it.
class TablePart : public QAccessibleInterface {
 public:
  explicit TablePart(QTableView* view) : view_(view) {}
  const QTableView* view() const { return view_; }

  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return window_of(view_); }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessibleInterface* parent() const override {
    return QAccessible::queryAccessibleInterface(view_);
  }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  void setText(QAccessible::Text, const QString&) override {}

 protected:
  QPointer<QTableView> view_;
};

// A column or row header; section -1 is the corner.
class HeaderCell : public TablePart {
 public:
  HeaderCell(QTableView* view, Qt::Orientation o, int section)
      : TablePart(view), orientation_(o), section_(section) {}

  Qt::Orientation orientation() const { return orientation_; }
  int section() const { return section_; }

  bool isValid() const override {
    if (!view_ || !view_->model()) return false;
    const QAbstractItemModel* m = view_->model();
    const int count = orientation_ == Qt::Horizontal ? m->columnCount(view_->rootIndex())
                                                     : m->rowCount(view_->rootIndex());
    return section_ < count;
  }
  QString text(QAccessible::Text t) const override {
    if (t != QAccessible::Name || section_ < 0 || !isValid()) return {};
    return view_->model()->headerData(section_, orientation_, Qt::DisplayRole).toString();
  }
  QRect rect() const override {
    if (section_ < 0 || !isValid()) return {};
    const QHeaderView* h =
        orientation_ == Qt::Horizontal ? view_->horizontalHeader() : view_->verticalHeader();
    if (!h->isVisible()) return {};
    const int at = h->sectionViewportPosition(section_);
    const int size = h->sectionSize(section_);
    const QRect r = orientation_ == Qt::Horizontal ? QRect(at, 0, size, h->height())
                                                   : QRect(0, at, h->width(), size);
    return r.translated(h->viewport()->mapToGlobal(QPoint(0, 0)));
  }
  QAccessible::Role role() const override {
    if (section_ < 0) return QAccessible::Pane;
    return orientation_ == Qt::Horizontal ? QAccessible::ColumnHeader : QAccessible::RowHeader;
  }
  QAccessible::State state() const override {
    QAccessible::State s;
    if (!isValid() || !shows(view_, rect())) s.invisible = true;
    return s;
  }

 private:
  Qt::Orientation orientation_;
  int section_;
};

// One item of the model. A user-checkable item is a check box: its name is
// the item's accessible text (the contact), and pressing or toggling it
// switches the item through the model, as a click on the box does.
class ItemCell : public TablePart,
                 public QAccessibleTableCellInterface,
                 public QAccessibleActionInterface {
 public:
  ItemCell(QTableView* view, const QModelIndex& index) : TablePart(view), index_(index) {}

  bool checkable() const { return index_.flags().testFlag(Qt::ItemIsUserCheckable); }

  bool isValid() const override { return view_ && index_.isValid(); }
  QString text(QAccessible::Text t) const override {
    if (!isValid()) return {};
    switch (t) {
      case QAccessible::Name: {
        const QString name = index_.data(Qt::AccessibleTextRole).toString();
        return name.isEmpty() ? index_.data(Qt::DisplayRole).toString() : name;
      }
      case QAccessible::Description:
        return index_.data(Qt::AccessibleDescriptionRole).toString();
      default:
        return {};
    }
  }
  QRect rect() const override {
    if (!isValid()) return {};
    const QRect r = view_->visualRect(index_);
    return r.isEmpty() ? QRect() : r.translated(view_->viewport()->mapToGlobal(QPoint(0, 0)));
  }
  QAccessible::Role role() const override {
    return checkable() ? QAccessible::CheckBox : QAccessible::Cell;
  }
  QAccessible::State state() const override {
    QAccessible::State s;
    if (!isValid()) {
      s.invisible = true;
      return s;
    }
    const Qt::ItemFlags f = index_.flags();
    if (!shows(view_, rect())) s.invisible = true;
    if (!f.testFlag(Qt::ItemIsEnabled)) s.disabled = true;
    s.focusable = true;
    s.focused = view_->hasFocus() && view_->currentIndex() == index_;
    const QAbstractItemView::SelectionMode mode = view_->selectionMode();
    if (mode != QAbstractItemView::NoSelection && f.testFlag(Qt::ItemIsSelectable)) {
      s.selectable = true;
      s.selected = isSelected();
      s.multiSelectable = mode == QAbstractItemView::MultiSelection;
      s.extSelectable = mode == QAbstractItemView::ExtendedSelection;
    }
    if (checkable()) {
      const int check = index_.data(Qt::CheckStateRole).toInt();
      s.checkable = true;
      s.checked = check == Qt::Checked;
      s.checkStateMixed = check == Qt::PartiallyChecked;
    }
    return s;
  }
  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::TableCellInterface)
      return static_cast<QAccessibleTableCellInterface*>(this);
    if (t == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
    return nullptr;
  }

  bool isSelected() const override {
    return isValid() && view_->selectionModel() && view_->selectionModel()->isSelected(index_);
  }
  int columnExtent() const override { return 1; }
  int rowExtent() const override { return 1; }
  int columnIndex() const override { return index_.column(); }
  int rowIndex() const override { return index_.row(); }
  QList<QAccessibleInterface*> columnHeaderCells() const override {
    return header_cells(index_.column() + 1);
  }
  QList<QAccessibleInterface*> rowHeaderCells() const override {
    if (!isValid()) return {};
    return header_cells((index_.row() + 1) * (index_.model()->columnCount(index_.parent()) + 1));
  }
  QAccessibleInterface* table() const override { return parent(); }

  QStringList actionNames() const override {
    if (checkable()) return {pressAction(), toggleAction()};
    return {toggleAction()};
  }
  void doAction(const QString& action) override {
    if (!isValid()) return;
    if (checkable() && (action == pressAction() || action == toggleAction())) {
      if (!index_.flags().testFlag(Qt::ItemIsEnabled)) return;
      const bool on = index_.data(Qt::CheckStateRole).toInt() == Qt::Checked;
      view_->model()->setData(index_, on ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
    } else if (action == toggleAction()) {
      select(!isSelected());
    }
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  QList<QAccessibleInterface*> header_cells(int child) const {
    QAccessibleInterface* owner = isValid() ? parent() : nullptr;
    QAccessibleInterface* header = owner ? owner->child(child) : nullptr;
    if (!header || header->state().invisible) return {};
    return {header};
  }
  // Selects or unselects the cell as the view selects: its row, its column
  // or itself.
  void select(bool on) {
    QAccessibleTableInterface* t = parent() ? parent()->tableInterface() : nullptr;
    if (!t || !view_->selectionModel()) return;
    switch (view_->selectionBehavior()) {
      case QAbstractItemView::SelectRows:
        on ? t->selectRow(index_.row()) : t->unselectRow(index_.row());
        return;
      case QAbstractItemView::SelectColumns:
        on ? t->selectColumn(index_.column()) : t->unselectColumn(index_.column());
        return;
      case QAbstractItemView::SelectItems:
        break;
    }
    if (view_->selectionMode() == QAbstractItemView::NoSelection) return;
    if (on && view_->selectionMode() == QAbstractItemView::SingleSelection) view_->clearSelection();
    view_->selectionModel()->select(
        index_, on ? QItemSelectionModel::Select : QItemSelectionModel::Deselect);
  }

  QPersistentModelIndex index_;
};

class TableAccessible : public QAccessibleWidget, public QAccessibleTableInterface {
 public:
  explicit TableAccessible(QTableView* view) : QAccessibleWidget(view, QAccessible::Table) {}
  ~TableAccessible() override { drop_cells(); }

  QTableView* view() const { return static_cast<QTableView*>(widget()); }
  const QAbstractItemModel* model() const { return view()->model(); }

  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::TableInterface) return static_cast<QAccessibleTableInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }

  int childCount() const override { return model() ? (rowCount() + 1) * width() : 0; }

  QAccessibleInterface* child(int i) const override {
    if (i < 0 || i >= childCount()) return nullptr;
    if (auto found = cells_.find(i); found != cells_.end()) {
      QAccessibleInterface* cached = QAccessible::accessibleInterface(found->second);
      if (cached && indexOfChild(cached) == i) return cached;
      // Its item moved or went (a sort, a removal): a new one takes the place.
      if (cached) QAccessible::deleteAccessibleInterface(found->second);
      cells_.erase(found);
    }
    const int row = i / width() - 1;
    const int column = i % width() - 1;
    QAccessibleInterface* made;
    if (row < 0) {
      made = new HeaderCell(view(), Qt::Horizontal, column);
    } else if (column < 0) {
      made = new HeaderCell(view(), Qt::Vertical, row);
    } else {
      made = new ItemCell(view(), model()->index(row, column, view()->rootIndex()));
    }
    cells_[i] = QAccessible::registerAccessibleInterface(made);
    return made;
  }

  int indexOfChild(const QAccessibleInterface* c) const override {
    if (!model()) return -1;
    if (const auto* cell = dynamic_cast<const ItemCell*>(c)) {
      if (!cell->isValid() || cell->view() != view()) return -1;
      return (cell->rowIndex() + 1) * width() + cell->columnIndex() + 1;
    }
    if (const auto* header = dynamic_cast<const HeaderCell*>(c)) {
      if (!header->isValid() || header->view() != view()) return -1;
      if (header->section() < 0) return 0;
      return header->orientation() == Qt::Horizontal ? header->section() + 1
                                                     : (header->section() + 1) * width();
    }
    return -1;
  }

  QAccessibleInterface* childAt(int x, int y) const override {
    if (!model()) return nullptr;
    const QPoint global(x, y);
    const QPoint at = view()->viewport()->mapFromGlobal(global);
    if (view()->viewport()->rect().contains(at)) {
      const QModelIndex index = view()->indexAt(at);
      return index.isValid() ? cellAt(index.row(), index.column()) : nullptr;
    }
    const QHeaderView* h = view()->horizontalHeader();
    const QPoint on_header = h->viewport()->mapFromGlobal(global);
    if (h->isVisible() && h->viewport()->rect().contains(on_header)) {
      const int section = h->logicalIndexAt(on_header.x());
      if (section >= 0) return child(section + 1);
    }
    return nullptr;
  }

  QAccessibleInterface* focusChild() const override {
    const QModelIndex current = view()->currentIndex();
    if (!view()->hasFocus() || !current.isValid()) return nullptr;
    return cellAt(current.row(), current.column());
  }

  // The table interface.
  QAccessibleInterface* caption() const override { return nullptr; }
  QAccessibleInterface* summary() const override { return nullptr; }
  QAccessibleInterface* cellAt(int row, int column) const override {
    if (row < 0 || row >= rowCount() || column < 0 || column >= columnCount()) return nullptr;
    return child((row + 1) * width() + column + 1);
  }
  int columnCount() const override {
    return model() ? model()->columnCount(view()->rootIndex()) : 0;
  }
  int rowCount() const override { return model() ? model()->rowCount(view()->rootIndex()) : 0; }
  QString columnDescription(int column) const override {
    return model() ? model()->headerData(column, Qt::Horizontal).toString() : QString();
  }
  QString rowDescription(int row) const override {
    return model() ? model()->headerData(row, Qt::Vertical).toString() : QString();
  }
  int selectedCellCount() const override { return static_cast<int>(selected_indexes().size()); }
  QList<QAccessibleInterface*> selectedCells() const override {
    QList<QAccessibleInterface*> cells;
    for (const QModelIndex& i : selected_indexes())
      if (QAccessibleInterface* c = cellAt(i.row(), i.column())) cells.append(c);
    return cells;
  }
  int selectedColumnCount() const override { return static_cast<int>(selectedColumns().size()); }
  int selectedRowCount() const override { return static_cast<int>(selectedRows().size()); }
  QList<int> selectedColumns() const override {
    QList<int> out;
    if (const QItemSelectionModel* s = view()->selectionModel())
      for (const QModelIndex& i : s->selectedColumns()) out.append(i.column());
    return out;
  }
  QList<int> selectedRows() const override {
    QList<int> out;
    if (const QItemSelectionModel* s = view()->selectionModel())
      for (const QModelIndex& i : s->selectedRows()) out.append(i.row());
    return out;
  }
  bool isColumnSelected(int column) const override {
    const QItemSelectionModel* s = view()->selectionModel();
    return s && s->isColumnSelected(column, view()->rootIndex());
  }
  bool isRowSelected(int row) const override {
    const QItemSelectionModel* s = view()->selectionModel();
    return s && s->isRowSelected(row, view()->rootIndex());
  }
  bool selectRow(int row) override { return select(row, 0, QItemSelectionModel::Rows); }
  bool selectColumn(int column) override { return select(0, column, QItemSelectionModel::Columns); }
  bool unselectRow(int row) override { return unselect(row, 0, QItemSelectionModel::Rows); }
  bool unselectColumn(int column) override {
    return unselect(0, column, QItemSelectionModel::Columns);
  }

  void modelChange(QAccessibleTableModelChangeEvent* e) override {
    if (e->modelChangeType() != QAccessibleTableModelChangeEvent::DataChanged) {
      drop_cells();
      return;
    }
    // A switch that changed says so, as a check box does. The ids are taken
    // first: a listener reading the table may replace cells.
    std::vector<QAccessible::Id> switched;
    for (const auto& [i, id] : cells_) {
      auto* cell = dynamic_cast<ItemCell*>(QAccessible::accessibleInterface(id));
      if (!cell || !cell->isValid() || !cell->checkable()) continue;
      const int row = cell->rowIndex(), column = cell->columnIndex();
      if ((e->firstRow() < 0 || (row >= e->firstRow() && row <= e->lastRow())) &&
          (e->firstColumn() < 0 || (column >= e->firstColumn() && column <= e->lastColumn())))
        switched.push_back(id);
    }
    QAccessible::State changed;
    changed.checked = true;
    for (QAccessible::Id id : switched) {
      if (QAccessibleInterface* cell = QAccessible::accessibleInterface(id)) {
        QAccessibleStateChangeEvent event(cell, changed);
        QAccessible::updateAccessibility(&event);
      }
    }
  }

 private:
  int width() const { return columnCount() + 1; }

  QModelIndexList selected_indexes() const {
    const QItemSelectionModel* s = view()->selectionModel();
    return s ? s->selectedIndexes() : QModelIndexList();
  }

  bool select(int row, int column, QItemSelectionModel::SelectionFlag whole) {
    QItemSelectionModel* s = view()->selectionModel();
    if (!model() || !s) return false;
    const QModelIndex index = model()->index(row, column, view()->rootIndex());
    const bool rows = whole == QItemSelectionModel::Rows;
    const QAbstractItemView::SelectionBehavior refused =
        rows ? QAbstractItemView::SelectColumns : QAbstractItemView::SelectRows;
    if (!index.isValid() || view()->selectionBehavior() == refused) return false;
    switch (view()->selectionMode()) {
      case QAbstractItemView::NoSelection:
        return false;
      case QAbstractItemView::SingleSelection:
        // One row or column is one selection only when the view selects whole ones.
        if (view()->selectionBehavior() == QAbstractItemView::SelectItems &&
            (rows ? columnCount() : rowCount()) > 1)
          return false;
        view()->clearSelection();
        break;
      default:
        break;
    }
    s->select(index, QItemSelectionModel::Select | whole);
    return true;
  }

  bool unselect(int row, int column, QItemSelectionModel::SelectionFlag whole) {
    QItemSelectionModel* s = view()->selectionModel();
    if (!model() || !s) return false;
    const QModelIndex index = model()->index(row, column, view()->rootIndex());
    if (!index.isValid()) return false;
    s->select(index, QItemSelectionModel::Deselect | whole);
    return true;
  }

  void drop_cells() {
    const auto cells = std::move(cells_);
    cells_.clear();
    for (const auto& [i, id] : cells) QAccessible::deleteAccessibleInterface(id);
  }

  mutable std::unordered_map<int, QAccessible::Id> cells_;
};

QAccessibleInterface* contact_table_accessible(const QString&, QObject* object) {
  if (auto* view = qobject_cast<ContactTable*>(object)) return new TableAccessible(view);
  return nullptr;
}

}  // namespace

ContactTable::ContactTable(QWidget* parent) : QTableView(parent) {
  static const bool factory = (QAccessible::installFactory(contact_table_accessible), true);
  (void)factory;
}

}  // namespace mirvo::ui
