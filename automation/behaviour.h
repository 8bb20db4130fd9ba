#pragma once
// Behaviour settings and switches: what the sync loop, the dispatcher and the
// main window's timer read to decide how the automation acts. Switches are
// atomics (read by worker threads without a lock); the two welcome texts and
// the working hours sit behind a small mutex because they are not single words.
#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

namespace mirvo {

// Longest welcome text, in bytes of the local code page.
inline constexpr std::size_t kWelcomeTextMax = 999;

struct TimeOfDay {
  int hour = 0;
  int minute = 0;
  int second = 0;
  int seconds() const { return hour * 3600 + minute * 60 + second; }
};

struct WorkingHours {
  TimeOfDay start{8, 30, 0};
  TimeOfDay stop{18, 0, 0};
};

class BehaviourSettings {
 public:
  // Start values; load_settings replaces the stored ones.
  std::atomic<int> group_mention_only{1};
  std::atomic<int> auto_select_new_friends{1};
  std::atomic<int> welcome_enabled{1};
  // Working-hours switch (never stored) and the reply pause it drives.
  std::atomic<int> schedule_enabled{0};
  std::atomic<int> reply_paused{0};

  // Local code page texts; "%$" stands for the nickname. Setters cut at
  // kWelcomeTextMax on a character boundary.
  std::string friend_welcome_text() const;
  std::string group_welcome_text() const;
  void set_friend_welcome_text(std::string_view text);
  void set_group_welcome_text(std::string_view text);

  WorkingHours working_hours() const;
  void set_working_hours(const WorkingHours& hours);

 private:
  mutable std::mutex mu_;
  std::string friend_welcome_text_;
  std::string group_welcome_text_;
  WorkingHours hours_;
};

BehaviourSettings& behaviour();

// Section "其他设置" of config.ini. A missing key gives 0 for a switch and the
// empty text for a text.
void load_settings();
bool save_settings();

// The texts the behaviour-settings window shows (and adopts) for empty ones.
std::string default_friend_welcome_text();
std::string default_group_welcome_text();
// What the behaviour-settings window does on opening: an empty text takes its
// default for the run (nothing is saved).
void adopt_default_welcome_texts();

// Replaces the first "%$" by the nickname; the result is cut at kWelcomeTextMax.
void fill_nickname(std::string& text, std::string_view nickname);

// Sets reply_paused in the ten seconds before the stop time and clears it in
// the ten seconds before the start time, while schedule_enabled is on. True
// when reply_paused changed (the main window repaints).
bool working_hours_check();

// The working-hours window's confirmation. The six edits (start h/m/s, stop
// h/m/s) take effect at once; on a bad time or too short an interval the
// notice goes to post_main_notice and the window stays open.
enum class HoursVerdict { kAccepted, kBadFormat, kTooClose };
HoursVerdict confirm_working_hours(const std::array<std::string, 6>& edits, bool switch_on);

}  // namespace mirvo
