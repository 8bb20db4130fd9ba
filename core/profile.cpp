/*
 * Reads and edits ini files by loading all lines, finding the section and key, and writing the
 * complete text back. Each operation opens the file anew, so no cached copy can go stale. Reads
 * fall back to a default when the file cannot be read, while writes refuse to go on. The list
 * functions are built on the single-key read and the section write.
 */
#include "core/profile.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/app_state.h"
#include "core/config_files.h"
#include "core/text_util.h"

namespace mirvo {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  a = trim_blanks(a);
  b = trim_blanks(b);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Only ASCII pairs are folded; bytes from 0x80 up must match exactly.
    if (x < 0x80 && y < 0x80) {
      if (std::tolower(x) != std::tolower(y)) return false;
    } else if (x != y) {
      return false;
    }
  }
  return true;
}

// Has no lock of its own: read_lines, its one user, is called with config_lock held.
struct ProfileState {
  bool unreadable_told = false;  // once per run
};

// The file's lines; false when it exists but cannot be read. Such a file is
// never replaced: read as empty, the next write would drop all it holds.
bool read_lines(const std::string& file, std::vector<std::string>& lines) {
  lines.clear();
  std::FILE* f = std::fopen(file.c_str(), "rb");
  // A missing file counts as an empty one, so the first write can create it. Other open errors are
  // failures.
  bool ok = f || errno == ENOENT;
  std::string text;
  if (f) {
    char buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // fread returns 0 at the end of the file and on an error alike; ferror tells them apart, so a
    // half-read file is not taken as complete.
    ok = !std::ferror(f);
    std::fclose(f);
  }
  if (!ok) {
    write_log("profile: cannot read " + file + ": " + std::strerror(errno));
    bool& told = app().module<ProfileState>().unreadable_told;
    if (!told) {
      told = true;
      post_main_notice(u"配置文件" + ansi_to_wide(file) +
                       u"无法读取，设置不会保存，请检查文件权限");
    }
    return false;
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    // Accepts both LF and CR LF endings. A final line break adds no empty line: "a\r\nb\r\n" gives
    // just "a" and "b".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    pos = end + 1;
  }
  return true;
}

// Section header name, when the line is one.
bool section_of(const std::string& line, std::string_view& name) {
  std::string_view t = trim_blanks(line);
  if (t.size() < 2 || t.front() != '[') return false;
  std::size_t close = t.find(']');
  if (close == std::string_view::npos) return false;
  // Text after the bracket is ignored: for "[ab] x" the bracket is at 3, so two characters from
  // position 1 give "ab". The view points into the line and is valid only while that line is
  // unchanged.
  name = t.substr(1, close - 1);
  return true;
}

bool key_of(const std::string& line, std::string_view& key, std::string_view& value) {
  // The first "=" splits the line, so "a=b=c" is key "a" with value "b=c".
  std::size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  key = trim_blanks(std::string_view(line).substr(0, eq));
  value = trim_blanks(std::string_view(line).substr(eq + 1));
  return !key.empty();
}

// [begin, end) of the section's lines after its header; begin = npos when absent.
std::pair<std::size_t, std::size_t> find_section(const std::vector<std::string>& lines,
                                                 std::string_view section) {
  std::size_t begin = std::string::npos;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view name;
    if (!section_of(lines[i], name)) continue;
    // The next header of whatever name ends the section. With duplicate sections only the first is
    // therefore found.
    if (begin != std::string::npos) return {begin, i};
    if (same_name(name, section)) begin = i + 1;
  }
  return {begin, lines.size()};
}

bool write_lines(const std::string& file, const std::vector<std::string>& lines) {
  std::string text;
  // Every line is written with CR LF, including untouched ones that were read with a bare LF.
  for (const auto& l : lines) text += l + "\r\n";
  return replace_file(file, text);
}

std::string one_line(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Skips the CR of a CR LF pair so that the pair yields one space, not two.
    if (v[i] == '\r' && i + 1 < v.size() && v[i + 1] == '\n') ++i;
    out += (v[i] == '\r' || v[i] == '\n') ? ' ' : v[i];
  }
  return out;
}

