// The main window driven through its real widgets: ticks, sorting, find,
// tabs and tool areas against tables filled here, and the relay, the pause,
// pictures and the exit path against the in-process stand-in services.
#include "ui/main_window.h"

#include <QApplication>
#include <QHeaderView>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "automation/behaviour.h"
#include "automation/chat_records.h"
#include "core/app_state.h"
#include "core/text_util.h"
#include "platform/sign_in.h"
#include "standin/standin.h"
#include "tests/support/standin_settings.h"
#include "tests/ui/ui_fixture.h"
#include "ui/exit_confirm.h"
#include "ui/feature_windows.h"
#include "ui/image_window.h"
#include "ui/notify.h"
#include "ui/send_window.h"
#include "ui/ui_state.h"
#include "wechat/login.h"
#include "wechat/tables.h"

namespace mirvo::ui::test {
namespace {

using wechat::wx;

const std::string kSpan = "<span class=\"emoji emoji1f604\"></span>";

class MainWindowTest : public UiTest {
 protected:
  void TearDown() override {
    UiTest::TearDown();  // windows first, then the workers stop
    standin.reset();
  }

  // Friends and groups straight into the tables (local code page names).
  static void add_contacts(const std::vector<std::string>& friends,
                           const std::vector<std::string>& groups = {}) {
    wechat::TableLock lock;
    for (std::size_t i = 0; i < friends.size(); ++i) {
      wechat::FriendRecord f;
      f.UserName = "@f" + std::to_string(i);
      f.NickName = friends[i];
      wechat::append_friend(std::move(f));
    }
    for (std::size_t i = 0; i < groups.size(); ++i) {
      wechat::GroupRecord g;
      g.UserName = "@@g" + std::to_string(i);
      g.NickName = groups[i];
      wechat::append_group(std::move(g));
    }
  }

  // A window whose timer the test drives.
  static MainWindow* open_window() {
    auto* w = new MainWindow();
    w->show();
    w->tick();  // the group rows come with the first tick
    return w;
  }

  // Signs in to the stand-in platform, logs in to its WeChat account and opens
  // the main window with its workers running.
  MainWindow* log_in() {
    standin::Options o;
    o.state_dir = dir() + "standin";
    o.scan_after_ms = 0;
    o.confirm_after_ms = 0;
    o.login_hold_ms = 100;
    o.synccheck_hold_ms = 100;
    o.ws_ping_interval_ms = 60000;
    o.password = "secret";
    standin = std::make_unique<standin::Standin>(o);
    std::string error;
    EXPECT_TRUE(standin->start(&error)) << error;
    EXPECT_TRUE(mirvo::test::use_standin_settings(*standin));
    EXPECT_TRUE(platform_sign_in(u"mirvo", u"agent", u"secret").ok);
    EXPECT_TRUE(wechat::start_qr_login());
    EXPECT_TRUE(wait_until(
        [] { return wechat::watch_step() == wechat::WatchResult::kLoginStarted; }, 20000));
    EXPECT_TRUE(wait_until([] { return app().login_stage.load() == 10; }));
    auto* w = new MainWindow();
    w->show();
    w->start();
    w->tick_timer().stop();  // the test ticks
    w->tick();
    return w;
  }

  // Row of the friend list showing `nick` (UTF-8), or -1.
  static int row_named(MainWindow& w, int list, const std::string& nick) {
    ContactListModel& m = w.model(list);
    for (int r = 0; r < m.rowCount(); ++r)
      if (m.row(r).nick_name == QString::fromStdString(nick)) return r;
    return -1;
  }

  // Clicks the check box of a row, as a user does.
  static void click_check_box(MainWindow& w, int list, int row) {
    QTableView* v = w.list(list);
    const QModelIndex at = v->model()->index(row, 0);
    v->scrollTo(at);
    QStyleOptionViewItem opt;
    opt.initFrom(v->viewport());
    opt.rect = v->visualRect(at);
    opt.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDecoration |
                   QStyleOptionViewItem::HasDisplay;
    opt.decorationSize = v->iconSize();
    const QRect box = v->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &opt, v);
    QTest::mouseClick(v->viewport(), Qt::LeftButton, {}, box.center());
  }

