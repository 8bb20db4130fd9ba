/*
 * Keeps the automation's switches, welcome texts and working hours, and moves the stored part
 * between BehaviourSettings and config.ini. The working hours take their own path:
 * confirm_working_hours stores and checks what the user entered, and working_hours_check, called
 * repeatedly, flips reply_paused shortly before the two times. Texts and hours are copied in and
 * out under the mutex, so no caller keeps a reference into guarded data.
 */
#include "automation/behaviour.h"

#include <mutex>

#include "core/app_state.h"
#include "core/clock.h"
#include "core/profile.h"
#include "core/text_util.h"

namespace mirvo {

namespace {

// Ten seconds before `t` on the 24-hour circle.
bool in_window_before(int now, int t) {
  // Both ends are excluded, so nine whole seconds match: 08:30:00 is 30600 and matches 30591 to
  // 30599. Below 10 the window crosses midnight: for t = 5 it is 86396 to 86399 and 0 to 4.
  if (t >= 10) return t - 10 < now && now < t;
  return now < t || now > t + 86390;
}

bool valid_time(const TimeOfDay& t) {
  return t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 && t.second >= 0 &&
         t.second <= 59;
}

}  // namespace

std::string BehaviourSettings::friend_welcome_text() const {
  std::lock_guard g(mu_);
  return friend_welcome_text_;
}

std::string BehaviourSettings::group_welcome_text() const {
  std::lock_guard g(mu_);
  return group_welcome_text_;
}

void BehaviourSettings::set_friend_welcome_text(std::string_view text) {
  std::string cut = cut_ansi(text, kWelcomeTextMax);
  std::lock_guard g(mu_);
  friend_welcome_text_ = std::move(cut);
}

void BehaviourSettings::set_group_welcome_text(std::string_view text) {
  std::string cut = cut_ansi(text, kWelcomeTextMax);
  std::lock_guard g(mu_);
  group_welcome_text_ = std::move(cut);
}

WorkingHours BehaviourSettings::working_hours() const {
  std::lock_guard g(mu_);
  return hours_;
}

void BehaviourSettings::set_working_hours(const WorkingHours& hours) {
  std::lock_guard g(mu_);
  hours_ = hours;
}

BehaviourSettings& behaviour() { return app().module<BehaviourSettings>(); }

namespace {

const std::string& section() {
  static const std::string s = A(u"其他设置");
  return s;
}

struct SettingKeys {
  std::string mention_only = A(u"只回复@");
  std::string auto_select = A(u"自动选中");
  std::string welcome = A(u"欢迎词");
  std::string friend_text = A(u"好友欢迎词");
  std::string group_text = A(u"群欢迎词");
};

const SettingKeys& keys() {
  // Built on the first call, once even with several threads, and shared by load and save so both
  // use the same key bytes.
  static const SettingKeys k;
  return k;
}

}  // namespace

void load_settings() {
  std::lock_guard g(app().config_lock);
  BehaviourSettings& b = behaviour();
  auto read = [](const std::string& key) {
    std::string v = profile_read(kConfigIni, section(), key, kMissing);
    if (v == kMissing) return std::string();
    return cut_ansi(v, kWelcomeTextMax);  // the reader's 1,000-byte buffer
  };
  auto read_switch = [&](const std::string& key) { return decimal_value(read(key)); };
  b.group_mention_only = read_switch(keys().mention_only);
  b.auto_select_new_friends = read_switch(keys().auto_select);
  b.welcome_enabled = read_switch(keys().welcome);
  b.set_friend_welcome_text(read(keys().friend_text));
  b.set_group_welcome_text(read(keys().group_text));
}

bool save_settings() {
  // The schedule switch, reply_paused and the hours are left out, so they last only for the run.
  BehaviourSettings& b = behaviour();
  return profile_write_section(
      kConfigIni, section(),
      {{keys().mention_only, std::to_string(b.group_mention_only.load())},
       {keys().auto_select, std::to_string(b.auto_select_new_friends.load())},
       {keys().welcome, std::to_string(b.welcome_enabled.load())},
       {keys().friend_text, b.friend_welcome_text()},
       {keys().group_text, b.group_welcome_text()}});
}

std::string default_friend_welcome_text() { return A(u"%$很高兴和你成为微信好友"); }

std::string default_group_welcome_text() { return A(u"欢迎%$加入本群，和大家认识一下吧"); }

void adopt_default_welcome_texts() {
  BehaviourSettings& b = behaviour();
  if (b.friend_welcome_text().empty()) b.set_friend_welcome_text(default_friend_welcome_text());
  if (b.group_welcome_text().empty()) b.set_group_welcome_text(default_group_welcome_text());
}

void fill_nickname(std::string& text, std::string_view nickname) {
  // Without a placeholder the text stays untouched, uncut too. There is one pass only: a %$ inside
  // the nickname is not replaced.
  std::size_t at = text.find("%$");
  if (at == std::string::npos) return;
  std::string out = text.substr(0, at);
  out.append(nickname);
  out.append(text, at + 2, std::string::npos);
  text = cut_ansi(out, kWelcomeTextMax);
}

bool working_hours_check() {
  BehaviourSettings& b = behaviour();
  if (b.schedule_enabled == 0) return false;
  std::tm t = local_now();
  int now = t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
  WorkingHours h = b.working_hours();
  // exchange gives the old value, so repeated calls in one window report the change once. Outside
  // both windows reply_paused keeps its value, so a call must fall inside a window for the change
  // to happen.
  if (in_window_before(now, h.start.seconds())) return b.reply_paused.exchange(0) != 0;
  if (in_window_before(now, h.stop.seconds())) return b.reply_paused.exchange(1) != 1;
  return false;
}

HoursVerdict confirm_working_hours(const std::array<std::string, 6>& edits, bool switch_on) {
  WorkingHours h;
  h.start = {decimal_value(edits[0]), decimal_value(edits[1]), decimal_value(edits[2])};
  h.stop = {decimal_value(edits[3]), decimal_value(edits[4]), decimal_value(edits[5])};
  behaviour().set_working_hours(h);
  // The stop time is range-checked as well: a stop point outside the day
  // would never be met and the schedule would silently never pause.
  if (!valid_time(h.start) || !valid_time(h.stop)) {
    post_main_notice(u"时间格式输入错误!");
    return HoursVerdict::kBadFormat;
  }
  // Distance on the 24-hour circle, both ways round.
  int d = h.start.seconds() - h.stop.seconds();
  if (d < 0) d = -d;
  // 86400 - d is the other way round the circle: 23:59:55 and 00:00:02 are 86393 apart one way and
  // 7 the other, so they are refused. The ten-second minimum also keeps the two windows of
  // working_hours_check from overlapping.
  if (d < 10 || 86400 - d < 10) {
    post_main_notice(u"开始时间和停止时间间隔太小!");
    return HoursVerdict::kTooClose;
  }
  behaviour().schedule_enabled = switch_on ? 1 : 0;
  return HoursVerdict::kAccepted;
}

}  // namespace mirvo
