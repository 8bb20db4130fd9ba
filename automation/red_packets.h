#pragma once
// Red-packet notices: when a chosen group reports a red packet, every chosen
// member is named in the group and told privately. The choice is stored as a
// rule text "group[:]member[:]member[;]…" of NickNames.
#include <string>
#include <string_view>
#include <vector>

namespace mirvo {

inline constexpr std::size_t kRedPacketItemMax = 999;
inline constexpr std::size_t kRedPacketMemberMax = 499;
inline constexpr std::size_t kStripTagsMax = 999;

// Sets redpacket_enabled / redpacket_notify for the groups and members the
// text names (never clears). Items without "[:]" are ignored.
void apply_redpacket_rules(std::string_view rules);
// The rule text of the current flags.
std::string build_redpacket_rules();

// The members of group `group` that the settings window lists: those that are
// also friends (only friends can get the private notice), in member order, at
// most kRedPacketMemberRows of them.
inline constexpr std::size_t kRedPacketMemberRows = 500;
std::vector<int> redpacket_member_rows(int group);

// Section "红包通知", key "通知规则". load reads the stored text and applies it
// (what the settings window does when it opens); false when nothing is stored.
bool load_redpacket_rules();
bool save_redpacket_rules();

// For a system notice (local code page) from `sender`: when it mentions a red
// packet, notifies the chosen members of every enabled group of that name.
void notify_red_packet(std::string_view content, std::string_view sender);

// Markup removed ("<" up to ">"; a "<" without ">" ends the text), cut at 999
// bytes; "empty" when nothing is left.
std::string strip_tags(std::string_view text);

}  // namespace mirvo