  static void click_header(MainWindow& w, int list, int column) {
    QHeaderView* h = w.list(list)->horizontalHeader();
    const int x = h->sectionViewportPosition(column) + h->sectionSize(column) / 2;
    QTest::mouseClick(h->viewport(), Qt::LeftButton, {}, QPoint(x, h->height() / 2));
  }

  static QPoint cell_centre(MainWindow& w, int list, int row, int column) {
    QTableView* v = w.list(list);
    v->scrollTo(v->model()->index(row, column));
    return v->visualRect(v->model()->index(row, column)).center();
  }

  // Ticks until the message columns of a row hold `what` in `column`.
  static bool shows(MainWindow& w, int list, int row, int column, const std::string& what) {
    return wait_until([&] {
      w.tick();
      QApplication::processEvents();
      return w.model(list).index(row, column).data().toString() == QString::fromStdString(what);
    });
  }

  bool answered(const std::string& content) const {
    for (const standin::SentText& t : standin->sent_texts())
      if (t.content == content) return true;
    return false;
  }

  std::unique_ptr<standin::Standin> standin;
};

// Runs `fn` while answering the modal dialog of type T with `answer`.
template <class T>
bool answer_dialog(const std::function<void()>& fn, const std::function<void(T&)>& answer) {
  bool seen = false;
  QTimer poll;
  poll.setInterval(5);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (auto* d = qobject_cast<T*>(QApplication::activeModalWidget()); d && !seen) {
      seen = true;
      answer(*d);
    }
  });
  poll.start();
  fn();
  return seen;
}

