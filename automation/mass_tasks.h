#pragma once
// Scheduled mass messages: up to ten tasks of a time of day, a text and target
// NickNames. The main window's timer runs schedule_tick; a task that falls due
// is resolved to UserNames and sent by mass_send_thread, one task at a time.
#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mirvo {

inline constexpr int kMaxTasks = 10;
inline constexpr std::size_t kTaskTargetsMax = 299999;
inline constexpr std::size_t kTaskTextMax = 9999;
inline constexpr std::size_t kMassSendMax = 6000;
inline constexpr std::size_t kMassNameMax = 319;  // UTF-16 units

struct MassTask {
  int enabled = 0;  // armed; never stored
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::string targets;  // NickNames each ended by "[;]", friends first
  std::string text;
};

struct MassTaskTable {
  std::array<MassTask, kMaxTasks> tasks;
  int count = 0;
  int current_task = 0;
};

// 0 idle, 1 waiting, 2 sending, 3 finished (held for five seconds).
enum MassStateValue { kMassIdle = 0, kMassWaiting = 1, kMassSending = 2, kMassFinished = 3 };

// The UserNames of the task being sent, in sending order.
struct MassSendList {
  std::vector<std::u16string> user_names;  // at most kMassSendMax
  std::atomic<int> progress{0};            // position (from 0) of the target sent last
  int count() const { return static_cast<int>(user_names.size()); }
};

class MassState {
 public:
  MassTaskTable table;  // user-interface thread
  std::atomic<int> mass_state{kMassIdle};
  // Filled before the sending thread starts and left alone while it runs.
  std::u16string mass_text;
  MassSendList send_list;
};

MassState& mass_state();

// "[$%2d-%2d-%2d$][$%s$][$%s$]" with hour, minute, second, text and targets.
std::string format_task_line(const MassTask& task);
// Reads a task line into `task` (enabled untouched); false, leaving it as it
// was, when the line has no "[$".
bool parse_task_line(std::string_view line, MassTask& task);

// Section "群发任务": "总数" and "任务%d". Every loaded task is disarmed; a
// count above kMaxTasks loads the first kMaxTasks tasks.
void load_tasks();
bool save_tasks();
// Task-manager edits: the editor's save (a new task when current_task equals
// the count) and a delete that moves later tasks up. Both save the section.
bool commit_task();
bool delete_task(int slot);

// One look at the schedule (every 1.5 s): fires at most one armed task whose
// time came within the last five seconds (across midnight too).
void schedule_tick();
// Pause before the send at `position` (600 ms up to 500, then 2,000, 3,000
// and 6,000 ms).
int mass_pause_ms(int position);
// Sends mass_text to every listed UserName, then holds state 3 for five
// seconds. schedule_tick runs it on its own thread.
void mass_send_thread();

}  // namespace mirvo
