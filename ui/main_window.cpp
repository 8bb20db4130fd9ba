#include "ui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHeaderView>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QUrl>
#include <algorithm>

#include "automation/behaviour.h"
#include "automation/chat_records.h"
#include "core/app_state.h"
#include "core/text_util.h"
#include "ui/contact_table.h"
#include "ui/exit_confirm.h"
#include "ui/feature_dialog.h"
#include "ui/feature_windows.h"
#include "ui/image_window.h"
#include "ui/message_box.h"
#include "ui/notify.h"
#include "ui/send_window.h"
#include "ui/ui_state.h"
#include "wechat/tables.h"

namespace mirvo::ui {

namespace {

constexpr int kAvatarSize = 48;
// Two pixels more than the avatar, so a full-height picture fits in its row.
constexpr int kRowHeight = 50;
constexpr int kListFontHeight = 14;
constexpr int kTabCaptionHeight = 14;
// main_notify codes.
constexpr int kNotifyRefresh = 0;
constexpr int kNotifyNotice = 10;
// The longest name the search compares, in bytes of the local code page.
constexpr std::size_t kSearchNameMax = 199;

const QColor kActiveCaption(155, 218, 170);
const QString kDefaultAvatarFile = QStringLiteral("bear.bmp");
const QString kDefaultAvatarResource = QStringLiteral(":/BMP/bear.bmp");

// Widths in column order, one set per list. The last one, 0, hides the "序号" column while the model
// still has it.
constexpr int kFriendWidths[6] = {72, 100, 160, 362, 362, 0};
constexpr int kGroupWidths[6] = {68, 100, 160, 363, 363, 0};

const char16_t* const kTabCaptions[5] = {u"微信好友", u"微信群", u"监听转发", u"定时群发",
                                         u"红包通知"};

// A view without a copy: it is valid only while `s` lives unchanged, so for record strings only
// while the history lock is held.
QStringView view_of(const std::u16string& s) { return QStringView(s.data(), s.size()); }

ContactRow make_row(int index, const wechat::ContactCommon& c) {
  ContactRow r;
  r.index = index;
  r.user_name = from_ansi(c.UserName);
  r.nick_name = shown_name(c.NickName);
  r.time = QString::fromStdU16String(c.last_time);
  r.msg = QString::fromStdU16String(c.last_msg);
  r.reply = QString::fromStdU16String(c.last_reply);
  r.checked = c.auto_reply.load() == 1;
  return r;
}

// The record a row shows: the one its index names, or, when the table changed
// since the rows were filled, the one with the row's UserName; null when gone.
// The caller holds a records lock.
template <typename Table>
wechat::ContactCommon* contact_of(Table& table, const ContactRow& row,
                                  int (*find)(std::string_view)) {
  // UserName is kept in the local code page, so the row's name is converted back before it is
  // compared or looked up.
  const std::string user = wide_to_ansi(row.user_name.toStdU16String());
  int index = row.index;
  // The index is tried first and the lookup runs only on a mismatch. If row.index is 7 but the
  // table has shrunk to 5 entries, or entry 7 now has another UserName, find() supplies the
  // present index; a negative result means the contact is gone.
  if (index < 0 || index >= static_cast<int>(table.size()) ||
      table[static_cast<std::size_t>(index)].UserName != user)
    index = find(user);
  return index < 0 ? nullptr : &table[static_cast<std::size_t>(index)];
}

// An avatar as the image lists hold it: 48 wide, 48 high or the picture's
// height when that is lower, white transparent.
QPixmap thumbnail(const QImage& picture) {
  // A null picture gives a null pixmap. Otherwise the width becomes 48 whatever the proportions:
  // 100x100 becomes 48x48, and 100x30 becomes 48x30, as the height is never enlarged.
  if (picture.isNull()) return {};
  const int h = std::min(kAvatarSize, picture.height());
  QPixmap p = QPixmap::fromImage(
      picture.scaled(kAvatarSize, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
  p.setMask(p.createMaskFromColor(Qt::white));
  return p;
}

// A bear.bmp in the working directory takes precedence over the built-in resource.
QPixmap load_default_avatar() {
  QImage bear(kDefaultAvatarFile);
  if (bear.isNull()) bear.load(kDefaultAvatarResource);
  return thumbnail(bear);
}

// `s` with ASCII letters lower-cased; the bytes of a double-byte character
// stay as they are (its second byte may look like a letter).
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (std::size_t i = 0; i < out.size();) {
    // Clamped to the bytes left, so a lead byte cut off at the end of the string cannot carry `i`
    // past it.
    const std::size_t n = std::min(ansi_char_len(out, i), out.size() - i);
    if (n == 1 && out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
    i += n;
  }
  return out;
}

// A nickname as the search compares it: every "<span" … "</span>" run (emoji
// markup) removed, an unclosed one to the end, at most kSearchNameMax bytes.
std::string search_name(std::string_view nick) {
  // Walks the name character by character, so neither the tag test nor the length limit lands
  // inside a double-byte character. For example, "Ann<span class=x></span>Lee" gives "annlee".
  static constexpr std::string_view kOpen = "<span", kClose = "</span>";
  std::string out;
  for (std::size_t i = 0; i < nick.size();) {
    if (nick.substr(i, kOpen.size()) == kOpen) {
      const std::size_t close = nick.find(kClose, i);
      if (close == std::string_view::npos) break;
      i = close + kClose.size();
      continue;
    }
    const std::size_t n = std::min(ansi_char_len(nick, i), nick.size() - i);
    // The limit cuts between characters: with 198 bytes collected, a two-byte character would make
    // 200, so the name ends at 198.
    if (out.size() + n > kSearchNameMax) break;
    out.append(nick.substr(i, n));
    i += n;
  }
  return lower_ascii(out);
}

// Whether `name` holds `wanted` starting on one of its character boundaries.
bool holds(std::string_view name, std::string_view wanted) {
  // An empty search text matches any name, so find_next() then simply moves to the next row.
  if (wanted.empty()) return true;
  // Stepping by whole characters keeps a search for "a" from matching the second byte of a
  // double-byte character that happens to have the same value.
  for (std::size_t i = 0; i + wanted.size() <= name.size(); i += ansi_char_len(name, i))
    if (name.compare(i, wanted.size(), wanted) == 0) return true;
  return false;
}

}  // namespace

MainWindow::MainWindow()
    : SkinnedWindow(kMainWindowTitle, main_window::kWidth, main_window::kHeight, pic::kMain, false,
                    Placement::kWorkArea),
      robot_(*this) {
  using namespace main_window;
  if (QWidget* login = find_window(kLoginWindowTitle)) login->hide();
  default_avatar_ = load_default_avatar();

  friend_rows_ = new ContactListModel(
      {QStringLiteral("自动回复"), QStringLiteral("昵称"), QStringLiteral("最近接收消息时间"),
       QStringLiteral("最近接收消息"), QStringLiteral("最近回复消息"), QStringLiteral("序号")},
      this);
  group_rows_ = new ContactListModel(
      {QStringLiteral("自动回复"), QStringLiteral("群名称"), QStringLiteral("最近接收消息时间"),
       QStringLiteral("最近接收消息"), QStringLiteral("最近回复消息"), QStringLiteral("序号")},
      this);
  friend_rows_->on_checked = [](const ContactRow& row, bool on) {
    wechat::RecordsReadLock records;
    if (wechat::ContactCommon* c = contact_of(wechat::wx().friends, row, wechat::find_friend))
      c->auto_reply = on ? 1 : 0;
  };
  group_rows_->on_checked = [](const ContactRow& row, bool on) {
    wechat::RecordsReadLock records;
    if (wechat::ContactCommon* c = contact_of(wechat::wx().groups, row, wechat::find_group))
      c->auto_reply = on ? 1 : 0;
  };
  friend_rows_->reset_images(default_avatar_);
  group_rows_->reset_images(default_avatar_);
  friends_ = make_list(friend_rows_, kFriendWidths);
  groups_ = make_list(group_rows_, kGroupWidths);
  friends_->setAccessibleName(QString::fromUtf16(kTabCaptions[0]));
  groups_->setAccessibleName(QString::fromUtf16(kTabCaptions[1]));
  groups_->hide();
  fill_friends();

  select_all_ = make_button(kSelectAll, QStringLiteral("全选"));
  select_none_ = make_button(kSelectNone, QStringLiteral("取消全选"));
  connect(select_all_, &QPushButton::clicked, this,
          [this] { active_model().set_all_checked(true); });
  connect(select_none_, &QPushButton::clicked, this,
          [this] { active_model().set_all_checked(false); });
  search_ = new QLineEdit(this);
  search_->setGeometry(kSearchEdit.x, kSearchEdit.y, kSearchEdit.w, kSearchEdit.h);
  search_->setFrame(false);
  search_->setFont(songti(400, 12));
  search_->setAccessibleName(QStringLiteral("查找昵称"));
  find_ = make_button(kFind, QStringLiteral("查找"));
  connect(find_, &QPushButton::clicked, this, &MainWindow::find_next);
  next_ = new QPushButton(QStringLiteral("下一个"), this);
  next_->hide();
  mass_label_ = new QLabel(this);
  mass_label_->setGeometry(kMassProgress.x, kMassProgress.y, kMassProgress.w, kMassProgress.h);
  mass_label_->setFont(songti(400, 12));
  mass_label_->hide();

  add_click(kMinimise, QStringLiteral("最小化"), [this] { showMinimized(); });
  add_click(kClose, QStringLiteral("关闭"), [this] { exit_path(); });
  add_click(kPause, AreaControl([] {
              return behaviour().reply_paused.load() == 1 ? QStringLiteral("继续")
                                                          : QStringLiteral("停止");
            }),
            [this] { toggle_pause(); });
  add_click(kRecords, QStringLiteral("聊天记录"), [this] { open_records(); });
  add_click(kSchedule, QStringLiteral("定时"),
            [this] { open_feature(Feature::kWorkingHours, this); });
  add_click(kSettings, QStringLiteral("设置"),
            [this] { open_feature(Feature::kBehaviourSettings, this); });
  add_click(kHelp, QStringLiteral("帮助"),
            [this] { open_web_page("/web/help/detail.html?cid=311"); });
  add_click(kTeach, QStringLiteral("教机器人"),
            [this] { open_web_page("/web/help/detail.html?cid=339"); });
  add_click(kSuggest, QStringLiteral("提建议"), [this] {
    open_web_page("/public/vdata/collect.html?sid=10000&fid=12175&first=1&ref=client");
  });
  add_click(kTabFriends,
            AreaControl(QString::fromUtf16(kTabCaptions[0]), AreaRole::kTab,
                        [this] { return tab_ == 0; }),
            [this] { show_tab(0); });
  add_click(kTabGroups,
            AreaControl(QString::fromUtf16(kTabCaptions[1]), AreaRole::kTab,
                        [this] { return tab_ == 1; }),
            [this] { show_tab(1); });
  add_click(kTabListen, QString::fromUtf16(kTabCaptions[2]),
            [this] { open_feature(Feature::kListenRules, this); });
  add_click(kTabMass, QString::fromUtf16(kTabCaptions[3]),
            [this] { open_feature(Feature::kMassTasks, this); });
  add_click(kTabRedPacket, QString::fromUtf16(kTabCaptions[4]),
            [this] { open_feature(Feature::kRedPackets, this); });
  // Tab goes the way the eye does: the banner, the tabs, the buttons and the
  // search, then the list.
  QWidget* previous = nullptr;
  std::vector<QWidget*> order(area_controls().begin(), area_controls().end());
  order.insert(order.end(), {select_all_, select_none_, search_, find_, friends_, groups_});
  for (QWidget* w : order) {
    if (previous) setTabOrder(previous, w);
    previous = w;
  }

  // Notices of any thread reach this window as main_notify code 10, through
  // the user-interface thread's queue; the window is found there, so a notice
  // that arrives after it has gone is dropped safely.
  app().set_notice_sink([](const std::u16string& text) {
    const QString shown = QString::fromStdU16String(text);
    QMetaObject::invokeMethod(
        qApp, [shown] { post_notify(kMainWindowTitle, kNotifyNotice, shown); },
        Qt::QueuedConnection);
  });

  timer_.setInterval(kTimerMs);
  connect(&timer_, &QTimer::timeout, this, &MainWindow::tick);
}

// The sink is process-wide, so it is taken out here instead of staying registered after the window
// is gone.
MainWindow::~MainWindow() {
  timer_.stop();
  app().set_notice_sink(nullptr);
}

// The window is shown before the robot starts, and start() comes last because engine reports use
// the lists built by the constructor.
void MainWindow::open() {
  auto* w = new MainWindow();
  w->show();
  w->start();
}

QTableView* MainWindow::make_list(ContactListModel* model, const int (&widths)[6]) {
  const Box& at = main_window::kList;
  auto* view = new ContactTable(this);
  view->setGeometry(at.x, at.y, at.w, at.h);
  view->setModel(model);
  view->setFont(songti(400, kListFontHeight));
  view->setShowGrid(true);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setSelectionMode(QAbstractItemView::SingleSelection);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Tab leaves the list; the arrows move in it and Space ticks the switch.
  view->setTabKeyNavigation(false);
  view->setIconSize(QSize(kAvatarSize, kAvatarSize));
  view->setWordWrap(false);
  view->setTextElideMode(Qt::ElideRight);
  view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  view->verticalHeader()->hide();
  view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  view->verticalHeader()->setDefaultSectionSize(kRowHeight);
  QHeaderView* header = view->horizontalHeader();
  header->setMinimumSectionSize(0);
  header->setSectionResizeMode(QHeaderView::Interactive);
  header->setHighlightSections(false);
  header->setSectionsClickable(true);
  header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  header->setStretchLastSection(false);
  for (int c = 0; c < 6; ++c) header->resizeSection(c, widths[c]);
  // A long list's scroll bar would cover the end of "最近回复消息": that
  // column gives up what the bar takes.
  auto fit = [view, widths] {
    int others = 0;
    for (int c = 0; c < 6; ++c)
      if (c != ContactListModel::kReply) others += widths[c];
    // The bar shows as soon as its range opens; the viewport narrows later.
    const QScrollBar* bar = view->verticalScrollBar();
    const int bar_width = bar->maximum() > bar->minimum() ? bar->sizeHint().width() : 0;
    const int room = view->contentsRect().width() - bar_width - others;
    view->horizontalHeader()->resizeSection(ContactListModel::kReply,
                                            std::clamp(room, 0, widths[ContactListModel::kReply]));
  };
  connect(view->verticalScrollBar(), &QScrollBar::rangeChanged, view, fit);
  view->setStyleSheet(QStringLiteral(
      "QTableView { border: none; gridline-color: #dde3e6; selection-background-color: #d6ecdd;"
      " selection-color: #333a40; }"
      "QHeaderView::section { background: #f6f6f6; border: none; border-right: 1px solid #dde3e6;"
      " border-bottom: 1px solid #cfd8dd; padding: 4px 6px; color: #333a40; }"));
  connect(header, &QHeaderView::sectionClicked, this, &MainWindow::sort_list);
  connect(view, &QTableView::clicked, this, &MainWindow::cell_clicked);
  connect(view, &QTableView::doubleClicked, this, &MainWindow::row_double_clicked);
  return view;
}

QPushButton* MainWindow::make_button(const Box& at, const QString& caption) {
  auto* b = new QPushButton(caption, this);
  b->setGeometry(at.x, at.y, at.w, at.h);
  b->setFont(songti(400, 12));
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(
      QStringLiteral("QPushButton { background: white; color: #333a40; border: 1px solid #cfd8dd;"
                     " border-radius: 3px; padding: 0; }"
                     "QPushButton:hover { border-color: #2fae68; color: #259357; }"
                     "QPushButton:pressed { background: #e8f5ec; }"));
  return b;
}

void MainWindow::start() {
  // A part that fails to start is only logged; the timer runs all the same, so the rest of the
  // robot keeps working.
  for (const std::string& name : robot_.start()) write_log("main window: " + name + " not started");
  timer_.start();
}

// Runs the engine on the user-interface thread. Its reports arrive inside this call, so the
// overrides can touch widgets directly.
void MainWindow::tick() { robot_.tick(); }

namespace {
// A row for every record of `table`, read under the locks its writers hold.
template <typename Table>
std::vector<ContactRow> rows_of(const Table& table) {
  // The records lock is taken before the history lock, as in refresh_messages(); keep that order,
  // since opposite orders can deadlock. Both are released on return, so the model is reset and
  // sorted without them.
  std::vector<ContactRow> rows;
  wechat::RecordsReadLock records;
  wechat::HistoryLock history;
  rows.reserve(table.size());
  for (std::size_t i = 0; i < table.size(); ++i)
    rows.push_back(make_row(static_cast<int>(i), table[i]));
  return rows;
}
}  // namespace

void MainWindow::fill(ContactListModel& model, std::vector<ContactRow> rows,
                      const SortState& sort) {
  // New rows arrive in table order, so the user's sorting is applied again. Until a header has
  // been clicked, `sorted` is false and table order stays.
  model.reset_rows(std::move(rows));
  if (sort.sorted) model.sort_rows(sort.column, sort.order);
}

void MainWindow::fill_friends() {
  fill(*friend_rows_, rows_of(wechat::wx().friends), friend_sort_);
}

void MainWindow::fill_groups() { fill(*group_rows_, rows_of(wechat::wx().groups), group_sort_); }

void MainWindow::show_tab(int tab) {
  tab_ = tab == 1 ? 1 : 0;
  friends_->setVisible(tab_ == 0);
  groups_->setVisible(tab_ == 1);
  refresh_areas();
  update();
}

// An unknown id gives null here, while model() falls back to the friends.
QTableView* MainWindow::list(int id) {
  return id == kFriendList ? friends_ : id == kGroupList ? groups_ : nullptr;
}

ContactListModel& MainWindow::model(int id) {
  return id == kGroupList ? *group_rows_ : *friend_rows_;
}

QPushButton* MainWindow::button(int id) {
  switch (id) {
    case kSelectAllButton:
      return select_all_;
    case kSelectNoneButton:
      return select_none_;
    case kFindButton:
      return find_;
    case kNextButton:
      return next_;
    default:
      return nullptr;
  }
}

void MainWindow::toggle_pause() {
  BehaviourSettings& b = behaviour();
  b.reply_paused = b.reply_paused.load() == 1 ? 0 : 1;
  refresh_areas();
  update();
}

void MainWindow::open_records() {
  // Histories still in memory are written out before the records window opens. A failure is only
  // logged, and the window opens anyway.
  const robot::WriteOutReport r = robot_.write_out_histories();
  if (r.failed > 0)
    write_log("chat records: " + std::to_string(r.failed) + " contacts kept for a later try");
  open_feature(Feature::kChatRecords, this);
}

void MainWindow::open_web_page(const char* path) {
  // The host comes from the settings and `path` is appended unchanged, so it has to begin with "/"
  // and hold only Latin-1 characters.
  ui_state().open_url(
      QUrl(QStringLiteral("http://%1%2")
               .arg(QString::fromStdString(app().settings.web_host), QString::fromLatin1(path))));
}

void MainWindow::sort_list(int column) {
  // The signal comes from a header whose parent is its table view, which tells the lists apart.
  // With no sender, as in a direct call, the friend list is sorted.
  QTableView* view = qobject_cast<QTableView*>(sender() ? sender()->parent() : nullptr);
  const bool groups = view == groups_;
  SortState& s = groups ? group_sort_ : friend_sort_;
  // A click on the column sorted last reverses the order; another column starts ascending. As the
  // state starts at column 0 ascending, a first click on column 0 sorts descending.
  if (column == s.column) {
    s.order = s.order == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
  } else {
    s.column = column;
    s.order = Qt::AscendingOrder;
  }
  s.sorted = true;
  (groups ? group_rows_ : friend_rows_)->sort_rows(s.column, s.order);
  (groups ? groups_ : friends_)->horizontalHeader()->setSortIndicator(s.column, s.order);
}

void MainWindow::cell_clicked(const QModelIndex& index) {
  // Picture markers are looked for only in the friend list and only in its two message columns.
  if (!index.isValid() || qobject_cast<const ContactListModel*>(index.model()) != friend_rows_)
    return;
  if (index.column() != ContactListModel::kMessage && index.column() != ContactListModel::kReply)
    return;
  std::string id;
  // The cell is converted to the local code page for the cut. A text such as "[图片ID:57,..." opens
  // picture "57"; text without the marker does nothing.
  const std::string cell = wide_to_ansi(index.data().toString().toStdU16String());
  if (!cut_between(cell, A(u"[图片ID:"), ",", id)) return;
  ImageWindow image(id, this);
  image.exec();
}

void MainWindow::row_double_clicked(const QModelIndex& index) {
  if (!index.isValid()) return;
  const bool group = qobject_cast<const ContactListModel*>(index.model()) == group_rows_;
  // `row` refers into the model, and a timer tick may refill that model while exec() runs its
  // event loop, so it must not be used once the dialog is open.
  const ContactRow& row = (group ? group_rows_ : friend_rows_)->row(index.row());
  SendWindow send(row.user_name.toStdU16String(), row.nick_name.toStdU16String(),
                  group ? ChatKind::kGroup : ChatKind::kFriend, this);
  send.exec();
}

void MainWindow::find_next() {
  const QString text = search_->text();
  if (text.size() >= kSearchMax) {
    // No name holds that much, so the search could not find it.
    message_box(this, QStringLiteral("错误"), QStringLiteral("名字太长"), BoxKind::kError);
    return;
  }
  const std::string wanted = lower_ascii(wide_to_ansi(text.toStdU16String()));
  QTableView* view = active_list();
  ContactListModel& m = active_model();
  const int n = m.rowCount();
  int found = -1;
  if (n > 0) {
    const QModelIndexList selected = view->selectionModel()->selectedRows();
    const int from = selected.isEmpty() ? 0 : selected.front().row();
    const int start = from + 1 >= n ? 0 : from + 1;
    wechat::WechatState& w = wechat::wx();
    wechat::RecordsReadLock records;
    for (int k = 0; k < n && found < 0; ++k) {
      const int r = (start + k) % n;
      const int index = m.row(r).index;
      const wechat::ContactCommon* c = nullptr;
      if (tab_ == 0 && index >= 0 && index < static_cast<int>(w.friends.size()))
        c = &w.friends[static_cast<std::size_t>(index)];
      if (tab_ == 1 && index >= 0 && index < static_cast<int>(w.groups.size()))
        c = &w.groups[static_cast<std::size_t>(index)];
      if (c && holds(search_name(c->NickName), wanted)) found = r;
    }
  }
  if (found < 0) {
    message_box(this, QStringLiteral("提示"),
                tab_ == 0 ? QStringLiteral("未找到好友") : QStringLiteral("未找到群"));
    return;
  }
  const QModelIndex at = m.index(found, 0);
  view->setFocus();
  view->setCurrentIndex(at);
  view->selectRow(found);
  view->scrollTo(at);
}

void MainWindow::refresh_messages() {
  wechat::WechatState& w = wechat::wx();
  // Both locks stay held through set_messages(), because the views passed to it point into the
  // record's own strings.
  wechat::RecordsReadLock records;
  wechat::HistoryLock history;
  auto refresh = [](ContactListModel& m, auto& table) {
    for (int r = 0; r < m.rowCount(); ++r) {
      const int index = m.row(r).index;
      if (index < 0 || index >= static_cast<int>(table.size())) continue;
      const wechat::ContactCommon& c = table[static_cast<std::size_t>(index)];
      // A record with neither a message nor a reply leaves the row as it stands.
      if (c.last_msg.empty() && c.last_reply.empty()) continue;
      m.set_messages(r, view_of(c.last_time), view_of(c.last_msg), view_of(c.last_reply));
    }
  };
  refresh(*friend_rows_, w.friends);
  refresh(*group_rows_, w.groups);
}

void MainWindow::exit_path() {
  ExitConfirm confirm(this);
  if (confirm.exec() != QDialog::Accepted) return;
  end_robot(true);
}

void MainWindow::exit_without_asking() { end_robot(false); }

void MainWindow::end_robot(bool tell_failures) {
  timer_.stop();
  const robot::ExitReport r = robot_.exit(true);
  if (r.failed > 0 || r.busy_workers > 0)
    write_log("exit: " + std::to_string(r.failed) + " chat records not written, " +
              std::to_string(r.busy_workers) + " workers still busy");
  // The entries go with the process: the user hears of it before it ends.
  if (r.failed > 0 && tell_failures)
    message_box(this, QStringLiteral("提示"),
                QStringLiteral("%1个联系人的聊天记录未能写入").arg(r.failed));
  ui_state().exit_process();
}

void MainWindow::paint_over(QPainter& p) {
  using namespace main_window;
  // Drawn over the window's picture only while replies are paused; otherwise the picture below
  // stays visible.
  if (behaviour().reply_paused.load() == 1) {
    QPixmap resume;
    if (load_png_resource(resume, pic::kResume)) p.drawPixmap(kResumeX, 0, resume);
  }
  p.setFont(songti(400, kTabCaptionHeight));
  for (int i = 0; i < 5; ++i) {
    const Tab& t = kTabs[i];
    const bool active = i == tab_;
    QPixmap background;
    if (load_png_resource(background, active ? pic::kTabSelected : pic::kTabNormal))
      p.drawPixmap(t.x, t.y, background);
    p.setPen(active ? kActiveCaption : QColor(Qt::black));
    p.drawText(QRect(t.caption_x, kTabCaptionY, 90, kTabCaptionHeight + 4),
               Qt::AlignLeft | Qt::AlignTop, QString::fromUtf16(kTabCaptions[i]));
  }
  wechat::WechatState& w = wechat::wx();
  if (w.own_avatar_state.load() >= 1) {
    // The picture is decoded once and kept. If decoding fails, own_avatar_ stays null and the next
    // paint tries again.
    if (own_avatar_.isNull() && !w.own_head_img.empty()) {
      QImage img;
      img.loadFromData(w.own_head_img.data(), static_cast<int>(w.own_head_img.size()));
      if (!img.isNull()) own_avatar_ = QPixmap::fromImage(img);
    }
    if (!own_avatar_.isNull())
      p.drawPixmap(QRect(kAvatar.x, kAvatar.y, kAvatar.w, kAvatar.h), own_avatar_);
    // Moves the state on from 1 to 2 once this paint has dealt with the avatar; either value lets
    // later paints draw it.
    w.own_avatar_state.change(1, 2);
  }
}

bool MainWindow::event(QEvent* e) {
  if (e->type() == kNotifyEvent) {
    auto* n = static_cast<NotifyEvent*>(e);
    // Notifications end here whatever their code; one with an unknown code is consumed without
    // effect.
    if (n->code() == kNotifyRefresh) refresh_messages();
    if (n->code() == kNotifyNotice) message_box(this, QStringLiteral("提示"), n->text());
    return true;
  }
  return SkinnedWindow::event(e);
}

void MainWindow::keyPressEvent(QKeyEvent* e) {
  switch (e->key()) {
    case Qt::Key_Escape:
      exit_path();
      break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      break;  // does nothing
    default:
      SkinnedWindow::keyPressEvent(e);
  }
}

void MainWindow::closeEvent(QCloseEvent* e) {
  // The close is refused first, so a declined confirmation leaves the window open. When the user
  // agrees, exit_path() ends the process itself.
  e->ignore();
  exit_path();
}

// --- what the engine reports -------------------------------------------------

void MainWindow::mass_label_changed(const std::string& label) {
  // An empty label hides the progress text.
  mass_label_->setText(QString::fromStdString(label));
  mass_label_->setVisible(!label.empty());
}

void MainWindow::refill_groups() { fill_groups(); }

void MainWindow::rebuild_lists() {
  // The image lists go back to the default avatar before the rows are loaded; show_head_image()
  // adds the contacts' pictures again as they are reported.
  friend_rows_->reset_images(default_avatar_);
  group_rows_->reset_images(default_avatar_);
  fill_friends();
  fill_groups();
}

void MainWindow::own_avatar_ready() {
  // Dropping the decoded picture makes the next paint decode own_head_img again.
  own_avatar_ = QPixmap();
  update();
}

void MainWindow::show_head_image(bool group, int index, const wechat::ContactCommon& contact) {
  ContactListModel& m = group ? *group_rows_ : *friend_rows_;
  // `index` is a table index; row_of() finds the row that holds it after any sorting. With no such
  // row, no data or an undecodable picture, the avatar shown stays as it is.
  const int r = m.row_of(index);
  if (r < 0 || contact.head_img_data.empty()) return;
  QImage picture;
  picture.loadFromData(contact.head_img_data.data(), contact.head_img_size());
  if (picture.isNull()) return;
  m.set_avatar(r, m.add_image(thumbnail(picture)));
}

void MainWindow::history_changed() {
  // Posted instead of refreshed at once, so refresh_messages() takes its locks from the event loop
  // and not inside the engine's call. Qt owns and deletes the posted event.
  QCoreApplication::postEvent(this, new NotifyEvent(kNotifyRefresh));
}

wechat::VisibleRows MainWindow::visible_rows() {
  wechat::VisibleRows out;
  out.groups = tab_ == 1;
  QTableView* view = active_list();
  ContactListModel& m = active_model();
  // rowAt() gives -1 when no row lies at the top edge, as in an empty list; the result then names
  // the tab but no rows.
  const int first = view->rowAt(0);
  if (first < 0) return out;
  const int height = view->viewport()->height();
  for (int r = first; r < m.rowCount() && static_cast<int>(out.rows.size()) < kVisibleRowsMax;
       ++r) {
    // A partly visible row still counts: unscrolled in a viewport 420 high, rows start at 0, 50,
    // up to 400, so nine are reported and the one at 450 ends the loop. Table indices are
    // returned, not row numbers.
    if (view->rowViewportPosition(r) >= height) break;
    out.rows.push_back(m.row(r).index);
  }
  return out;
}

void MainWindow::paused_by_working_hours(bool) {
  refresh_areas();
  update();
}

}  // namespace mirvo::ui
