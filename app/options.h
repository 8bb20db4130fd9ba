#pragma once
// The robot's command line. It is fixed because scripts rely on it.
#include <optional>
#include <string>
#include <vector>

namespace mirvo::cli {

struct Options {
  bool headless = false;
  std::string settings_file;  // empty: settings.ini in the working directory
  std::optional<std::string> site;
  std::optional<std::string> account;
  std::string password_file;
  bool reply_all = false;
  std::vector<std::string> reply_to;
  std::optional<int> listen_rule;
  std::vector<int> arm_tasks;
  bool redpacket = false;
  bool pause = false;
  // Keep the WeChat session for the next start ([session] keep = true).
  bool keep_session = false;
  // A QR login whatever is stored; the stored session is discarded.
  bool fresh_login = false;
  // Print the usage and end.
  bool help = false;
  // The diagnostic log's entries also on standard error.
  bool verbose = false;
};

// Parses argv; on a bad command line returns nullopt and sets `error`.
std::optional<Options> parse_options(const std::vector<std::string>& args, std::string& error);

// The password from --password-file or MIRVO_PASSWORD (never the command line).
// nullopt with `error` set when the file cannot be read or neither is given.
std::optional<std::string> read_password(const Options& o, std::string& error);

extern const char* const kUsage;

}  // namespace mirvo::cli
