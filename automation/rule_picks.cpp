/*
 * Builds the rows that the rule windows show and applies ticks to the flags in the contact tables.
 * Every call looks its contact up again under the records lock, so rows held by a window are never
 * used as positions. A group's own flag follows its members': ticking one sets it, and unticking
 * clears it once none remains. The red-packet functions first read the listed member indexes, then
 * lock again and check them before use.
 */
#include "automation/rule_picks.h"

#include <algorithm>

#include "automation/red_packets.h"
#include "wechat/tables.h"

namespace mirvo {

namespace {

using wechat::wx;

int flag_of(const wechat::ContactCommon& c, PickFlag flag) {
  switch (flag) {
    case PickFlag::kListenWatch:
      return c.listen_watch;
    case PickFlag::kForwardTarget:
      return c.forward_target;
    // Contacts share no red-packet flag; group_picks reads the group's own field instead of
    // calling here for it.
    case PickFlag::kRedPacket:
      return 0;
  }
  return 0;
}

// The pointer leads into the live table, so the caller must hold the records lock for as long as
// it uses it.
wechat::GroupRecord* group_named(std::string_view group) {
  int g = wechat::find_group(group);
  return g < 0 ? nullptr : &wx().groups[g];
}

wechat::MemberRecord* member_named(wechat::GroupRecord& g, std::string_view member) {
  int m = wechat::find_member(g, member);
  return m < 0 ? nullptr : &g.members[m];
}

// The red-packet window's rows of `group`: its index and member indexes, or
// index -1 when the group is gone. Read before the caller takes the records
// lock again, so the caller checks them against the table it then sees.
struct ListedMembers {
  int index = -1;
  std::vector<int> rows;
};
ListedMembers listed_members(std::string_view group) {
  ListedMembers l;
  {
    // Scoped so that it is released before redpacket_member_rows, which takes the lock itself.
    wechat::RecordsReadLock lock;
    l.index = wechat::find_group(group);
  }
  if (l.index >= 0) l.rows = redpacket_member_rows(l.index);
  return l;
}
// The group the rows were read for, when it still stands at that index.
wechat::GroupRecord* listed_group(const ListedMembers& l, std::string_view group) {
  auto& groups = wx().groups;
  if (l.index < 0 || l.index >= static_cast<int>(groups.size())) return nullptr;
  // The index alone proves nothing after the lock was released: another group may have moved into
  // that place, so the UserName must match too.
  return groups[l.index].UserName == group ? &groups[l.index] : nullptr;
}

}  // namespace

std::vector<PickRow> friend_picks(PickFlag flag) {
  wechat::RecordsReadLock lock;
  std::vector<PickRow> rows;
  rows.reserve(wx().friends.size());
  for (const auto& f : wx().friends)
    rows.push_back({f.NickName.str(), f.UserName.str(), flag_of(f, flag) != 0});
  return rows;
}

std::vector<PickRow> group_picks(PickFlag flag) {
  wechat::RecordsReadLock lock;
  std::vector<PickRow> rows;
  rows.reserve(wx().groups.size());
  for (const auto& g : wx().groups) {
    const int on = flag == PickFlag::kRedPacket ? g.redpacket_enabled.load() : flag_of(g, flag);
    rows.push_back({g.NickName.str(), g.UserName.str(), on != 0});
  }
  return rows;
}

std::vector<PickRow> listen_member_picks(std::string_view group) {
  wechat::RecordsReadLock lock;
  std::vector<PickRow> rows;
  if (const auto* g = group_named(group)) {
    rows.reserve(g->members.size());
    for (const auto& m : g->members) {
      rows.push_back({std::string(m.NickName()), std::string(m.UserName()), m.listen_watch != 0});
    }
  }
  return rows;
}

std::vector<PickRow> redpacket_member_picks(std::string_view group) {
  const ListedMembers l = listed_members(group);
  wechat::RecordsReadLock lock;
  std::vector<PickRow> rows;
  const auto* g = listed_group(l, group);
  if (!g) return rows;
  for (int i : l.rows) {
    // The group may have lost members since the rows were read, so an index can now lie past the
    // end.
    if (i >= g->member_count()) continue;
    const auto& m = g->members[i];
    rows.push_back({std::string(m.NickName()), std::string(m.UserName()), m.redpacket_notify != 0});
  }
  return rows;
}

bool set_friend_flag(std::string_view user, PickFlag flag, bool on) {
  wechat::RecordsReadLock lock;
  int f = wechat::find_friend(user);
  if (f < 0) return false;
  auto& rec = wx().friends[f];
  if (flag == PickFlag::kListenWatch) {
    rec.listen_watch = on ? 1 : 0;
  } else if (flag == PickFlag::kForwardTarget) {
    rec.forward_target = on ? 1 : 0;
  } else {
    // Reached for kRedPacket, which friends do not carry; false here does not mean the friend is
    // gone.
    return false;
  }
  return true;
}

bool set_group_target(std::string_view group, bool on) {
  wechat::RecordsReadLock lock;
  auto* g = group_named(group);
  if (!g) return false;
  g->forward_target = on ? 1 : 0;
  return true;
}

bool watch_member(std::string_view group, std::string_view member, bool on) {
  wechat::RecordsReadLock lock;
  auto* g = group_named(group);
  if (!g) return false;
  if (auto* m = member_named(*g, member)) m->listen_watch = on ? 1 : 0;
  // The member's flag must be written before this scan, or the one just unticked would still count
  // as watched. Ticking needs no scan.
  const bool any =
      on || std::any_of(g->members.begin(), g->members.end(),
                        [](const wechat::MemberRecord& m) { return m.listen_watch != 0; });
  g->listen_watch = any ? 1 : 0;
  return any;
}

void unwatch_group(std::string_view group) {
  wechat::RecordsReadLock lock;
  auto* g = group_named(group);
  if (!g) return;
  g->listen_watch = 0;
  // Members are cleared along with the group; a leftover flag would make a later watch_member call
  // find the group still watched.
  for (auto& m : g->members) m.listen_watch = 0;
}

bool notify_member(std::string_view group, std::string_view member, bool on) {
  // Must come before the lock below, since it takes and releases the records lock on its own.
  const ListedMembers l = listed_members(group);
  wechat::RecordsReadLock lock;
  auto* g = listed_group(l, group);
  if (!g) return false;
  if (auto* m = member_named(*g, member)) m->redpacket_notify = on ? 1 : 0;
  // Only listed members count: one who is flagged but not a friend does not keep the group
  // enabled.
  const bool any = on || std::any_of(l.rows.begin(), l.rows.end(), [&](int i) {
                     return i < g->member_count() && g->members[i].redpacket_notify != 0;
                   });
  g->redpacket_enabled = any ? 1 : 0;
  return any;
}

void disable_redpacket_group(std::string_view group) {
  wechat::RecordsReadLock lock;
  auto* g = group_named(group);
  if (!g) return;
  g->redpacket_enabled = 0;
  // Covers the whole group, including members the window does not list.
  for (auto& m : g->members) m.redpacket_notify = 0;
}

}  // namespace mirvo
