#pragma once
// What the mass-task editor shows and writes back: its friend and group lists
// ticked from a task's targets, the targets field rebuilt from the ticks, the
// time it proposes for a new task, and its confirmation.
#include <array>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "automation/behaviour.h"
#include "automation/rule_picks.h"

namespace mirvo {

struct MassTargetPicks {
  std::vector<PickRow> friends;  // table order
  std::vector<PickRow> groups;   // table order
};

// Every friend and every group by NickName. Each name of `targets` ticks the
// first friend with that NickName, otherwise the first group with it.
MassTargetPicks mass_target_picks(std::string_view targets);

// The targets field of the ticked rows: friends first, then groups, each
// NickName followed by "[;]". A name that would carry the field past
// kTaskTargetsMax is left out whole.
std::string join_mass_targets(const MassTargetPicks& picks);

// Five minutes after `now` on the 24-hour circle, seconds unchanged.
TimeOfDay mass_editor_start_time(const std::tm& now);

// The editor's "确定" for slot current_task: hour, minute and second are the
// decimal values of the three edits, the text (local code page) is cut to
// kTaskTextMax; a new slot (current_task equal to the count) grows the table.
// Saves the section; false when the slot is out of range or the save failed.
bool commit_task_edit(const std::array<std::string, 3>& time_edits, std::string_view text,
                      std::string targets);

}  // namespace mirvo
