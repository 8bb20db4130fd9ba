/*
 * Turns a rule's text into flags on friends, groups and members, turns those flags into a plan of
 * UserNames, and sends watched contacts' messages on to the plan's targets. The flags are the
 * middle stage in both directions: enabling a rule writes them from text, and the editor's text is
 * built back from them. A finished plan is handed from the user-interface thread to the dispatcher
 * thread by swapping one shared pointer, so sending needs neither the contact tables nor their
 * lock. Rule texts reach the configuration file under the configuration lock.
 */
#include "automation/listen_rules.h"

#include <algorithm>
#include <mutex>

#include "automation/behaviour.h"
#include "automation/outbox.h"
#include "automation/rule_text.h"
#include "core/app_state.h"
#include "core/clock.h"
#include "core/events.h"
#include "core/profile.h"
#include "core/text_util.h"
#include "core/threads.h"
#include "wechat/media.h"
#include "wechat/tables.h"

namespace mirvo {

namespace {

// Converted to the local code page once, on first use, and shared by loading and saving.
const std::string& section() {
  static const std::string s = A(u"监听规则");
  return s;
}
const std::string& rule_prefix() {
  static const std::string s = A(u"规则");
  return s;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

struct RuleItems {
  std::vector<std::string> friends;
  std::vector<GroupItem> groups;
  std::vector<std::string> targets;
};

// Splits the text without looking at the contact tables. "Ann[;]Team[:]Bob[;][=>]Cid[;]" gives the
// friend Ann, the group Team with member Bob, and the target Cid.
RuleItems rule_items(std::string_view text) {
  std::size_t arrow = ansi_find(text, kRuleArrow);
  // Without an arrow the whole text counts as watched items and the target list stays empty.
  std::string_view watched = text.substr(0, arrow);
  std::string_view targets =
      arrow == std::string_view::npos ? std::string_view() : text.substr(arrow + kRuleArrow.size());
  RuleItems r;
  for (auto& item : split_items(watched, kItemEnd, kRuleItemsMax, kRuleItemMax)) {
    if (ansi_find(item, kMemberSep) == std::string::npos) {
      r.friends.push_back(std::move(item));
    } else {
      r.groups.push_back(split_group_item(item, kRuleItemMax));
    }
  }
  r.targets = split_items(targets, kItemEnd, kRuleItemsMax, kRuleItemMax);
  return r;
}

// Stops a paced loop once the process winds down.
bool pause(int ms) {
  // Checked on both sides of the wait: a stop already requested skips it, and one that arrives
  // during it still ends the caller's loop.
  if (stop_requested()) return false;
  pause_ms(ms);
  return !stop_requested();
}

void send_forward_text(const std::string& to, std::u16string_view kind, std::string_view text) {
  outbox()->send_text(ansi_to_wide(to), kind, ansi_to_wide(text));
  emit_event(Event::Forwarded, to + " " + ansi_to_utf8(text));
}

}  // namespace

std::shared_ptr<const ForwardingPlan> ListenState::plan() const {
  // The mutex covers only the copy of the pointer. The caller's copy keeps its plan alive after a
  // newer one is published, so a long forward can go on reading it without a lock.
  std::lock_guard g(plan_mu_);
  return plan_;
}

void ListenState::publish(std::shared_ptr<const ForwardingPlan> plan) {
  std::lock_guard g(plan_mu_);
  plan_ = std::move(plan);
}

ListenState& listen_state() { return app().module<ListenState>(); }

void load_rules() {
  std::lock_guard g(app().config_lock);
  ListenRuleTable& t = listen_state().table;
  t.count = profile_read_list(
      kConfigIni, section(), rule_prefix(), kMaxRules,
      [&](int i, const std::string& v) { t.rules[i] = cut_ansi(v, kRuleTextMax); });
}

bool save_rules() {
  std::lock_guard g(app().config_lock);
  const ListenRuleTable& t = listen_state().table;
  return profile_write_list(kConfigIni, section(), rule_prefix(), t.count,
                            [&](int i) { return t.rules[i]; });
}

void parse_rule_text(std::string_view text) {
  // Split before the lock is taken, so the tables are held only for the matching.
  RuleItems items = rule_items(text);
  wechat::RecordsReadLock lock;
  auto& w = wechat::wx();
  for (auto& f : w.friends) {
    // The search does not stop at a match: friends who share a NickName are all flagged.
    if (contains(items.friends, f.NickName)) f.listen_watch = 1;
  }
  for (auto& g : w.groups) {
    for (const auto& item : items.groups) {
      // A group listed in several items collects the members of them all, and a member is flagged
      // only inside the group that names it.
      if (!(g.NickName == item.group)) continue;
      g.listen_watch = 1;
      for (auto& m : g.members) {
        if (contains(item.members, m.NickName())) m.listen_watch = 1;
      }
    }
  }
  for (auto& f : w.friends) {
    if (contains(items.targets, f.NickName)) f.forward_target = 1;
  }
  for (auto& g : w.groups) {
    if (contains(items.targets, g.NickName)) g.forward_target = 1;
  }
}

std::string rule_text_from_flags() {
  // Names are copied under the lock and joined after it. Friends go in before groups in both
  // lists, which is the order the rule text uses.
  std::vector<std::string> watched, targets;
  {
    wechat::RecordsReadLock lock;
    auto& w = wechat::wx();
    for (const auto& f : w.friends) {
      if (f.listen_watch) watched.push_back(f.NickName.str() + std::string(kItemEnd));
    }
    for (const auto& g : w.groups) {
      if (!g.listen_watch) continue;
      std::string item = g.NickName.str();
      for (const auto& m : g.members) {
        if (m.listen_watch) item += std::string(kMemberSep) + std::string(m.NickName());
      }
      watched.push_back(item + std::string(kItemEnd));
    }
    for (const auto& f : w.friends) {
      if (f.forward_target) targets.push_back(f.NickName.str() + std::string(kItemEnd));
    }
    for (const auto& g : w.groups) {
      if (g.forward_target) targets.push_back(g.NickName.str() + std::string(kItemEnd));
    }
  }
  // Whole items only, and room kept for the arrow, so a long selection still
  // gives a rule that reads back as far as it goes.
  std::string text;
  for (const auto& item : watched) {
    // Four bytes stay reserved for the arrow. At 9,990 bytes "Al[;]" still fits (9,990 + 5 + 4 =
    // 9,999) and "Bob[;]" does not; a skipped item does not end the loop, so a shorter one later
    // may still go in.
    if (text.size() + item.size() + kRuleArrow.size() <= kRuleTextMax) text += item;
  }
  text += kRuleArrow;
  for (const auto& item : targets) {
    if (text.size() + item.size() <= kRuleTextMax) text += item;
  }
  return text;
}

void build_rule_text() {
  ListenRuleTable& t = listen_state().table;
  std::string text = rule_text_from_flags();
  // Only the slot's text changes here; commit_rule raises the count and writes the file. With a
  // slot out of range the text is dropped, but the plan is still compiled.
  if (t.current_rule >= 0 && t.current_rule < kMaxRules) t.rules[t.current_rule] = std::move(text);
  compile_plan();
}

void compile_plan() {
  // Filled privately and published once the tables are unlocked, so the dispatcher goes on using
  // the previous plan until this one is complete.
  auto plan = std::make_shared<ForwardingPlan>();
  {
    wechat::RecordsReadLock lock;
    auto& w = wechat::wx();
    for (const auto& f : w.friends) {
      if (f.listen_watch && plan->watched_friends.size() < kPlanListMax) {
        plan->watched_friends.push_back(f.UserName.str());
      }
      if (f.forward_target && plan->target_friends.size() < kPlanListMax) {
        plan->target_friends.push_back(f.UserName.str());
      }
    }
    for (const auto& g : w.groups) {
      if (g.listen_watch && plan->watched_groups.size() < kPlanListMax) {
        WatchedGroup wg;
        wg.user_name = g.UserName.str();
        for (const auto& m : g.members) {
          // A group with no watched member still enters the plan, but forwarding needs a member
          // match and so sends nothing for it. Members are not bounded by kPlanListMax.
          if (!m.listen_watch) continue;
          wg.member_nick_names.emplace_back(m.NickName());
          wg.member_user_names.emplace_back(m.UserName());
        }
        plan->watched_groups.push_back(std::move(wg));
      }
      if (g.forward_target && plan->target_groups.size() < kPlanListMax) {
        plan->target_groups.push_back(g.UserName.str());
      }
    }
  }
  listen_state().publish(std::move(plan));
}

void clear_listen_flags() {
  wechat::RecordsReadLock lock;
  auto& w = wechat::wx();
  for (auto& f : w.friends) {
    f.listen_watch = 0;
    f.forward_target = 0;
  }
  for (auto& g : w.groups) {
    g.listen_watch = 0;
    g.forward_target = 0;
    for (auto& m : g.members) m.listen_watch = 0;
  }
}

bool enable_rule(int slot) {
  ListenState& s = listen_state();
  if (slot < 0 || slot >= s.table.count) {
    post_main_notice(u"未选中任何规则");
    return false;
  }
  // parse_rule_text only adds flags, so without this the previous rule's contacts would stay in
  // the new plan.
  clear_listen_flags();
  parse_rule_text(s.table.rules[slot]);
  compile_plan();
  // Set after the plan is published, so switching listening on cannot make the dispatcher follow
  // an earlier rule's plan.
  s.listening_enabled = 1;
  post_main_notice(u"已启用监听规则-" + ansi_to_wide(s.table.rules[slot]));
  return true;
}

void stop_listening() {
  // The published plan stays in place; it is the switch below that keeps the dispatcher from using
  // it.
  clear_listen_flags();
  listen_state().listening_enabled = 0;
  post_main_notice(u"已停止监听");
}

bool commit_rule() {
  ListenRuleTable& t = listen_state().table;
  // With 3 rules, slot 3 is accepted as a new one and slot 4 is refused. With all 10 in use, slot
  // 10 equals the count but has no place in the array.
  if (t.current_rule < 0 || t.current_rule > t.count || t.current_rule >= kMaxRules) return false;
  if (t.current_rule == t.count) ++t.count;
  return save_rules();
}

bool delete_rule(int slot) {
  ListenRuleTable& t = listen_state().table;
  if (slot < 0 || slot >= t.count) return false;
  // Deleting slot 1 of 4 moves 2 to 1 and 3 to 2, then clears slot 3, whose string was moved from.
  for (int i = slot; i + 1 < t.count; ++i) t.rules[i] = std::move(t.rules[i + 1]);
  t.rules[--t.count].clear();
  return save_rules();
}

bool forward_message(std::string_view sender, std::string_view member, std::string_view content) {
  auto plan = listen_state().plan();
  bool forwarded = false;
  // False means only that a stop was requested, not that there was nobody to send to. With no
  // targets forwarded stays false, and the dispatcher gives the text to the robot.
  auto to_all = [&] {
    for (const auto& to : plan->target_friends) {
      send_forward_text(to, u"friend", content);
      forwarded = true;
      if (!pause(1000)) return false;
    }
    for (const auto& to : plan->target_groups) {
      send_forward_text(to, u"group", content);
      forwarded = true;
      if (!pause(500)) return false;
    }
    return true;
  };
  for (const auto& f : plan->watched_friends) {
    if (f == sender && !to_all()) return forwarded;
  }
  // A group message needs two matches, the group as sender and the author among its watched
  // members.
  for (const auto& g : plan->watched_groups) {
    if (g.user_name != sender) continue;
    for (const auto& m : g.member_user_names) {
      if (m == member && !to_all()) return forwarded;
    }
  }
  return forwarded;
}

bool forward_message(std::string_view sender, std::string_view member, MediaKind kind,
                     const std::string& file) {
  auto plan = listen_state().plan();
  auto box = outbox();
  bool forwarded = false;
  // A voice goes out as a file attachment, an image as an image message.
  std::string attachment = kind == MediaKind::kVoice ? file : std::string();
  auto send = [&](const std::string& id, const std::string& to) {
    box->send_media_message(id, attachment, to);
    forwarded = true;
  };

  auto f = std::find(plan->watched_friends.begin(), plan->watched_friends.end(), sender);
  if (f != plan->watched_friends.end()) {
    // One upload serves every target through its id. An empty id sends nothing, so the result can
    // stay false and the dispatcher falls back to the robot.
    std::string id = wechat::media_id_of(box->upload_media(file, *f));
    if (!id.empty()) {
      for (const auto& to : plan->target_friends) {
        send(id, to);
        if (!pause(1000)) return forwarded;
      }
      for (const auto& to : plan->target_groups) send(id, to);
    }
  }
  for (const auto& g : plan->watched_groups) {
    if (g.user_name != sender) continue;
    for (const auto& m : g.member_user_names) {
      if (m != member) continue;
      std::string id = wechat::media_id_of(box->upload_media(file, m));
      if (id.empty()) break;
      // Friends before groups, as in the text version, but with the same pause after either kind.
      for (const auto* list : {&plan->target_friends, &plan->target_groups}) {
        for (const auto& to : *list) {
          send(id, to);
          if (!pause(2000)) return forwarded;
        }
      }
    }
  }
  return forwarded;
}

}  // namespace mirvo
