#include "ui/mass_windows.h"

#include <QHeaderView>

#include "automation/mass_tasks.h"
#include "core/clock.h"
#include "core/text_util.h"
#include "ui/skin.h"

namespace mirvo::ui {

namespace {

// Pads with a space, not a zero: 7 becomes " 7" and 12 stays "12".
QString two_digits(int v) { return QStringLiteral("%1").arg(v, 2); }

// The time edits framed like the dialog's other fields.
const char* const kTimeStyle =
    "QLineEdit { background: white; color: #333a40; border: 1px solid #cfd8dd; padding: 0 3px; }"
    "QLineEdit:focus { border-color: #2fae68; }";

}  // namespace

// ---- MassMsg ---------------------------------------------------------------------

MassMsg::MassMsg(QWidget* parent)
    : FeatureDialog(parent, QStringLiteral("定时群发"), mass_editor::kWidth, mass_editor::kHeight) {
  using namespace mass_editor;
  const MassTaskTable& t = mass_state().table;
  const bool editing = t.current_task >= 0 && t.current_task < t.count;

  const char16_t* units[3] = {u"时", u"分", u"秒"};
  for (int i = 0; i < 3; ++i) {
    const Box& at = kTime[i];
    time_[i] = new QLineEdit(this);
    time_[i]->setObjectName(QString::number(kHour + i));
    time_[i]->setGeometry(at.x, at.y, at.w, at.h);
    time_[i]->setStyleSheet(QString::fromLatin1(kTimeStyle));
    time_[i]->setAccessibleName(QStringLiteral("发送时间") + QString::fromUtf16(units[i]));
    add_static(0, QString::fromUtf16(units[i]),
               Box{at.x + at.w + kUnitGap, at.y, kUnitWidth, at.h});
  }
  add_static(0, QStringLiteral("消息内容:"), kTextLabel);
  text_ = new QPlainTextEdit(this);
  text_->setObjectName(QString::number(kText));
  text_->setAccessibleName(QStringLiteral("消息内容"));
  text_->setGeometry(mass_editor::kText.x, mass_editor::kText.y, mass_editor::kText.w,
                     mass_editor::kText.h);

  friends_ = new CheckList(this, kFriends, mass_editor::kFriends, QStringLiteral("好友列表"),
                           kColumnWidth);
  groups_ =
      new CheckList(this, kGroups, mass_editor::kGroups, QStringLiteral("群列表"), kColumnWidth);
  picks_ = mass_target_picks(editing ? std::string_view(t.tasks[t.current_task].targets) : "");
  friends_->fill(picks_.friends);
  groups_->fill(picks_.groups);

  if (editing) {
    const MassTask& task = t.tasks[t.current_task];
    time_[0]->setText(QString::number(task.hour));
    time_[1]->setText(QString::number(task.minute));
    time_[2]->setText(QString::number(task.second));
    text_->setPlainText(from_ansi(task.text));
  } else {
    const TimeOfDay at = mass_editor_start_time(local_now());
    time_[0]->setText(two_digits(at.hour));
    time_[1]->setText(two_digits(at.minute));
    time_[2]->setText(two_digits(at.second));
  }

  connect(add_button(kSelectAll, QStringLiteral("全选"), mass_editor::kSelectAll),
          &QPushButton::clicked, this, [this] { tick_all(true); });
  connect(add_button(kSelectNone, QStringLiteral("全部取消"), mass_editor::kSelectNone),
          &QPushButton::clicked, this, [this] { tick_all(false); });
  QPushButton* ok = add_button(kOk, QStringLiteral("确定"), mass_editor::kOk);
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &MassMsg::confirm);
  connect(add_button(kCancel, QStringLiteral("取消"), mass_editor::kCancel), &QPushButton::clicked,
          this, &QDialog::reject);
}

// Changes the list widgets alone; picks_ learns of the ticks in confirm, so a cancelled editor
// drops them.
void MassMsg::tick_all(bool on) {
  for (CheckList* list : {friends_, groups_}) {
    for (int r = 0; r < list->rowCount(); ++r) list->set_ticked(r, on);
  }
}

void MassMsg::confirm() {
  for (int r = 0; r < friends_->rowCount(); ++r)
    picks_.friends[static_cast<std::size_t>(friends_->source(r))].ticked = friends_->ticked(r);
  for (int r = 0; r < groups_->rowCount(); ++r)
    picks_.groups[static_cast<std::size_t>(groups_->source(r))].ticked = groups_->ticked(r);
  // The manager saves again after the editor and tells when that fails.
  commit_task_edit({time_[0]->text().toStdString(), time_[1]->text().toStdString(),
                    time_[2]->text().toStdString()},
                   wide_to_ansi(text_->toPlainText().toStdU16String()), join_mass_targets(picks_));
  accept();
}