TEST_F(MainWindowTest, WindowListsAndControlsAsLaidOut) {
  add_contacts({A(u"张三"), A(u"李四")}, {A(u"客户群")});
  MainWindow* w = open_window();
  EXPECT_EQ(w->windowTitle(), "Mirvo客服助手-主窗口");
  EXPECT_EQ(w->size(), QSize(1067, 730));
  EXPECT_EQ(find_window(kMainWindowTitle), w);

  const struct {
    int id;
    std::vector<int> widths;
    QString name_header;
  } lists[] = {{1004, {72, 100, 160, 362, 362, 0}, "昵称"},
               {1010, {68, 100, 160, 363, 363, 0}, "群名称"}};
  for (const auto& l : lists) {
    QTableView* v = w->list(l.id);
    EXPECT_EQ(v->geometry(), QRect(0, 110, 1066, 620));
    EXPECT_EQ(v->font().pixelSize(), 14);
    EXPECT_TRUE(v->showGrid());
    EXPECT_EQ(v->selectionBehavior(), QAbstractItemView::SelectRows);
    for (int c = 0; c < 6; ++c) EXPECT_EQ(v->columnWidth(c), l.widths[c]) << l.id << " " << c;
    EXPECT_EQ(v->model()->headerData(1, Qt::Horizontal).toString(), l.name_header);
    EXPECT_EQ(v->model()->headerData(5, Qt::Horizontal).toString(), "序号");
  }
  EXPECT_TRUE(w->list(1004)->isVisible());
  EXPECT_FALSE(w->list(1010)->isVisible());
  ASSERT_EQ(w->model(1004).rowCount(), 2);
  ASSERT_EQ(w->model(1010).rowCount(), 1);
  // Column 0 holds the check box and the avatar, and keeps the UserName in the
  // row, never as a text a screen reader speaks or a copy takes; it is named
  // after the contact. Column 5 holds the index.
  const QModelIndex first = w->model(1004).index(1, 0);
  EXPECT_EQ(w->model(1004).row(1).user_name, "@f1");
  EXPECT_EQ(first.data().toString(), "");
  EXPECT_EQ(first.data(Qt::AccessibleTextRole).toString(), "李四");
  EXPECT_EQ(first.data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
  EXPECT_EQ(first.data(Qt::DecorationRole).value<QPixmap>().size(), QSize(48, 48));
  EXPECT_EQ(w->model(1004).index(1, 1).data().toString(), "李四");
  EXPECT_EQ(w->model(1004).index(1, 5).data().toString(), "1");

  EXPECT_EQ(w->button(1003)->geometry(), QRect(490, 88, 60, 20));
  EXPECT_EQ(w->button(1003)->text(), "全选");
  EXPECT_EQ(w->button(1005)->geometry(), QRect(551, 88, 60, 20));
  EXPECT_EQ(w->button(1005)->text(), "取消全选");
  EXPECT_EQ(w->search_box()->geometry(), QRect(700, 82, 120, 20));
  EXPECT_EQ(w->button(1008)->geometry(), QRect(830, 82, 40, 20));
  EXPECT_FALSE(w->button(1009)->isVisible());
  EXPECT_FALSE(w->mass_label()->isVisible());
  EXPECT_EQ(w->tick_timer().interval(), 1500);
  screenshot(*w, "main_window_friends");
}

// Names sort as a Chinese reader expects, as the zh collation orders them:
// Chinese by pinyin (not by code point, which puts 小 and 张 before 李), then
// Latin, then other scripts.
TEST_F(MainWindowTest, NamesSortInPinyinOrder) {
  add_contacts({A(u"张"), A(u"김"), A(u"李"), A(u"Anna"), A(u"小")});
  MainWindow* w = open_window();
  ContactListModel& m = w->model(1004);
  click_header(*w, 1004, 1);
  QStringList shown;
  for (int r = 0; r < m.rowCount(); ++r) shown << m.row(r).nick_name;
  EXPECT_EQ(shown, QStringList({"李", "小", "张", "Anna", "김"}));
  click_header(*w, 1004, 1);
  EXPECT_EQ(m.row(0).nick_name, "김");
}

TEST_F(MainWindowTest, TicksFollowTheRowsIndexAfterSorting) {
  add_contacts({A(u"bob"), A(u"Carol"), A(u"alice")}, {A(u"群B"), A(u"群A")});
  MainWindow* w = open_window();
  ContactListModel& m = w->model(1004);

  // At start column 0 counts as sorted ascending: the first click reverses it.
  click_header(*w, 1004, 0);
  EXPECT_EQ(m.row(0).user_name, "@f2");
  click_header(*w, 1004, 1);  // another column: ascending, case-insensitive
  EXPECT_EQ(m.row(0).nick_name, "alice");
  EXPECT_EQ(m.row(1).nick_name, "bob");
  EXPECT_EQ(m.row(2).nick_name, "Carol");
  click_header(*w, 1004, 1);  // the same column again: reversed
  EXPECT_EQ(m.row(0).nick_name, "Carol");

  // The top row is Carol, record 1: ticking it switches record 1 only.
  click_check_box(*w, 1004, 0);
  EXPECT_EQ(wx().friends[1].auto_reply, 1);
  EXPECT_EQ(wx().friends[0].auto_reply, 0);
  EXPECT_EQ(wx().friends[2].auto_reply, 0);
  click_check_box(*w, 1004, 0);
  EXPECT_EQ(wx().friends[1].auto_reply, 0);

  // 全选 / 取消全选 act on the active list only.
  click(*w, {120, 97});  // tab "微信群"
  ASSERT_EQ(w->active_tab(), 1);
  QTest::mouseClick(w->button(1003), Qt::LeftButton);
  EXPECT_EQ(wx().groups[0].auto_reply, 1);
  EXPECT_EQ(wx().groups[1].auto_reply, 1);
  EXPECT_EQ(wx().friends[0].auto_reply, 0);
  QTest::mouseClick(w->button(1005), Qt::LeftButton);
  EXPECT_EQ(wx().groups[0].auto_reply + wx().groups[1].auto_reply, 0);
}

// Between a table change and the tick that rebuilds the rows, a row's index
// may name another contact: a tick still switches the contact the row shows.
TEST_F(MainWindowTest, TicksReachTheRowsContactBeforeTheRebuild) {
  add_contacts({A(u"甲"), A(u"乙"), A(u"丙")}, {A(u"群甲"), A(u"群乙")});
  MainWindow* w = open_window();
  {
    wechat::TableLock lock;  // as the sync thread removes a contact
    wechat::remove_friend(0);
    wechat::remove_group(0);
  }
  wx().ContactsChanged = 2;
  auto reply = [](const auto& table, std::string_view user) {
    for (const auto& c : table)
      if (c.UserName == user) return c.auto_reply.load();
    return -1;
  };

  click_check_box(*w, 1004, row_named(*w, 1004, "乙"));
  EXPECT_EQ(reply(wx().friends, "@f1"), 1);
  EXPECT_EQ(reply(wx().friends, "@f2"), 0);
  click_check_box(*w, 1004, row_named(*w, 1004, "甲"));  // gone from the table
  EXPECT_EQ(reply(wx().friends, "@f1") + reply(wx().friends, "@f2"), 1);

  click(*w, {120, 97});  // tab "微信群"
  QTest::mouseClick(w->button(1005), Qt::LeftButton);
  EXPECT_EQ(reply(wx().groups, "@@g1"), 0);
  click_check_box(*w, 1010, row_named(*w, 1010, "群乙"));
  EXPECT_EQ(reply(wx().groups, "@@g1"), 1);
}

TEST_F(MainWindowTest, FindWrapsIgnoresEmojiAndCaseAndTellsWhenNothingMatches) {
  add_contacts({A(u"Anna"), A(u"小") + kSpan + A(u"明"), A(u"運動"), A(u"丄"), A(u"anna2")},
               {A(u"客户群")});
  MainWindow* w = open_window();
  QTableView* v = w->list(1004);
  auto selected = [&] {
    const QModelIndexList rows = v->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.front().row();
  };
  struct Case {
    std::u16string text;
    int from;   // selected row before (-1 none)
    int found;  // -1: "未找到好友"
  } cases[] = {
      {u"ANNA", -1, 4},  // nothing selected counts as row 0: the search starts at row 1
      {u"anna", 4, 0},   // the last row selected: starts again at row 0
      {u"小明", 0, 1},   // the emoji markup between the two is ignored
      {u"span", 0, -1},  // markup is not part of the name
      {u"運", 0, 2},      {u"\\", 0, -1},  // 運's second byte is no backslash
      {u"a", 2, 4},                        // 丄's second byte is no "A"
      {u"nobody", 0, -1},
  };
  for (const Case& c : cases) {
    v->clearSelection();
    if (c.from >= 0) v->selectRow(c.from);
    w->search_box()->setText(QString::fromStdU16String(c.text));
    const std::vector<ShownBox> boxes =
        answer_boxes([&] { QTest::mouseClick(w->button(1008), Qt::LeftButton); });
    const std::string what = wide_to_utf8(c.text);
    if (c.found >= 0) {
      EXPECT_TRUE(boxes.empty()) << what;
      EXPECT_EQ(selected(), c.found) << what;
    } else {
      ASSERT_EQ(boxes.size(), 1u) << what;
      EXPECT_EQ(boxes[0].caption, "提示");
      EXPECT_EQ(boxes[0].text, "未找到好友");
    }
  }

  w->search_box()->setText(QString(200, QChar('x')));
  std::vector<ShownBox> boxes =
      answer_boxes([&] { QTest::mouseClick(w->button(1008), Qt::LeftButton); });
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "错误");
  EXPECT_EQ(boxes[0].text, "名字太长");

  w->show_tab(1);
  w->search_box()->setText("nobody");
  boxes = answer_boxes([&] { QTest::mouseClick(w->button(1008), Qt::LeftButton); });
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "未找到群");
  w->search_box()->setText("客户");
  EXPECT_TRUE(answer_boxes([&] { QTest::mouseClick(w->button(1008), Qt::LeftButton); }).empty());
  EXPECT_EQ(w->list(1010)->selectionModel()->selectedRows().front().row(), 0);
}

