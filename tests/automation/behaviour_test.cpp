/*
 * Checks how the behaviour settings are loaded, saved and applied: the switches and welcome texts
 * in config.ini, nickname filling, number parsing, and the working hours that pause and resume
 * replies. Most tests change the shared object returned by behaviour() and then look at its fields
 * or at the file. Time comes from the fake clock, so set_local_time has to run before each
 * working_hours_check that depends on the hour.
 */
#include "automation/behaviour.h"

#include <gtest/gtest.h>

#include <ctime>

#include "core/app_state.h"
#include "core/profile.h"
#include "core/text_util.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/test_env.h"

namespace mirvo {
namespace {

class BehaviourTest : public test::TestEnv {
 protected:
  // Sets the fake clock to 14 December 2026 at the given local time: tm_year counts from 1900 and
  // tm_mon from 0. With tm_isdst at -1 mktime works out daylight saving itself, so the tests do
  // not depend on the time zone.
  void set_local_time(int h, int m, int s) {
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 14;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    t.tm_isdst = -1;
    fake_clock->set_wall_time(std::mktime(&t));
  }
};

TEST_F(BehaviourTest, MissingFileTurnsEverySwitchOff) {
  BehaviourSettings& b = behaviour();
  EXPECT_EQ(b.group_mention_only, 1);  // start values before loading
  load_settings();
  EXPECT_EQ(b.group_mention_only, 0);
  EXPECT_EQ(b.auto_select_new_friends, 0);
  EXPECT_EQ(b.welcome_enabled, 0);
  EXPECT_EQ(b.friend_welcome_text(), "");
  EXPECT_EQ(b.group_welcome_text(), "");
}

TEST_F(BehaviourTest, HandMadeGbkFileLoadsAndSaveRoundTrips) {
  write_file("config.ini", A(u"[其他设置]\r\n只回复@=1\r\n自动选中=0\r\n欢迎词=1\r\n"
                             u"好友欢迎词=你好%$\r\n群欢迎词=DefaultName\r\n"));
  load_settings();
  BehaviourSettings& b = behaviour();
  EXPECT_EQ(b.group_mention_only, 1);
  EXPECT_EQ(b.auto_select_new_friends, 0);
  EXPECT_EQ(b.welcome_enabled, 1);
  EXPECT_EQ(b.friend_welcome_text(), A(u"你好%$"));
  EXPECT_EQ(b.group_welcome_text(), "");  // "DefaultName" counts as missing

  b.set_group_welcome_text(A(u"欢迎%$"));
  ASSERT_TRUE(save_settings());
  // The untouched keys keep their order and \r\n line ends; the new text takes the place of
  // "DefaultName".
  EXPECT_EQ(read_file("config.ini"),
            A(u"[其他设置]\r\n只回复@=1\r\n自动选中=0\r\n欢迎词=1\r\n好友欢迎词=你好%$\r\n"
              u"群欢迎词=欢迎%$\r\n"));
  // Drops the settings in memory, so the texts checked below must come from the file. The fake
  // clock is put back afterwards.
  reset_app();
  app().clock = fake_clock;
  load_settings();
  EXPECT_EQ(behaviour().group_welcome_text(), A(u"欢迎%$"));
  EXPECT_EQ(behaviour().friend_welcome_text(), A(u"你好%$"));
}

TEST_F(BehaviourTest, SaveThatFailsKeepsTheStoredSettings) {
  const std::string stored =
      A(u"[其他设置]\r\n只回复@=1\r\n自动选中=1\r\n欢迎词=1\r\n"
        u"好友欢迎词=你好%$\r\n群欢迎词=歡迎%$\r\n");
  write_file("config.ini", stored);
  load_settings();
  // 300 bytes make the new file longer than the stored one, which is what runs into the limit
  // below.
  behaviour().set_friend_welcome_text(std::string(300, 'x'));
  {
    // The limit equals the old file's size and ends with this block, before the file is read back.
    // A save that emptied or cut the file before failing would show in that comparison.
    test::FileSizeLimit full(stored.size());  // no room for the longer text
    EXPECT_FALSE(save_settings());
  }
  EXPECT_EQ(read_file("config.ini"), stored);
}

TEST_F(BehaviourTest, AdoptedDefaultsAreNotSaved) {
  load_settings();
  adopt_default_welcome_texts();
  EXPECT_EQ(behaviour().friend_welcome_text(), A(u"%$很高兴和你成为微信好友"));
  EXPECT_EQ(behaviour().group_welcome_text(), A(u"欢迎%$加入本群，和大家认识一下吧"));
  // kMissing is passed as the fallback, so getting it back proves that the key was not written to
  // the file.
  EXPECT_EQ(profile_read(kConfigIni, A(u"其他设置"), A(u"好友欢迎词"), kMissing), kMissing);
}

TEST(FillNickname, Cases) {
  struct Case {
    std::string text, nick, want;
  } cases[] = {
      {A(u"%$很高兴和你成为微信好友"), "Ann", A(u"Ann很高兴和你成为微信好友")},
      {"a%$b%$c", "X", "aXb%$c"},  // only the first is replaced
      {"no marker", "X", "no marker"},
      {"%$", "", ""},
  };
  for (auto& c : cases) {
    // fill_nickname edits its argument in place, so each case works on a copy and c.text stays
    // intact for the failure message.
    std::string t = c.text;
    fill_nickname(t, c.nick);
    EXPECT_EQ(t, c.want) << c.text;
  }
  // The result is bounded and never ends in half a character.
  std::string t = std::string(994, 'a') + "%$";
  // Each of these characters takes two bytes in the local code page: 994 + 2 + 2 = 998 fits, while
  // a third would make 1000, so it is dropped whole.
  fill_nickname(t, A(u"张三李四"));
  EXPECT_EQ(t, std::string(994, 'a') + A(u"张三"));
}

TEST(DecimalValue, Cases) {
  // Leading blanks are skipped and reading stops at the first character that is not a digit.
  // Without digits the result is 0, and a number too large for an int is held at 2147483647.
  EXPECT_EQ(decimal_value("  12ab"), 12);
  EXPECT_EQ(decimal_value("-3"), -3);
  EXPECT_EQ(decimal_value("abc"), 0);
  EXPECT_EQ(decimal_value(""), 0);
  EXPECT_EQ(decimal_value("99999999999999999999"), 2147483647);
}

TEST_F(BehaviourTest, WorkingHoursCheck) {
  BehaviourSettings& b = behaviour();
  set_local_time(17, 59, 55);
  EXPECT_FALSE(working_hours_check());  // schedule off: nothing happens
  EXPECT_EQ(b.reply_paused, 0);

  b.schedule_enabled = 1;
  // True means the pause state has changed and needs a repaint. 17:59:55 lies just before the
  // default stop time of 18:00:00.
  EXPECT_TRUE(working_hours_check());
  EXPECT_EQ(b.reply_paused, 1);
  EXPECT_FALSE(working_hours_check());  // second look in the same window: no repaint

  // Just before the default start of 8:30:00, where the check lifts the pause.
  set_local_time(8, 29, 55);
  EXPECT_TRUE(working_hours_check());
  EXPECT_EQ(b.reply_paused, 0);

  set_local_time(12, 0, 0);  // a manual toggle lasts outside the windows
  b.reply_paused = 1;
  EXPECT_FALSE(working_hours_check());
  EXPECT_EQ(b.reply_paused, 1);

  set_local_time(18, 0, 0);  // the window ends before the stop time itself
  b.reply_paused = 0;
  working_hours_check();
  EXPECT_EQ(b.reply_paused, 0);
}

TEST_F(BehaviourTest, StopJustAfterMidnightWrapsTheWindow) {
  BehaviourSettings& b = behaviour();
  b.schedule_enabled = 1;
  // The cases put the window from 23:59:56 to 0:00:04, nine seconds across midnight. A plain
  // comparison of seconds in the day would miss the part before midnight.
  b.set_working_hours({{8, 30, 0}, {0, 0, 5}});
  struct Case {
    int h, m, s, paused;
  } cases[] = {{23, 59, 55, 0}, {23, 59, 56, 1}, {0, 0, 0, 1}, {0, 0, 4, 1}, {0, 0, 5, 0}};
  for (auto& c : cases) {
    // Cleared for each case, otherwise the pause set at 0:00:04 would still be there at 0:00:05.
    b.reply_paused = 0;
    set_local_time(c.h, c.m, c.s);
    working_hours_check();
    EXPECT_EQ(b.reply_paused, c.paused) << c.h << ":" << c.m << ":" << c.s;
  }
}

// The edits are hour, minute and second of the start, then of the stop. Gaps of 5 seconds are
// refused, also across midnight (23:59:58 to 0:00:03), and one of 10 is accepted. Text that is no
// number counts as 0, so "x" and "" pass as midnight.
TEST_F(BehaviourTest, ConfirmWorkingHours) {
  struct Case {
    std::array<std::string, 6> edits;
    HoursVerdict want;
    std::u16string notice;
  } cases[] = {
      {{"8", "0", "0", "8", "0", "5"}, HoursVerdict::kTooClose, u"开始时间和停止时间间隔太小!"},
      {{"23", "59", "58", "0", "0", "3"}, HoursVerdict::kTooClose, u"开始时间和停止时间间隔太小!"},
      {{"0", "0", "3", "0", "0", "5"}, HoursVerdict::kTooClose, u"开始时间和停止时间间隔太小!"},
      {{"24", "0", "0", "18", "0", "0"}, HoursVerdict::kBadFormat, u"时间格式输入错误!"},
      {{"8", "0", "0", "18", "60", "0"}, HoursVerdict::kBadFormat, u"时间格式输入错误!"},
      {{"x", "", "0", "0", "0", "10"}, HoursVerdict::kAccepted, u""},
      {{"9", "15", "0", "17", "45", "30"}, HoursVerdict::kAccepted, u""},
  };
  for (auto& c : cases) {
    // Wipes the previous case's notice, since an accepted case expects an empty one.
    app().post_notice(u"");
    behaviour().schedule_enabled = 0;
    EXPECT_EQ(confirm_working_hours(c.edits, true), c.want) << c.edits[0] << ":" << c.edits[3];
    EXPECT_EQ(app().last_notice(), c.notice);
    EXPECT_EQ(behaviour().schedule_enabled, c.want == HoursVerdict::kAccepted ? 1 : 0);
  }
  // Values take effect even when the window stays open.
  confirm_working_hours({"24", "1", "2", "3", "4", "5"}, true);
  // The first edit, "24", fails the format check and still lands in start.hour; the last, "5",
  // lands in stop.second.
  WorkingHours h = behaviour().working_hours();
  EXPECT_EQ(h.start.hour, 24);
  EXPECT_EQ(h.stop.second, 5);
}

}  // namespace
}  // namespace mirvo