// ---- MassTask_dlg ------------------------------------------------------------------

MassTask_dlg::MassTask_dlg(QWidget* parent)
    : FeatureDialog(parent, QStringLiteral("Dialog"), mass_manager::kWidth, mass_manager::kHeight) {
  using namespace mass_manager;
  list_ = new ReportList(this, kList, mass_manager::kList, QStringLiteral("任务列表"), 0);
  list_->setColumnCount(2);
  list_->setHorizontalHeaderLabels({QStringLiteral("状态"), QStringLiteral("任务列表")});
  list_->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  list_->setColumnWidth(0, kStateWidth);
  list_->setColumnWidth(1, kTaskWidth);

  QPushButton* add = add_button(kNew, QStringLiteral("新建任务"), mass_manager::kNew);
  add->setDefault(true);
  connect(add, &QPushButton::clicked, this, &MassTask_dlg::new_task);
  connect(add_button(kEdit, QStringLiteral("编辑任务"), mass_manager::kEdit), &QPushButton::clicked,
          this, &MassTask_dlg::edit_task);
  connect(add_button(kDelete, QStringLiteral("删除任务"), mass_manager::kDelete),
          &QPushButton::clicked, this, &MassTask_dlg::delete_task);
  connect(add_button(kEnable, QStringLiteral("启用"), mass_manager::kEnable), &QPushButton::clicked,
          this, [this] { arm(true); });
  connect(add_button(kStop, QStringLiteral("停止"), mass_manager::kStop), &QPushButton::clicked,
          this, [this] { arm(false); });
  connect(add_button(kExit, QStringLiteral("退出"), mass_manager::kExit), &QPushButton::clicked,
          this, &QDialog::reject);
  refill();
}

void MassTask_dlg::refill() {
  const MassTaskTable& t = mass_state().table;
  list_->clearContents();
  list_->setRowCount(t.count);
  for (int i = 0; i < t.count; ++i) {
    const MassTask& task = t.tasks[i];
    const QString cells[2] = {task.enabled ? QStringLiteral("启用") : QStringLiteral("停止"),
                              shown_name(format_task_line(task))};
    for (int c = 0; c < 2; ++c) {
      auto* item = new QTableWidgetItem(cells[c]);
      item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
      list_->setItem(i, c, item);
    }
  }
  list_->select_row(t.current_task);
}

void MassTask_dlg::save() {
  if (!save_tasks()) tell(kSaveFailed);
}

void MassTask_dlg::new_task() {
  MassTaskTable& t = mass_state().table;
  // Checked before current_task moves, so a refused request leaves the index as it was.
  if (t.count >= kMaxTasks) {
    tell(QStringLiteral("群发任务总数不能超过10个"));
    return;
  }
  // With 3 tasks the index becomes 3, which the editor takes as new. If the count is still 3
  // afterwards, nothing was added and the index goes back to the selected row, so that refill does
  // not select a row past the end.
  const int before = t.count;
  t.current_task = t.count;
  MassMsg editor(this);
  editor.exec();
  if (t.count == before) t.current_task = list_->selected_row();
  refill();
  // Also runs after a cancelled editor, since the result of exec is not looked at.
  save();
}

void MassTask_dlg::edit_task() {
  const int row = list_->selected_row();
  // A negative row means that there is no selection, and the button then does nothing.
  if (row < 0) return;
  mass_state().table.current_task = row;
  MassMsg editor(this);
  editor.exec();
  save();
  refill();
}

// The call below needs its mirvo:: prefix: without it the name would find this method instead of
// the core function.
void MassTask_dlg::delete_task() {
  const int row = list_->selected_row();
  if (row < 0) return;
  // The core's delete saves the section; false also when that failed.
  if (!mirvo::delete_task(row)) tell(kSaveFailed);
  // Done after a failure too, so the rows show what the table now holds.
  refill();
}

// Sets the flag in the live table and rewrites just the state cell, so the rows and the selection
// stay in place without a refill.
void MassTask_dlg::arm(bool on) {
  const int row = list_->selected_row();
  if (row < 0) return;
  mass_state().table.tasks[row].enabled = on ? 1 : 0;
  list_->item(row, 0)->setText(on ? QStringLiteral("启用") : QStringLiteral("停止"));
}

}  // namespace mirvo::ui