TEST_F(MainWindowTest, AreasSwitchTabsOpenFeaturesAndPages) {
  add_contacts({A(u"张三")}, {A(u"客户群")});
  MainWindow* w = open_window();
  std::vector<Feature> opened_features;
  for (Feature f : {Feature::kListenRules, Feature::kMassTasks, Feature::kRedPackets,
                    Feature::kBehaviourSettings, Feature::kWorkingHours, Feature::kChatRecords})
    set_feature_opener(f, [&opened_features, f](QWidget*) { opened_features.push_back(f); });

  click(*w, {100, 100});  // 98 < x < 188, 82 < y < 112
  EXPECT_EQ(w->active_tab(), 1);
  EXPECT_TRUE(w->list(1010)->isVisible());
  EXPECT_FALSE(w->list(1004)->isVisible());
  screenshot(*w, "main_window_groups");
  click(*w, {98, 100});  // on the border: neither tab
  EXPECT_EQ(w->active_tab(), 1);
  click(*w, {5, 83});
  EXPECT_EQ(w->active_tab(), 0);

  const struct {
    QPoint at;
    std::optional<Feature> feature;
  } areas[] = {
      {{200, 100}, Feature::kListenRules},      {{300, 100}, Feature::kMassTasks},
      {{400, 80}, Feature::kRedPackets},        {{400, 79}, std::nullopt},
      {{260, 30}, Feature::kBehaviourSettings}, {{191, 6}, Feature::kWorkingHours},
      {{249, 64}, Feature::kWorkingHours},      {{250, 30}, std::nullopt},
      {{126, 6}, Feature::kChatRecords},
  };
  for (const auto& a : areas) {
    opened_features.clear();
    click(*w, a.at);
    if (a.feature) {
      ASSERT_EQ(opened_features.size(), 1u) << a.at.x() << "," << a.at.y();
      EXPECT_EQ(opened_features[0], *a.feature) << a.at.x() << "," << a.at.y();
    } else {
      EXPECT_TRUE(opened_features.empty()) << a.at.x() << "," << a.at.y();
    }
  }

  app().settings.web_host = "help.example";
  for (QPoint at : {QPoint(340, 30), QPoint(400, 30), QPoint(460, 30), QPoint(310, 30)})
    click(*w, at);
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[0], QUrl("http://help.example/web/help/detail.html?cid=311"));
  EXPECT_EQ(opened[1], QUrl("http://help.example/web/help/detail.html?cid=339"));
  EXPECT_EQ(opened[2], QUrl("http://help.example/public/vdata/"
                            "collect.html?sid=10000&fid=12175&first=1&ref=client"));

  // Without a registered window a feature opens nothing and says so in the log.
  set_feature_opener(Feature::kMassTasks, {});
  click(*w, {300, 100});
  EXPECT_NE(read_file("log_0.txt").find("mass tasks: window not available"), std::string::npos);

  // Enter does nothing; a notice from another thread becomes a "提示" box.
  QTest::keyClick(w, Qt::Key_Return);
  EXPECT_EQ(exits, 0);
  std::thread([] { post_main_notice(u"余额不足 é°©🙂"); }).join();
  const std::vector<ShownBox> boxes = answer_boxes_until(1);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "提示");
  EXPECT_EQ(boxes[0].text, "余额不足 é°©🙂");
}

