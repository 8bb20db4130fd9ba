#pragma once
// The robot's command line. Scripts and the systemd unit rely on it: options
// are only ever added, in the GNU forms (--name VALUE, --name=VALUE, a unique
// prefix of a name, -- ending the options).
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
  // Print the version and end.
  bool version = false;
  // The diagnostic log's entries also on standard error.
  bool verbose = false;
  // Where the metrics and health are served, over [metrics] listen (empty: nowhere).
  std::optional<std::string> metrics;
};

// Parses the arguments after the program's name; on a bad command line
// returns nullopt and sets `error` to one line (without the program's name).
std::optional<Options> parse_options(const std::vector<std::string>& args, std::string& error);

// The password from --password-file or MIRVO_PASSWORD (never the command line).
// nullopt with `error` set when the file cannot be read or neither is given.
std::optional<std::string> read_password(const Options& o, std::string& error);

// --help's text: the synopsis, then every option on a line of its own.
std::string usage_text();
// --version's text: "mirvo-robot VERSION", the version of the build.
std::string version_text();
// The line after a bad command line's error.
extern const char* const kTryHelp;

}  // namespace mirvo::cli
