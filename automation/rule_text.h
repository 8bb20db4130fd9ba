#pragma once
// Pieces shared by the stored rule and task texts: lists of names each ended by
// a separator, and group items "group[:]member[:]member".
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mirvo {

inline constexpr std::string_view kItemEnd = "[;]";
inline constexpr std::string_view kMemberSep = "[:]";

// Every stretch of `text` that is followed by `end`, in order; a trailing
// stretch without `end` is ignored. At most max_items items are taken, each
// cut to max_bytes on a character boundary.
std::vector<std::string> split_items(std::string_view text, std::string_view end,
                                     std::size_t max_items, std::size_t max_bytes);

// A group item: the name before the first "[:]" and the stretches between the
// following separators (the last one runs to the end), each member name cut to
// member_max bytes.
struct GroupItem {
  std::string group;
  std::vector<std::string> members;
};
GroupItem split_group_item(std::string_view item, std::size_t member_max);

}  // namespace mirvo