// With more rows than the list shows, its scroll bar takes its width from the
// last column instead of covering the end of "最近回复消息".
TEST_F(MainWindowTest, ScrollBarDoesNotCoverTheLastColumn) {
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back(A(u"好友") + std::to_string(i));
  add_contacts(names);
  MainWindow* w = open_window();
  QTableView* v = w->list(1004);
  QApplication::processEvents();
  ASSERT_TRUE(v->verticalScrollBar()->isVisible());
  const int end = v->horizontalHeader()->sectionViewportPosition(4) + v->columnWidth(4);
  EXPECT_LE(end, v->viewport()->width());
  EXPECT_GE(v->columnWidth(4), 362 - v->verticalScrollBar()->width());
}

TEST_F(MainWindowTest, MassProgressLabelFollowsTheEngine) {
  MainWindow* w = open_window();
  auto& view = static_cast<robot::RobotView&>(*w);
  view.mass_label_changed("群发进度：3/10");
  EXPECT_TRUE(w->mass_label()->isVisible());
  EXPECT_EQ(w->mass_label()->text(), "群发进度：3/10");
  EXPECT_EQ(w->mass_label()->geometry(), QRect(940, 90, 120, 20));
  // Whole: above the list and as tall as its font's glyphs.
  EXPECT_FALSE(w->mass_label()->geometry().intersects(w->list(1004)->geometry()));
  EXPECT_GE(w->mass_label()->height(), w->mass_label()->fontMetrics().height());
  EXPECT_LE(w->mass_label()->fontMetrics().horizontalAdvance(w->mass_label()->text()),
            w->mass_label()->width());
  view.mass_label_changed("");
  EXPECT_FALSE(w->mass_label()->isVisible());
}

