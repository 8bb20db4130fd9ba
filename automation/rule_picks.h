#pragma once
// What the listen-rule editor and the red-packet window list and tick: rows of
// contacts with the flag the window edits. A tick finds its contact again by
// UserName, so a table that the sync loop changed while the window was open
// never gets the wrong record marked; a contact that is gone is skipped.
#include <string>
#include <string_view>
#include <vector>

namespace mirvo {

struct PickRow {
  std::string name;  // NickName, local code page
  std::string user;  // UserName
  bool ticked = false;
};

enum class PickFlag {
  kListenWatch,    // friends, groups: listen_watch
  kForwardTarget,  // friends, groups: forward_target
  kRedPacket,      // groups: redpacket_enabled
};

// Every friend / group in table order, ticked by `flag`. Friends have no
// red-packet flag: kRedPacket lists them all unticked.
std::vector<PickRow> friend_picks(PickFlag flag);
std::vector<PickRow> group_picks(PickFlag flag);
// The listen editor's member list: every member of the group, ticked by
// listen_watch. Empty when the group is gone.
std::vector<PickRow> listen_member_picks(std::string_view group);
// The red-packet member list: the members that are also friends
// (redpacket_member_rows), ticked by redpacket_notify.
std::vector<PickRow> redpacket_member_picks(std::string_view group);

// Sets or clears a friend's listen_watch / forward_target, or a group's
// forward_target. False when the contact is gone.
bool set_friend_flag(std::string_view user, PickFlag flag, bool on);
bool set_group_target(std::string_view group, bool on);

// Watching members: ticking one watches its group too; unticking the last
// watched member unwatches the group. Returns the group's listen_watch after.
bool watch_member(std::string_view group, std::string_view member, bool on);
// Unwatches the group and every member of it.
void unwatch_group(std::string_view group);

// Red-packet members: ticking one enables the group; when no listed member is
// ticked any more the group is disabled. Returns redpacket_enabled after.
bool notify_member(std::string_view group, std::string_view member, bool on);
// Disables the group and clears redpacket_notify of every member of it.
void disable_redpacket_group(std::string_view group);

}  // namespace mirvo
