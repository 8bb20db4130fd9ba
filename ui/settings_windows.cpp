#include "ui/settings_windows.h"

#include <QKeyEvent>
#include <QPainter>

#include "automation/behaviour.h"
#include "core/text_util.h"
#include "ui/feature_dialog.h"
#include "ui/message_box.h"

namespace mirvo::ui {

namespace {

const char* const kTextStyle =
    "QLineEdit { background: white; color: black; border: 1px solid #cfd8dd;"
    " border-radius: 3px; padding: 0 3px; }"
    "QLineEdit:focus { border-color: #2fae68; }";

// The working-hours edits sit inside fields the picture draws.
const char* const kTimeStyle =
    "QLineEdit { background: white; color: black; border: none; }"
    "QLineEdit:disabled { background: #eef2f4; color: #869098; }";

const QString kWelcomeCaption = QStringLiteral("启用欢迎词（昵称用%$代替)");
const QString kAutoSelectCaption = QStringLiteral("新增好友自动选中。");
const QString kMentionCaption = QStringLiteral("群里仅自动回复@你的人。");
const QString kFriendCaption = QStringLiteral("新增好友");
const QString kGroupCaption = QStringLiteral("新入群");

// Qt gives the main Return key and the keypad's Enter separate codes; both confirm.
bool is_enter(const QKeyEvent* e) {
  return e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
}

}  // namespace

// ---- mysetting_dlg -------------------------------------------------------------

mysetting_dlg::mysetting_dlg(QWidget* parent)
    : SkinnedDialog(parent, kTitle, behaviour_settings::kWidth, behaviour_settings::kHeight,
                    pic::kBehaviourSettings, false, Placement::kWorkArea) {
  using namespace behaviour_settings;
  BehaviourSettings& b = behaviour();
  // Empty texts take their defaults for the run, whatever the window ends with.
  adopt_default_welcome_texts();
  // Enter confirms the window, wherever the focus is.
  set_enter_acts(false);
  add_check(kWelcome, kWelcomeCheck, b.welcome_enabled, kWelcomeCaption);
  add_text(kFriendEdit, behaviour_settings::kFriendText, b.friend_welcome_text(), kFriendCaption);
  add_text(kGroupEdit, behaviour_settings::kGroupText, b.group_welcome_text(), kGroupCaption);
  add_check(kAutoSelect, kAutoSelectCheck, b.auto_select_new_friends, kAutoSelectCaption);
  add_check(kMentionOnly, kMentionCheck, b.group_mention_only, kMentionCaption);

  add_click(kWelcomeLabel, AreaControl(kWelcomeCaption, AreaRole::kLabel),
            [this, &b] { flip(kWelcome, b.welcome_enabled); });
  add_click(kAutoSelectLabel, AreaControl(kAutoSelectCaption, AreaRole::kLabel),
            [this, &b] { flip(kAutoSelect, b.auto_select_new_friends); });
  add_click(kMentionLabel, AreaControl(kMentionCaption, AreaRole::kLabel),
            [this, &b] { flip(kMentionOnly, b.group_mention_only); });
  add_click(kOk, QStringLiteral("确定"), [this] { confirm(); });
}

QCheckBox* mysetting_dlg::add_check(int id, const Box& at, int on, const QString& name) {
  auto* box = new QCheckBox(this);
  box->setAccessibleName(name);
  box->setObjectName(QString::number(id));
  box->setGeometry(rect_of(at));
  box->setChecked(on != 0);
  return box;
}

QLineEdit* mysetting_dlg::add_text(int id, const Box& at, const std::string& ansi,
                                   const QString& name) {
  auto* edit = new QLineEdit(from_ansi(ansi), this);
  edit->setAccessibleName(name);
  edit->setObjectName(QString::number(id));
  edit->setGeometry(rect_of(at));
  edit->setFont(songti(400, 12));
  edit->setStyleSheet(QString::fromLatin1(kTextStyle));
  edit->setCursorPosition(0);
  // The default group text is longer than its field: the whole text is
  // shown on hover, and the field scrolls as it is edited.
  edit->setToolTip(edit->text());
  connect(edit, &QLineEdit::textChanged, edit, &QWidget::setToolTip);
  return edit;
}

// Null when no edit bears the number, even if a check box does: the search goes by type as well as
// name.
QLineEdit* mysetting_dlg::text(int id) const { return findChild<QLineEdit*>(QString::number(id)); }

QCheckBox* mysetting_dlg::check(int id) const { return findChild<QCheckBox*>(QString::number(id)); }

// Writes the setting without waiting for confirm(), so the change holds even if the dialog is then
// rejected.
void mysetting_dlg::flip(int id, std::atomic<int>& setting) {
  QCheckBox* box = check(id);
  box->setChecked(!box->isChecked());
  setting = box->isChecked() ? 1 : 0;
}

void mysetting_dlg::confirm() {
  BehaviourSettings& b = behaviour();
  b.welcome_enabled = check(kWelcome)->isChecked() ? 1 : 0;
  b.auto_select_new_friends = check(kAutoSelect)->isChecked() ? 1 : 0;
  b.group_mention_only = check(kMentionOnly)->isChecked() ? 1 : 0;
  // The edits hold Unicode while the settings take local-code-page text, hence the conversion.
  b.set_friend_welcome_text(wide_to_ansi(text(kFriendEdit)->text().toStdU16String()));
  b.set_group_welcome_text(wide_to_ansi(text(kGroupEdit)->text().toStdU16String()));
  // A failed save is only reported: the new values are already in behaviour(), and the dialog
  // still closes as accepted.
  if (!save_settings()) message_box(this, QStringLiteral("提示"), kSaveFailed);
  accept();
}

void mysetting_dlg::paint_over(QPainter& p) {
  using namespace behaviour_settings;
  p.setFont(songti(400, 12));
  p.setPen(Qt::black);
  const int flags = Qt::AlignLeft | Qt::AlignVCenter;
  p.drawText(rect_of(kWelcomeLabel), flags, kWelcomeCaption);
  p.drawText(QRect(kTextLabelX, kFriendText.y, kFriendText.x - kTextLabelX, kFriendText.h), flags,
             kFriendCaption);
  p.drawText(QRect(kTextLabelX, kGroupText.y, kGroupText.x - kTextLabelX, kGroupText.h), flags,
             kGroupCaption);
  p.drawText(rect_of(kAutoSelectLabel), flags, kAutoSelectCaption);
  p.drawText(rect_of(kMentionLabel), flags, kMentionCaption);
}

void mysetting_dlg::keyPressEvent(QKeyEvent* e) {
  if (is_enter(e)) {
    confirm();
    return;
  }
  SkinnedDialog::keyPressEvent(e);
}

// ---- mirvo_setting_dlg ---------------------------------------------------------

mirvo_setting_dlg::mirvo_setting_dlg(QWidget* parent)
    : SkinnedDialog(parent, kTitle, working_hours::kWidth, working_hours::kHeight,
                    pic::kWorkingHours, false, Placement::kWorkArea),
      switch_on_(behaviour().schedule_enabled != 0) {
  using namespace working_hours;
  const WorkingHours h = behaviour().working_hours();
  const int values[6] = {h.start.hour, h.start.minute, h.start.second,
                         h.stop.hour,  h.stop.minute,  h.stop.second};
  static const char16_t* const kUnits[3] = {u"时", u"分", u"秒"};
  // Enter confirms the window, wherever the focus is.
  set_enter_acts(false);
  for (int i = 0; i < 6; ++i) {
    auto* e = new QLineEdit(QString::number(values[i]), this);
    e->setObjectName(QString::number(kFirstEdit + i));
    e->setAccessibleName((i < 3 ? QStringLiteral("开始时间") : QStringLiteral("停止时间")) +
                         QString::fromUtf16(kUnits[i % 3]));
    e->setGeometry(rect_of(i < 3 ? kStartEdits[i] : kStopEdits[i - 3]));
    e->setFont(songti(400, 13));
    e->setAlignment(Qt::AlignCenter);
    e->setStyleSheet(QString::fromLatin1(kTimeStyle));
    e->setEnabled(switch_on_);
    edits_[i] = e;
  }
  add_click(kSwitch,
            AreaControl(QStringLiteral("定时启动/停止机器人聊天"), AreaRole::kCheck,
                        [this] { return switch_on_; }),
            [this] { flip_switch(); });
  add_click(kOk, QStringLiteral("确定"), [this] { confirm(); });
  add_click(kCancel, QStringLiteral("取消"), [this] { reject(); });
  add_click(kClose, QStringLiteral("关闭"), [this] { reject(); });
}

QLineEdit* mirvo_setting_dlg::edit(int id) const {
  // Id 1003 gives index 3, the stop hour; 999 and 1006 fall outside and give null.
  const int i = id - kFirstEdit;
  return i >= 0 && i < 6 ? edits_[i] : nullptr;
}

void mirvo_setting_dlg::flip_switch() {
  switch_on_ = !switch_on_;
  for (QLineEdit* e : edits_) e->setEnabled(switch_on_);
  refresh_areas();
  update();
}

void mirvo_setting_dlg::confirm() {
  std::array<std::string, 6> texts;
  // All six texts go over unparsed, also when the switch is off and the edits are disabled.
  for (int i = 0; i < 6; ++i) texts[i] = edits_[i]->text().toStdString();
  // A refusal has gone to the main window as a notice; the window stays.
  if (confirm_working_hours(texts, switch_on_) == HoursVerdict::kAccepted) accept();
}

void mirvo_setting_dlg::paint_over(QPainter& p) {
  // Switched on, the background stands as it is; only the off state needs its own picture.
  if (switch_on_) return;
  QPixmap off;
  if (load_png_resource(off, pic::kSwitchOff))
    p.drawPixmap(working_hours::kSwitchX, working_hours::kSwitchY, off);
}

void mirvo_setting_dlg::keyPressEvent(QKeyEvent* e) {
  if (is_enter(e)) {
    confirm();
    return;
  }
  SkinnedDialog::keyPressEvent(e);
}

}  // namespace mirvo::ui
