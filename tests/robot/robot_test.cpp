// The robot engine driven as a front end drives it: start, ticks, exit.
#include "robot/robot.h"

#include <gtest/gtest.h>

#include "automation/chat_records.h"
#include "automation/mass_tasks.h"
#include "core/app_state.h"
#include "tests/automation/account_fixture.h"

namespace mirvo::robot {
namespace {

using test::AccountTest;

// Callbacks land in calls by name, so a test can compare a whole tick's sequence at once. Head
// images go to shown instead, by row index, and visible_rows only hands back what the test put in
// rows, without recording itself.
class RecordingView : public RobotView {
 public:
  std::vector<std::string> calls;
  std::vector<int> shown;
  wechat::VisibleRows rows;

  void refill_groups() override { calls.emplace_back("refill_groups"); }
  void rebuild_lists() override { calls.emplace_back("rebuild_lists"); }
  void own_avatar_ready() override { calls.emplace_back("own_avatar_ready"); }
  void show_head_image(bool, int index, const wechat::ContactCommon&) override {
    shown.push_back(index);
  }
  void history_changed() override { calls.emplace_back("history_changed"); }
  wechat::VisibleRows visible_rows() override { return rows; }
};

class RobotTest : public AccountTest {
 protected:
  // Workers started by a test are stopped before the base fixture takes down the account they work
  // on.
  void TearDown() override {
    app().stop_threads(5000);
    AccountTest::TearDown();
  }
  RecordingView view;
};

wechat::IncomingMessage text_from(const std::u16string& from, const std::u16string& text) {
  wechat::IncomingMessage m;
  m.MsgType = 1;
  m.FromUserName = from;
  m.Content = text;
  return m;
}

// Messages that arrived during login wait on the stack; the front end's
// choices must hold before any worker can take them.
TEST_F(RobotTest, StartResetsTheContactsAndAppliesTheChoicesBeforeAnyWorker) {
  // The friend starts with auto_reply 1 and an old last_msg, so the 0 and the empty text seen in
  // the callback can only come from the reset inside start.
  int f = add_friend("张三", "@zhang", /*auto_reply=*/1);
  fr(f).last_msg = u"old";
  wechat::push_incoming(text_from(u"@zhang", u"登录时就在等"));
  Robot robot(view);
  bool chose = false;
  std::vector<std::string> failed = robot.start([&] {
    chose = true;
    EXPECT_EQ(app().live_threads(), 0);
    EXPECT_EQ(fr(f).auto_reply.load(), 0);
    EXPECT_TRUE(fr(f).last_msg.empty());
    // Set after the reset and while no thread is alive, so the first worker already sees 1 when it
    // takes the waiting message. Set any later, the message could be handled with auto_reply still
    // 0.
    fr(f).auto_reply = 1;
  });
  EXPECT_TRUE(chose);
  EXPECT_TRUE(failed.empty());
  // The answer is sent from a worker thread, so the test polls for it instead of looking once.
  EXPECT_TRUE(test::eventually([&] { return !box->sent("visitor").empty(); }));
  EXPECT_EQ(box->sent("visitor").at(0).a, utf8_to_ansi("登录时就在等"));
}

TEST_F(RobotTest, TickActsOnTheChangeMarksInOrder) {
  add_friend("a", "@a");
  add_friend("b", "@b");
  wechat::WechatState& w = wechat::wx();
  Robot robot(view);
  w.GroupsReloaded = 1;
  w.ContactsChanged = 2;
  w.own_avatar_state = 1;
  w.HistoryChanged = 1;
  w.HeadImagesChanged = 1;
  fr(0).head_img_state = 1;
  robot.tick();
  // A rebuild resets every head image, so none is shown on this tick.
  EXPECT_EQ(view.calls, (std::vector<std::string>{"refill_groups", "rebuild_lists",
                                                  "own_avatar_ready", "history_changed"}));
  // The handled marks do not share one resting value: here groups go from 1 to 2, contacts from 2
  // to 1 and history from 1 to 0.
  EXPECT_EQ(w.GroupsReloaded.load(), 2);
  EXPECT_EQ(w.ContactsChanged.load(), 1);
  EXPECT_EQ(w.HistoryChanged.load(), 0);
  EXPECT_EQ(fr(0).head_img_state.load(), 0);

  // Only visible rows are shown, and every visible row counts as shown.
  view.calls.clear();
  w.own_avatar_state = 2;  // drawn by the window's paint
  // Row 7 has no friend behind it, as only two were added. The tick must skip it when drawing, yet
  // it stays in the published rows.
  view.rows = {false, {1, 0, 7}};
  robot.tick();  // publishes the rows
  fr(0).head_img_state = 1;
  w.HeadImagesChanged = 1;
  robot.tick();
  // Of rows 1, 0 and 7 only friend 0 has a new image (state 1), so only 0 reaches the view. Friend
  // 1 still goes to state 2 without a call.
  EXPECT_EQ(view.shown, std::vector<int>{0});
  EXPECT_EQ(fr(0).head_img_state.load(), 2);
  EXPECT_EQ(fr(1).head_img_state.load(), 2);
  EXPECT_EQ(w.HeadImagesChanged.load(), 0);
  EXPECT_EQ(wechat::visible_rows().rows, (std::vector<int>{1, 0, 7}));
  EXPECT_TRUE(view.calls.empty());
}

TEST_F(RobotTest, ExitRecordsWhatIsStillQueuedAndWritesEveryHistory) {
  int f = add_friend("運 é 😀", "@f");
  add_group("群", "@@g", {});
  wechat::change_live_session([&](wechat::LiveSession& l) { l.credentials.wxuin = "4242"; });
  {
    wechat::RecordsReadLock records;
    wechat::HistoryLock history;
    gr(0).append_history({u"群里的话", u"2024-01-01 08:00:00", u"成员"});
  }
  wechat::push_incoming(text_from(u"@f", u"没来得及处理"));
  Robot robot(view);
  ExitReport r = robot.exit(/*logout=*/false);
  EXPECT_EQ(r.written, 2);
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(fr(f).history_count, 0);
  std::string file = read_file(chat_record_path(fr(f).NickName.str(), ChatKind::kFriend, "4242"));
  EXPECT_NE(file.find(utf8_to_ansi("没来得及处理")), std::string::npos);
}

// Only the sending state prints the counts. Waiting with 0 of 5 and finished with 5 of 5 give
// fixed texts, and idle gives an empty label.
TEST(MassProgressLabel, ShowsEachSendingState) {
  EXPECT_EQ(mass_progress_label(kMassIdle, 0, 0), "");
  EXPECT_EQ(mass_progress_label(kMassWaiting, 0, 5), "群发进度：等待开始");
  EXPECT_EQ(mass_progress_label(kMassSending, 2, 5), "群发进度：2/5");
  EXPECT_EQ(mass_progress_label(kMassFinished, 5, 5), "群发进度：已完成");
}

}  // namespace
}  // namespace mirvo::robot
