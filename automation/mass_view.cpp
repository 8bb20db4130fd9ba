/*
 * Turns a task's targets text into tickable friend and group rows, and ticked rows back into such
 * text. The text carries only NickNames, so a name shared by several contacts returns as a tick on
 * the first of them. Confirming an edit fills the shared task table's slot first and then calls
 * commit_task.
 */
#include "automation/mass_view.h"

#include <cstdint>

#include "automation/mass_tasks.h"
#include "automation/rule_text.h"
#include "core/text_util.h"
#include "wechat/tables.h"

namespace mirvo {

MassTargetPicks mass_target_picks(std::string_view targets) {
  MassTargetPicks picks;
  {
    // Held only while names are copied; the rows own their strings, so the ticking below runs
    // without it.
    wechat::RecordsReadLock lock;
    const auto& w = wechat::wx();
    picks.friends.reserve(w.friends.size());
    for (const auto& f : w.friends) picks.friends.push_back({f.NickName.str(), f.UserName.str()});
    picks.groups.reserve(w.groups.size());
    for (const auto& g : w.groups) picks.groups.push_back({g.NickName.str(), g.UserName.str()});
  }
  auto tick_first = [](std::vector<PickRow>& rows, const std::string& name) {
    for (auto& r : rows) {
      if (r.name == name) {
        r.ticked = true;
        return true;
      }
    }
    return false;
  };
  for (const auto& name : split_items(targets, kItemEnd, SIZE_MAX, kTaskTargetsMax)) {
    if (!tick_first(picks.friends, name)) tick_first(picks.groups, name);
  }
  return picks;
}

std::string join_mass_targets(const MassTargetPicks& picks) {
  std::string out;
  for (const auto* rows : {&picks.friends, &picks.groups}) {
    for (const auto& r : *rows) {
      // Skips instead of stopping, since a shorter name further on may still fit.
      if (!r.ticked || out.size() + r.name.size() + kItemEnd.size() > kTaskTargetsMax) continue;
      out += r.name;
      out += kItemEnd;
    }
  }
  return out;
}

TimeOfDay mass_editor_start_time(const std::tm& now) {
  TimeOfDay t{now.tm_hour, now.tm_min + 5, now.tm_sec};
  // 23:57:10 makes minute 62, which becomes 2 with the hour wrapped to 0: 00:02:10.
  if (t.minute >= 60) {
    t.minute -= 60;
    t.hour = t.hour == 23 ? 0 : t.hour + 1;
  }
  return t;
}

bool commit_task_edit(const std::array<std::string, 3>& time_edits, std::string_view text,
                      std::string targets) {
  MassTaskTable& t = mass_state().table;
  // A slot equal to the count passes as the new one, but kMaxTasks still bounds the index.
  if (t.current_task < 0 || t.current_task > t.count || t.current_task >= kMaxTasks) return false;
  MassTask& task = t.tasks[t.current_task];
  task.hour = decimal_value(time_edits[0]);
  task.minute = decimal_value(time_edits[1]);
  task.second = decimal_value(time_edits[2]);
  task.text = cut_ansi(text, kTaskTextMax);
  task.targets = std::move(targets);
  return commit_task();
}

}  // namespace mirvo