TEST_F(MainWindowTest, RelaysTickedFriendsShowsColumnsAndPauses) {
  MainWindow* w = log_in();
  const std::string zhang = standin->scenario().resolve("张三");
  const int row = row_named(*w, 1004, "张三");
  ASSERT_GE(row, 0);
  const int index = w->model(1004).row(row).index;
  ASSERT_EQ(wx().friends[static_cast<std::size_t>(index)].UserName.str(), zhang);
  for (int r = 0; r < w->model(1004).rowCount(); ++r) EXPECT_FALSE(w->model(1004).row(r).checked);

  // Not ticked: recorded and shown, not answered.
  standin->inject_text(zhang, "第一句 運 é°©🙂");
  ASSERT_TRUE(shows(*w, 1004, row, 3, "第一句 運 é°©🙂"));
  EXPECT_FALSE(w->model(1004).index(row, 2).data().toString().isEmpty());
  EXPECT_TRUE(w->model(1004).index(row, 4).data().toString().isEmpty());

  click_check_box(*w, 1004, row);
  EXPECT_EQ(wx().friends[static_cast<std::size_t>(index)].auto_reply, 1);
  standin->inject_text(zhang, "你好");
  ASSERT_TRUE(standin->wait_for([&] { return answered("收到：你好"); }, 20000));
  ASSERT_TRUE(shows(*w, 1004, row, 4, "收到：你好"));
  EXPECT_EQ(w->model(1004).index(row, 3).data().toString(), "你好");

  // "停止": nobody is answered, and "继续" is drawn over the button.
  click(*w, {90, 30});
  EXPECT_EQ(behaviour().reply_paused, 1);
  screenshot(*w, "main_window_paused");
  QPixmap resume;
  ASSERT_TRUE(load_png_resource(resume, pic::kResume));
  EXPECT_EQ(w->grab().toImage().copy(78, 0, 41, 69),
            resume.toImage().convertToFormat(w->grab().toImage().format()));
  standin->inject_text(zhang, "暂停时的消息");
  ASSERT_TRUE(shows(*w, 1004, row, 3, "暂停时的消息"));
  click(*w, {90, 30});
  EXPECT_EQ(behaviour().reply_paused, 0);
  standin->inject_text(zhang, "继续后的消息");
  ASSERT_TRUE(standin->wait_for([&] { return answered("收到：继续后的消息"); }, 20000));
  EXPECT_FALSE(answered("收到：暂停时的消息"));
}

