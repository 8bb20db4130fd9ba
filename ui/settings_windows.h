#pragma once
// The two settings windows the main window's banner opens, both modal
// (construct with a parent and exec()): mysetting_dlg ("设置") edits the
// behaviour settings and stores them in config.ini; mirvo_setting_dlg ("定时")
// edits the working hours of the automatic replies, kept for the run only.
#include <QCheckBox>
#include <QLineEdit>
#include <atomic>
#include <string>

#include "ui/skin.h"

namespace mirvo::ui {

class mysetting_dlg : public SkinnedDialog {
  Q_OBJECT

 public:
  static constexpr int kFriendEdit = 1001, kGroupEdit = 1002, kMentionOnly = 1016,
                       kAutoSelect = 1017, kWelcome = 1018;
  inline static const QString kTitle = QStringLiteral("基本设置");

  explicit mysetting_dlg(QWidget* parent = nullptr);

  QLineEdit* text(int id) const;
  QCheckBox* check(int id) const;
  // The painted 确定 and Enter: the switches from the check boxes, the texts
  // from the edits, saved to config.ini.
  void confirm();

 protected:
  void paint_over(QPainter& p) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  QCheckBox* add_check(int id, const Box& at, int on, const QString& name);
  QLineEdit* add_text(int id, const Box& at, const std::string& ansi, const QString& name);
  // A label click: the check box and its setting flip at once.
  void flip(int id, std::atomic<int>& setting);
};

class mirvo_setting_dlg : public SkinnedDialog {
  Q_OBJECT

 public:
  // Start hour, minute, second, then stop hour, minute, second.
  static constexpr int kFirstEdit = 1000;
  inline static const QString kTitle = QStringLiteral("定时设置");

  explicit mirvo_setting_dlg(QWidget* parent = nullptr);

  // Edit 1000 + i.
  QLineEdit* edit(int id) const;
  // The window's copy of the switch; schedule_enabled takes it on 确定.
  bool switch_on() const { return switch_on_; }
  // 确定 and Enter: closes only when the times are accepted.
  void confirm();

 protected:
  void paint_over(QPainter& p) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void flip_switch();

  bool switch_on_;
  QLineEdit* edits_[6];
};

}  // namespace mirvo::ui
