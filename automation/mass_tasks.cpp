#include "automation/mass_tasks.h"

#include <algorithm>
#include <cstdio>

#include "automation/behaviour.h"
#include "automation/outbox.h"
#include "automation/rule_text.h"
#include "core/app_state.h"
#include "core/clock.h"
#include "core/metrics.h"
#include "core/profile.h"
#include "core/text_util.h"
#include "core/threads.h"
#include "wechat/tables.h"

namespace mirvo {

namespace {

const std::string& section() {
  static const std::string s = A(u"群发任务");
  return s;
}
const std::string& task_prefix() {
  static const std::string s = A(u"任务");
  return s;
}

// The text from `from` up to `end` (or to the end of the line), and where the
// search goes on.
std::string_view field(std::string_view line, std::size_t& from, std::string_view end) {
  // Once an end mark is missing, the position stays at the end of the line and later calls give
  // empty fields instead of reading past it.
  if (from > line.size()) from = line.size();
  std::size_t at = line.find(end, from);
  std::string_view out = line.substr(from, at == std::string_view::npos ? at : at - from);
  from = at == std::string_view::npos ? line.size() : at + end.size();
  return out;
}

std::string two_digits(int v) {
  char buf[16];
  // Pads with a blank, not a zero: 9:05:00 is stored as "[$ 9- 5- 0$]".
  std::snprintf(buf, sizeof buf, "%2d", v);
  return buf;
}

constexpr int kDay = 86400;

}  // namespace

MassState& mass_state() { return app().module<MassState>(); }

std::string format_task_line(const MassTask& t) {
  return "[$" + two_digits(t.hour) + "-" + two_digits(t.minute) + "-" + two_digits(t.second) +
         "$][$" + t.text + "$][$" + t.targets + "$]";
}

bool parse_task_line(std::string_view line, MassTask& task) {
  std::size_t at = line.find("[$");
  if (at == std::string_view::npos) return false;
  std::size_t pos = at + 2;
  task.hour = decimal_value(field(line, pos, "-"));
  task.minute = decimal_value(field(line, pos, "-"));
  task.second = decimal_value(field(line, pos, "$]"));
  // Moves past the "][$" between the time and the text. The format has no escape for its marks:
  // the first "$]" ends the text, and the next "[$" after the text's start opens the targets.
  field(line, pos, "[$");
  std::size_t text_start = pos;
  task.text = cut_ansi(field(line, pos, "$]"), kTaskTextMax);
  pos = text_start;
  field(line, pos, "[$");
  task.targets = cut_ansi(field(line, pos, "$]"), kTaskTargetsMax);
  return true;
}

void load_tasks() {
  std::lock_guard g(app().config_lock);
  MassTaskTable& t = mass_state().table;
  t.count = profile_read_list(kConfigIni, section(), task_prefix(), kMaxTasks,
                              [&](int i, const std::string& v) {
                                parse_task_line(v, t.tasks[i]);
                                // parse_task_line leaves this field alone, so a slot armed before
                                // a reload has to be disarmed here.
                                t.tasks[i].enabled = 0;
                              });
}

bool save_tasks() {
  std::lock_guard g(app().config_lock);
  const MassTaskTable& t = mass_state().table;
  return profile_write_list(kConfigIni, section(), task_prefix(), t.count,
                            [&](int i) { return format_task_line(t.tasks[i]); });
}

bool commit_task() {
  MassTaskTable& t = mass_state().table;
  if (t.current_task < 0 || t.current_task > t.count || t.current_task >= kMaxTasks) return false;
  if (t.current_task == t.count) ++t.count;
  return save_tasks();
}

bool delete_task(int slot) {
  MassTaskTable& t = mass_state().table;
  if (slot < 0 || slot >= t.count) return false;
  // The armed state moves with its task, and the reset below leaves the freed last slot disarmed.
  for (int i = slot; i + 1 < t.count; ++i) t.tasks[i] = std::move(t.tasks[i + 1]);
  t.tasks[--t.count] = MassTask{};
  return save_tasks();
}

int mass_pause_ms(int position) {
  // Positions count from 0, so the first 501 sends wait 600 ms each. A list of 1,001 takes 501 x
  // 0.6 s + 500 x 2 s, about 22 minutes of pauses.
  if (position <= 500) return 600;
  if (position <= 1000) return 2000;
  if (position <= 2000) return 3000;
  return 6000;
}

void mass_send_thread() {
  MassState& s = mass_state();
  auto box = outbox();
  for (int i = 0; i < s.send_list.count(); ++i) {
    if (stop_requested()) return;
    pause_ms(mass_pause_ms(i));
    if (stop_requested()) return;
    if (box->send_text(s.send_list.user_names[i], u"", s.mass_text)) ++metrics().mass_messages_sent;
    s.send_list.progress = i;
  }
  s.mass_state = kMassFinished;
  pause_ms(5000);
  s.mass_state = kMassIdle;
}

namespace {

// Target names to UserNames, the first friend before any group.
std::vector<std::u16string> resolve_targets(std::string_view targets) {
  std::vector<std::u16string> out;
  auto names = split_items(targets, kItemEnd, SIZE_MAX, kTaskTargetsMax);
  wechat::RecordsReadLock lock;
  auto& w = wechat::wx();
  for (const auto& name : names) {
    if (out.size() >= kMassSendMax) break;
    // Points into a contact record, so it is converted to an owned string before the lock is
    // released.
    std::string_view user;
    for (const auto& f : w.friends) {
      if (f.NickName == name) {
        user = f.UserName;
        // The first match wins, so a name shared by several friends reaches one of them; a name
        // found in neither table is skipped.
        break;
      }
    }
    if (user.empty()) {
      for (const auto& g : w.groups) {
        if (g.NickName == name) {
          user = g.UserName;
          break;
        }
      }
    }
    if (user.empty()) continue;
    std::u16string wide = ansi_to_wide(user);
    out.push_back(wide.substr(0, wide_prefix(wide, kMassNameMax)));
  }
  return out;
}

}  // namespace

void schedule_tick() {
  MassState& s = mass_state();
  MassTaskTable& t = s.table;
  if (s.mass_state == kMassIdle) {
    for (int i = 0; i < t.count; ++i) {
      if (t.tasks[i].enabled) {
        s.mass_state = kMassWaiting;
        break;
      }
    }
  }
  if (s.mass_state != kMassWaiting) return;
  std::tm lt = local_now();
  int now = lt.tm_sec + 60 * (lt.tm_min + 60 * lt.tm_hour);
  for (int i = 0; i < t.count; ++i) {
    MassTask& task = t.tasks[i];
    if (!task.enabled) continue;
    long long due = task.second + 60LL * (task.minute + 60LL * task.hour);
    if (due < 0 || due >= kDay) continue;  // a time outside the day never comes
    // Five seconds from the due time, carried over midnight so a task due in
    // the day's last seconds still gets its whole window.
    if ((now - due + kDay) % kDay >= 5) continue;
    s.mass_text = ansi_to_wide(task.text);
    s.mass_state = kMassSending;
    task.enabled = 0;
    s.send_list.progress = 0;
    s.send_list.user_names = resolve_targets(task.targets);
    if (!start_thread("mass", mass_send_thread)) s.mass_state = kMassIdle;
    return;
  }
}

}  // namespace mirvo