TEST_F(MainWindowTest, PictureCellOpensTheImageWindowAndDoubleClickTheSendWindow) {
  MainWindow* w = log_in();
  const std::string zhang = standin->scenario().resolve("张三");
  const int row = row_named(*w, 1004, "张三");
  ASSERT_GE(row, 0);
  const std::string msg_id = standin->inject_image(zhang);
  const std::string placeholder = "[图片ID:" + msg_id + ",点击显示]";
  ASSERT_TRUE(shows(*w, 1004, row, 3, placeholder));

  QTableView* v = w->list(1004);
  // Column 2 (the time) opens nothing; column 3 opens the picture.
  bool shown = answer_dialog<ImageWindow>(
      [&] { QTest::mouseClick(v->viewport(), Qt::LeftButton, {}, cell_centre(*w, 1004, row, 2)); },
      [](ImageWindow& d) { d.reject(); });
  EXPECT_FALSE(shown);
  shown = answer_dialog<ImageWindow>(
      [&] { QTest::mouseClick(v->viewport(), Qt::LeftButton, {}, cell_centre(*w, 1004, row, 3)); },
      [](ImageWindow& d) { d.reject(); });
  EXPECT_TRUE(shown);
  EXPECT_FALSE(standin->requests_to("webwxgetmsgimg").empty());

  shown = answer_dialog<SendWindow>(
      [&] {
        // A double click is a press and release, then the second press.
        const QPoint at = cell_centre(*w, 1004, row, 1);
        QTest::mousePress(v->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseRelease(v->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(v->viewport(), Qt::LeftButton, {}, at);
      },
      [](SendWindow& d) { d.reject(); });
  EXPECT_TRUE(shown);
}

TEST_F(MainWindowTest, ExitAsksThenWritesTheRecordsAndLogsOut) {
  MainWindow* w = log_in();
  const std::string zhang = standin->scenario().resolve("张三");
  const int row = row_named(*w, 1004, "张三");
  standin->inject_text(zhang, "退出前的消息");
  ASSERT_TRUE(shows(*w, 1004, row, 3, "退出前的消息"));
  const std::string records =
      chat_record_path(A(u"张三"), ChatKind::kFriend, standin->session()->wxuin);

  // Cancel (Esc, then the close area): everything keeps running.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool asked = answer_dialog<ExitConfirm>(
        [&] {
          if (attempt == 0) QTest::keyClick(w, Qt::Key_Escape);
          if (attempt == 1) click(*w, {1050, 10});
        },
        [](ExitConfirm& d) {
          click(d, {230, 187});
        });
    EXPECT_TRUE(asked);
  }
  EXPECT_EQ(exits, 0);
  EXPECT_FALSE(standin->logged_out());
  EXPECT_TRUE(w->tick_timer().interval() == 1500);
  EXPECT_GT(app().live_threads(), 0);
  EXPECT_TRUE(read_file(records).empty());

  // OK: the histories reach their files, the session is logged out, the
  // process ends.
  EXPECT_TRUE(answer_dialog<ExitConfirm>(
      [&] {
        click(*w, {1050, 10});
      },
      [](ExitConfirm& d) {
        click(d, {120, 187});
      }));
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(standin->logged_out());
  EXPECT_NE(read_file(records).find(A(u"退出前的消息")), std::string::npos);
}

// The process ends right after the exit path: records that cannot be written
// then are lost, so the user is told before it ends, as the console prints it.
TEST_F(MainWindowTest, ExitTellsWhenRecordsCannotBeWritten) {
  MainWindow* w = log_in();
  const std::string zhang = standin->scenario().resolve("张三");
  standin->inject_text(zhang, "写不进去的消息");
  ASSERT_TRUE(shows(*w, 1004, row_named(*w, 1004, "张三"), 3, "写不进去的消息"));
  // A file where the account's record folder belongs.
  const std::string folder = chat_record_folder(standin->session()->wxuin);
  std::filesystem::remove_all(folder);
  write_file(folder, "not a folder");

  std::vector<ShownBox> boxes;
  EXPECT_TRUE(
      answer_dialog<ExitConfirm>([&] { boxes = answer_boxes([&] {
                                         click(*w, {1050, 10});
                                       }); },
                                 [](ExitConfirm& d) {
                                   click(d, {120, 187});
                                 }));
  EXPECT_EQ(exits, 1);
  const auto told = std::find_if(boxes.begin(), boxes.end(), [](const ShownBox& b) {
    return b.caption == "提示" && b.text.contains(QStringLiteral("1个联系人的聊天记录未能写入"));
  });
  EXPECT_NE(told, boxes.end()) << boxes.size() << " boxes";
}

}  // namespace
}  // namespace mirvo::ui::test
