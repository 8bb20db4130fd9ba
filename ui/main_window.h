#pragma once
// qq_main_dlg: the account's control panel once WeChat is logged in. It shows
// the friend and group lists with their "自动回复" ticks and last messages,
// opens the feature windows, and drives the robot engine from its 1.5-second
// timer; the engine does the work, this window shows it.
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTableView>
#include <QTimer>

#include "robot/robot.h"
#include "ui/contact_list.h"
#include "ui/skin.h"

namespace mirvo::ui {

class MainWindow : public SkinnedWindow, public robot::RobotView {
  Q_OBJECT

 public:
  static constexpr int kTimerMs = 1500;
  static constexpr int kFriendList = 1004, kGroupList = 1010;
  static constexpr int kSelectAllButton = 1003, kSelectNoneButton = 1005;
  static constexpr int kFindButton = 1008, kNextButton = 1009;
  static constexpr int kVisibleRowsMax = 12;
  static constexpr int kSearchMax = 200;  // characters; a name holds 199 bytes

  MainWindow();
  ~MainWindow() override;

  // Creates and shows the main window and starts the robot: the hand-off
  // from the login chain.
  static void open();

  // The robot's start (workers, stored tasks and settings), then the timer.
  void start();
  // One tick of the timer; tests drive it directly.
  void tick();
  QTimer& tick_timer() { return timer_; }
  robot::Robot& robot() { return robot_; }

  // 0 friends, 1 groups.
  int active_tab() const { return tab_; }
  void show_tab(int tab);
  QTableView* list(int id);
  ContactListModel& model(int id);
  QPushButton* button(int id);
  QLineEdit* search_box() { return search_; }
  QLabel* mass_label() { return mass_label_; }

  // "查找": the next row of the active list whose name holds the search text.
  void find_next();
  // Message columns from the records (main_notify code 0).
  void refresh_messages();
  // Confirmation, then the engine's exit and the end of the process.
  void exit_path();
  // The same exit without the confirmation or any message box, for a stop
  // signal: histories written, logged out unless the session is kept, the
  // process ended with code 0.
  void exit_without_asking();

  // What the engine reports (called from tick(); public for tests and
  // benchmarks).
  void mass_label_changed(const std::string& label) override;
  void refill_groups() override;
  void rebuild_lists() override;
  void own_avatar_ready() override;
  void show_head_image(bool group, int index, const wechat::ContactCommon& contact) override;
  void history_changed() override;
  wechat::VisibleRows visible_rows() override;
  void paused_by_working_hours(bool paused) override;

 protected:
  void paint_over(QPainter& p) override;
  bool event(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  // The engine's exit and the end of the process; a message box tells of
  // chat records not written when `tell_failures`.
  void end_robot(bool tell_failures);
  QTableView* make_list(ContactListModel* model, const int (&widths)[6]);
  QPushButton* make_button(const Box& at, const QString& caption);
  struct SortState;
  void fill(ContactListModel& model, std::vector<ContactRow> rows, const SortState& sort);
  void fill_friends();
  void fill_groups();
  void toggle_pause();
  void open_records();
  void open_web_page(const char* path);
  void sort_list(int column);
  void cell_clicked(const QModelIndex& index);
  void row_double_clicked(const QModelIndex& index);
  QTableView* active_list() { return tab_ == 0 ? friends_ : groups_; }
  ContactListModel& active_model() { return tab_ == 0 ? *friend_rows_ : *group_rows_; }

  robot::Robot robot_;
  QTimer timer_;
  int tab_ = 0;
  ContactListModel* friend_rows_;
  ContactListModel* group_rows_;
  QTableView* friends_;
  QTableView* groups_;
  QPushButton* select_all_;
  QPushButton* select_none_;
  QLineEdit* search_;
  QPushButton* find_;
  QPushButton* next_;
  QLabel* mass_label_;
  QPixmap default_avatar_;
  QPixmap own_avatar_;
  // Sorting: the column sorted last (0 at start, as if ascending) per list.
  struct SortState {
    int column = 0;
    Qt::SortOrder order = Qt::AscendingOrder;
    bool sorted = false;
  };
  SortState friend_sort_, group_sort_;
};

}  // namespace mirvo::ui
