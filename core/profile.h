#pragma once
// Profile (ini) file access for config.ini: sections of "key=value" lines in the
// local code page. Names compare case-insensitively for ASCII, blanks around
// names and values are trimmed, unknown sections and keys are kept untouched,
// and a write replaces the file through a temporary file and a rename. Every
// call holds config_lock.
//
// Line breaks cannot live inside a value: a written value's CR LF, CR or LF each
// becomes one space so the file's structure stays intact.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvo {

inline constexpr const char* kConfigIni = "./config.ini";
// The default every feature reader passes to detect a missing key.
inline constexpr const char* kMissing = "DefaultName";

std::string profile_read(const std::string& file, std::string_view section, std::string_view key,
                         std::string_view fallback);
bool profile_write(const std::string& file, std::string_view section, std::string_view key,
                   std::string_view value);
// Replaces the whole section (moved to the end of the file) by `entries`, in
// one write: when it fails the file keeps the section it had.
bool profile_write_section(const std::string& file, std::string_view section,
                           const std::vector<std::pair<std::string, std::string>>& entries);

// A section of numbered entries: "总数" holds the count, `prefix` followed by
// 0, 1, ... the entries. The read takes the count (absent: 0, clamped to
// [0, max]), hands each entry's value (kMissing when absent) to `entry` and
// returns the count; the write replaces the section with `count` entries.
int profile_read_list(const std::string& file, std::string_view section, std::string_view prefix,
                      int max, const std::function<void(int, const std::string&)>& entry);
bool profile_write_list(const std::string& file, std::string_view section, std::string_view prefix,
                        int count, const std::function<std::string(int)>& entry);

}  // namespace mirvo
