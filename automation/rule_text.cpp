/*
 * Splits rule text into items at an end marker, and an item into a group name and its members,
 * cutting pieces to a byte limit.
 */
#include "automation/rule_text.h"

#include "core/text_util.h"

namespace mirvo {

std::vector<std::string> split_items(std::string_view text, std::string_view end,
                                     std::size_t max_items, std::size_t max_bytes) {
  std::vector<std::string> items;
  while (items.size() < max_items) {
    std::size_t at = ansi_find(text, end);
    // Text after the last end marker is dropped: "A[;]B" yields only "A".
    if (at == std::string_view::npos) break;
    items.push_back(cut_ansi(text.substr(0, at), max_bytes));
    text.remove_prefix(at + end.size());
  }
  return items;
}

GroupItem split_group_item(std::string_view item, std::size_t member_max) {
  GroupItem g;
  std::size_t at = ansi_find(item, kMemberSep);
  g.group = std::string(item.substr(0, at));
  // "G[:]A[:]B" gives group G with members A and B; without a separator the whole item is the
  // group name.
  while (at != std::string_view::npos) {
    item.remove_prefix(at + kMemberSep.size());
    at = ansi_find(item, kMemberSep);
    g.members.push_back(cut_ansi(item.substr(0, at), member_max));
  }
  return g;
}

}  // namespace mirvo
