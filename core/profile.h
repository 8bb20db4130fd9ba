#pragma once
// Profile (ini) file access for config.ini: sections of "key=value" lines in the
// local code page. Names compare case-insensitively for ASCII, blanks around
// names and values are trimmed, unknown sections and keys are kept untouched,
// and a write replaces the file through a temporary file and a rename. Every
// call holds config_lock.
//
// Line breaks cannot live inside a value: a written value's CR LF, CR or LF each
// becomes one space so the file's structure stays intact.
#include <string>
#include <string_view>

namespace mirvo {

inline constexpr const char* kConfigIni = "./config.ini";
// The default every feature reader passes to detect a missing key.
inline constexpr const char* kMissing = "DefaultName";

std::string profile_read(const std::string& file, std::string_view section, std::string_view key,
                         std::string_view fallback);
bool profile_write(const std::string& file, std::string_view section, std::string_view key,
                   std::string_view value);
bool profile_delete_section(const std::string& file, std::string_view section);

}  // namespace mirvo
