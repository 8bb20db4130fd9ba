#pragma once
// config.txt (the last sign-in's site and account) and the process start/exit.
#include <string>
#include <string_view>

namespace mirvo {

struct SignInDefaults {
  std::string site;  // local code page, at most 99 bytes
  std::string name;
};

// Only values terminated by CR LF are taken; "name=" is searched after "site=".
SignInDefaults parse_config_txt(std::string_view content);
// Missing or unreadable file: both empty.
SignInDefaults read_config_txt(const std::string& path);
// Replaces the file's content through a temporary file, flushed to the disk,
// and a rename (the new file gets `mode`), then flushes the folder so the
// rename itself is on the disk: a reader, or the file after a power loss, has
// the old content or the new, never a part; a write that fails leaves the
// file as it was. False also when the folder could not be flushed: the new
// content is in place but not known to be on the disk.
bool replace_file(const std::string& path, std::string_view bytes, unsigned mode = 0644);

// Replaces the whole file with "site=<site>\r\nname=<name>\r\n".
bool write_config_txt(const std::string& path, std::string_view site, std::string_view name);

// Applies the settings to the process state (config_txt_path and friends).
void apply_settings_to_process();

// Shuts the libraries down and ends the process with code 0 without joining
// worker threads.
[[noreturn]] void shutdown_and_exit();

}  // namespace mirvo