// Removes the section's header and lines, when it is there.
void drop_section(std::vector<std::string>& lines, std::string_view section) {
  auto [begin, end] = find_section(lines, section);
  if (begin == std::string::npos) return;
  // begin is the line after the header, so begin - 1 takes the header out as well.
  lines.erase(lines.begin() + static_cast<long>(begin - 1), lines.begin() + static_cast<long>(end));
}

std::string entry_line(std::string_view key, std::string_view value) {
  return std::string(trim_blanks(key)) + "=" + one_line(trim_blanks(value));
}

}  // namespace

std::string profile_read(const std::string& file, std::string_view section, std::string_view key,
                         std::string_view fallback) {
  std::lock_guard g(app().config_lock);
  std::vector<std::string> lines;
  // The result can be ignored: after a failed read the lines are empty, the section is not found
  // and the fallback is returned.
  read_lines(file, lines);
  auto [begin, end] = find_section(lines, section);
  if (begin == std::string::npos) return std::string(fallback);
  for (std::size_t i = begin; i < end; ++i) {
    std::string_view k, v;
    // The first matching key wins. A key with an empty value returns an empty string, not the
    // fallback.
    if (key_of(lines[i], k, v) && same_name(k, key)) return std::string(v);
  }
  return std::string(fallback);
}

bool profile_write(const std::string& file, std::string_view section, std::string_view key,
                   std::string_view value) {
  std::lock_guard g(app().config_lock);
  std::vector<std::string> lines;
  if (!read_lines(file, lines)) return false;
  std::string entry = entry_line(key, value);
  auto [begin, end] = find_section(lines, section);
  if (begin == std::string::npos) {
    lines.push_back("[" + std::string(trim_blanks(section)) + "]");
    lines.push_back(entry);
    return write_lines(file, lines);
  }
  // Keeps blank lines before the next header in place: with the header at 0, keys at 1 and 2, a
  // blank at 3 and a header at 4, last ends at 3 and the new entry goes before the blank.
  std::size_t last = begin;  // insert after the section's last non-blank line
  for (std::size_t i = begin; i < end; ++i) {
    std::string_view k, v;
    if (key_of(lines[i], k, v) && same_name(k, key)) {
      lines[i] = entry;
      return write_lines(file, lines);
    }
    if (!trim_blanks(lines[i]).empty()) last = i + 1;
  }
  lines.insert(lines.begin() + static_cast<long>(last), entry);
  return write_lines(file, lines);
}

bool profile_write_section(const std::string& file, std::string_view section,
                           const std::vector<std::pair<std::string, std::string>>& entries) {
  std::lock_guard g(app().config_lock);
  std::vector<std::string> lines;
  if (!read_lines(file, lines)) return false;
  // Only the lines in memory change here; the file keeps its old section until write_lines
  // succeeds.
  drop_section(lines, section);
  lines.push_back("[" + std::string(trim_blanks(section)) + "]");
  for (const auto& [key, value] : entries) lines.push_back(entry_line(key, value));
  return write_lines(file, lines);
}

int profile_read_list(const std::string& file, std::string_view section, std::string_view prefix,
                      int max, const std::function<void(int, const std::string&)>& entry) {
  // Held across the loop so that no other profile call in this process changes the list between
  // entries. The nested reads lock it again, which works because the mutex is recursive. The
  // callback runs under the lock too.
  std::lock_guard g(app().config_lock);
  std::string total = profile_read(file, section, A(u"总数"), kMissing);
  // Limits a count from the file to the caller's range: 12 with max 10 reads entries 0 to 9.
  // std::clamp requires max to be at least 0.
  int count = total == kMissing ? 0 : std::clamp(decimal_value(total), 0, max);
  for (int i = 0; i < count; ++i) {
    entry(i, profile_read(file, section, std::string(prefix) + std::to_string(i), kMissing));
  }
  return count;
}

bool profile_write_list(const std::string& file, std::string_view section, std::string_view prefix,
                        int count, const std::function<std::string(int)>& entry) {
  // For count 2 and prefix "k" the section holds the total 2, then k0 and k1. All values are
  // collected before the section write takes the lock, and entries left from a longer list vanish
  // with the old section.
  std::vector<std::pair<std::string, std::string>> entries{{A(u"总数"), std::to_string(count)}};
  for (int i = 0; i < count; ++i)
    entries.emplace_back(std::string(prefix) + std::to_string(i), entry(i));
  return profile_write_section(file, section, entries);
}

}  // namespace mirvo
