/*
 * Turns the command line into an Options value and fetches the password from a file or the
 * environment. parse_options() walks the arguments once and stops at the first bad one.
 * read_password() works on the parsed result, so it has to come second. Both report failure as
 * nullopt with the reason in error.
 */
#include "app/options.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace mirvo::cli {

const char* const kUsage =
    "usage: mirvo-robot [--headless] [--settings FILE] [--site NAME] [--account NAME]\n"
    "                   [--password-file FILE] [--reply-all] [--reply-to NICKNAME]...\n"
    "                   [--listen-rule N] [--arm-task N]... [--redpacket] [--pause]\n"
    "                   [--keep-session] [--fresh-login] [--verbose] [--help]\n"
    "       mirvo-robot records [--settings FILE] [--account-folder DIR] [NAME]\n"
    "The password comes from --password-file or the environment variable MIRVO_PASSWORD.\n"
    "Standard output gets one line per event; --verbose adds the diagnostic log to\n"
    "standard error (it always goes to log_0.txt).\n"
    "`records` lists the account's chat records, or prints the conversation with NAME.\n";

namespace {
// The three-digit limit keeps atoi well inside the range of int. Signs and spaces are refused,
// leading zeros accepted: "007" gives 7, "-1" and "1000" fail.
bool parse_index(const std::string& s, int& out) {
  if (s.empty() || s.size() > 3) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  out = std::atoi(s.c_str());
  return true;
}
}  // namespace

std::optional<Options> parse_options(const std::vector<std::string>& args, std::string& error) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Moves i past the value it takes, so the loop does not read that value as an option. Whatever
    // follows is taken as it stands, even text that begins with dashes.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        error = a + " needs a value";
        return false;
      }
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--headless") {
      o.headless = true;
    } else if (a == "--reply-all") {
      o.reply_all = true;
    } else if (a == "--redpacket") {
      o.redpacket = true;
    } else if (a == "--pause") {
      o.pause = true;
    } else if (a == "--keep-session") {
      o.keep_session = true;
    } else if (a == "--fresh-login") {
      o.fresh_login = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--settings") {
      if (!value(o.settings_file)) return std::nullopt;
    } else if (a == "--site") {
      if (!value(v)) return std::nullopt;
      // A repeated option replaces the earlier value, whereas --reply-to and --arm-task collect
      // theirs in order.
      o.site = v;
    } else if (a == "--account") {
      if (!value(v)) return std::nullopt;
      o.account = v;
    } else if (a == "--password-file") {
      if (!value(o.password_file)) return std::nullopt;
    } else if (a == "--reply-to") {
      if (!value(v)) return std::nullopt;
      o.reply_to.push_back(v);
    } else if (a == "--listen-rule" || a == "--arm-task") {
      int n = 0;
      if (!value(v)) return std::nullopt;
      // parse_index() lets up to 999 through; the second test narrows it to one slot digit, so
      // "12" parses and is still refused.
      if (!parse_index(v, n) || n > 9) {
        error = a + ": not a slot number 0-9: " + v;
        return std::nullopt;
      }
      if (a == "--listen-rule") {
        o.listen_rule = n;
      } else {
        o.arm_tasks.push_back(n);
      }
    } else if (a == "--password") {
      // Recognised only to explain the refusal; the message does not repeat what was typed after
      // it.
      error =
          "the password is never taken from the command line; use --password-file or "
          "MIRVO_PASSWORD";
      return std::nullopt;
    } else {
      error = "unknown option: " + a;
      return std::nullopt;
    }
  }
  // Reached only when every argument was accepted: --help does not cut the parsing short, so a bad
  // option next to it still gives an error.
  return o;
}

std::optional<std::string> read_password(const Options& o, std::string& error) {
  // The file wins over the environment variable, and a file that cannot be opened is an error
  // rather than a reason to try the variable.
  if (!o.password_file.empty()) {
    std::ifstream in(o.password_file, std::ios::binary);
    if (!in) {
      error = o.password_file + ": cannot be read";
      return std::nullopt;
    }
    std::string line;
    std::getline(in, line);
    // Reading in binary keeps the carriage return of a CRLF line, which would otherwise become
    // part of the password. Only the first line counts, and other spaces in it are kept.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  if (const char* env = std::getenv("MIRVO_PASSWORD")) return std::string(env);
  error = "no password: use --password-file FILE or the environment variable MIRVO_PASSWORD";
  return std::nullopt;
}

}  // namespace mirvo::cli
