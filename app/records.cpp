#include "app/records.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "app/headless.h"
#include "automation/chat_records.h"
#include "automation/record_render.h"
#include "core/display_text.h"
#include "core/settings.h"
#include "core/text_util.h"

namespace mirvo::cli {

namespace {

namespace fs = std::filesystem;

// Date lines centred in an 80-column terminal: (80 - 12) / 2.
constexpr int kTerminalPad = 34;

// UTF-8 for the terminal, emoji shown and control characters from a record
// (which could move the cursor or recolour the screen) made harmless.
std::string terminal_text(std::u16string_view text) { return display_text(wide_to_utf8(text)); }
std::string terminal_text(std::string_view ansi) { return display_text(ansi_to_utf8(ansi)); }
// File names are the file system's (UTF-8), not the records' code page.
std::string file_name_text(const std::string& name) { return display_text(name); }

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The account folder: the one given, or the only <wxuin> folder under the
// program directory.
std::optional<std::string> account_folder(const std::string& given, const Settings& settings,
                                          std::string& error) {
  std::error_code ec;
  // A folder given by hand skips the digits test, and a bad one is an error rather than a reason
  // to search.
  if (!given.empty()) {
    if (fs::is_directory(given, ec)) return given;
    error = given + ": no such folder";
    return std::nullopt;
  }
  const std::string base = program_dir(settings);
  std::vector<std::string> accounts;
  fs::directory_iterator it(base, ec), end;
  // The iterator's error_code forms report through ec: a base that cannot be opened skips the loop
  // and ends in the "no account folder" message.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    const std::string name = it->path().filename().string();
    if (all_digits(name) && it->is_directory(e)) accounts.push_back(name);
  }
  if (accounts.size() == 1) return base + accounts[0];
  // Directory order is unspecified; sorting keeps the list in the message stable.
  std::sort(accounts.begin(), accounts.end());
  if (accounts.empty()) {
    error = "no account folder under " + base + "; name one with --account-folder DIR";
  } else {
    error = "several account folders under " + base + ":";
    for (const std::string& a : accounts) error += " " + a;
    error += "; choose one with --account-folder DIR";
  }
  return std::nullopt;
}

struct Row {
  RecordFile file;
  std::array<std::string, 3> header;  // name line, date, time
};

void print_conversation(const std::string& folder, const Row& row, std::ostream& out, bool colour) {
  out << terminal_text(row.header[0]) << " (" << file_name_text(row.file.name) << ")\n\n";
  std::string bytes;
  if (!read_record_file(folder, row.file.name, bytes)) return;
  for (const RecordRun& run : render_record(bytes, kTerminalPad)) {
    const char* on = !colour                         ? nullptr
                     : run.kind == RunKind::kContact ? "\x1b[32m"
                     : run.kind == RunKind::kOwn     ? "\x1b[34m"
                                                     : nullptr;
    std::string text = terminal_text(run.text);
    if (on) {
      // Colour the line itself, not the break after it.
      const std::size_t line_end = text.find_last_not_of('\n') + 1;
      text = on + text.substr(0, line_end) + "\x1b[0m" + text.substr(line_end);
    }
    out << text;
  }
}

}  // namespace

int run_records(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                bool colour) {
  std::string settings_file, given_folder, name;
  bool have_name = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--settings" || a == "--account-folder") {
      if (i + 1 >= args.size()) {
        err << "mirvo-robot records: " << a << " needs a value\n";
        return kExitBadInput;
      }
      (a == "--settings" ? settings_file : given_folder) = args[++i];
    } else if (a.starts_with("--") || have_name) {
      err << "mirvo-robot records: unexpected argument: " << a << "\n"
          << "usage: mirvo-robot records [--settings FILE] [--account-folder DIR] [NAME]\n";
      return kExitBadInput;
    } else {
      name = a;
      have_name = true;
    }
  }

  std::string error;
  const bool named = !settings_file.empty();
  std::optional<Settings> settings =
      load_settings_file(named ? settings_file : "settings.ini", named, error);
  std::optional<std::string> folder;
  if (settings) folder = account_folder(given_folder, *settings, error);
  if (!folder) {
    err << "mirvo-robot records: " << error << "\n";
    return kExitBadInput;
  }

  std::vector<Row> rows;
  for (RecordFile& f : list_record_files(*folder)) {
    auto header = split_header(f.head);
    rows.push_back({std::move(f), std::move(header)});
  }

  if (!have_name) {
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      const std::string ta = a.header[1] + a.header[2], tb = b.header[1] + b.header[2];
      return ta != tb ? ta > tb : a.file.name < b.file.name;
    });
    for (const Row& r : rows) {
      out << terminal_text(r.header[0]) << '\t' << terminal_text(r.header[1]) << '\t'
          << terminal_text(r.header[2]) << '\t' << file_name_text(r.file.name) << '\n';
    }
    return kExitOk;
  }

  // A friend and a group of the same name have one file each: print both.
  const std::string ansi_name = utf8_to_ansi(name);
  std::sort(rows.begin(), rows.end(),
            [](const Row& a, const Row& b) { return a.file.name < b.file.name; });
  bool found = false;
  for (const Row& r : rows) {
    const std::string& file = r.file.name;
    const bool matches = r.header[0] == ansi_name || file == name ||
                         (file.ends_with(".txt") && file.substr(0, file.size() - 4) == name);
    if (!matches) continue;
    if (found) out << '\n';
    found = true;
    print_conversation(*folder, r, out, colour);
  }
  if (!found) {
    err << "mirvo-robot records: no chat record for " << name << " in " << *folder << "\n";
    return kExitBadInput;
  }
  return kExitOk;
}

}  // namespace mirvo::cli
