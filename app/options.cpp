#include "app/options.h"

#include <getopt.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "core/settings.h"

namespace mirvo::cli {

const char* const kTryHelp = "Try 'mirvo-robot --help'.";

namespace {

enum Id : int {
  kHeadless = 256,
  kSettings,
  kSite,
  kAccount,
  kPasswordFile,
  kReplyAll,
  kReplyTo,
  kListenRule,
  kArmTask,
  kRedpacket,
  kPause,
  kKeepSession,
  kFreshLogin,
  kVerbose,
  kMetrics,
  kVersion,
  kPassword,
  kHelp = 'h',
};

// One table serves getopt_long and --help, so neither can leave an option out.
struct Spec {
  const char* name;
  int id;
  const char* value;  // the value's name; null for a switch
  const char* help;
};
constexpr Spec kSpecs[] = {
    {"headless", kHeadless, nullptr, "run without windows, even with a display"},
    {"settings", kSettings, "FILE", "read the settings from FILE (default: settings.ini)"},
    {"site", kSite, "NAME", "the platform site (default: from config.txt)"},
    {"account", kAccount, "NAME", "the platform account (default: from config.txt)"},
    {"password-file", kPasswordFile, "FILE", "read the platform password from FILE's first line"},
    {"reply-all", kReplyAll, nullptr, "answer every friend and group automatically"},
    {"reply-to", kReplyTo, "NICKNAME", "answer this friend or group too (repeatable)"},
    {"listen-rule", kListenRule, "N", "enable the stored listen rule N (0-9)"},
    {"arm-task", kArmTask, "N", "arm the stored mass task N (0-9; repeatable)"},
    {"redpacket", kRedpacket, nullptr, "apply the stored red-packet notification rules"},
    {"pause", kPause, nullptr, "start with the automatic replies paused"},
    {"keep-session", kKeepSession, nullptr, "keep the WeChat session for the next start"},
    {"fresh-login", kFreshLogin, nullptr, "discard a stored session and show the QR code"},
    {"verbose", kVerbose, nullptr, "copy the diagnostic log to standard error"},
    {"metrics", kMetrics, "HOST:PORT", "serve /metrics, /healthz, /readyz there (empty: off)"},
    {"help", kHelp, nullptr, "print this help and exit"},
    {"version", kVersion, nullptr, "print the version and exit"},
};

bool parse_index(const std::string& s, int& out) {
  if (s.empty() || s.size() > 3) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  out = std::atoi(s.c_str());
  return true;
}

const Spec* spec_of(int id) {
  for (const Spec& s : kSpecs)
    if (s.id == id) return &s;
  return nullptr;
}

// The message for an option getopt_long did not take: `arg` as written.
std::string unknown_option(const std::string& arg, const std::vector<option>& longs) {
  if (arg.rfind("--", 0) != 0) return "invalid option '" + arg + "'";
  const std::string word = arg.substr(2, arg.find('=') - 2);
  std::string candidates;
  int matches = 0;
  for (const option& o : longs) {
    if (o.name && std::string_view(o.name).starts_with(word)) {
      candidates += std::string(" '--") + o.name + "'";
      ++matches;
    }
  }
  if (matches > 1) return "option '--" + word + "' is ambiguous; possibilities:" + candidates;
  return "unrecognized option '" + arg + "'";
}

}  // namespace

std::string usage_text() {
  std::string text =
      "Usage: mirvo-robot [OPTION]...\n"
      "  or:  mirvo-robot records [--settings FILE] [--account-folder DIR] [NAME]\n"
      "  or:  mirvo-robot status [--json] [--serve HOST:PORT [--token-file FILE]]\n"
      "Relays the messages of a WeChat account's friends and groups to the Mirvo\n"
      "customer-service robot and sends its answers back: in the desktop UI when a\n"
      "display is there, headless otherwise.\n"
      "\n"
      "Options:\n";
  for (const Spec& s : kSpecs) {
    std::string left = s.id == kHelp ? "  -h, --" : "      --";
    left += s.name;
    if (s.value) left += std::string("=") + s.value;
    left.resize(std::max<std::size_t>(left.size() + 2, 28), ' ');
    text += left + s.help + "\n";
  }
  text +=
      "\n"
      "The password comes from --password-file or the environment variable\n"
      "MIRVO_PASSWORD, never from the command line. Standard output gets one line\n"
      "per event, standard error the warnings and errors; the diagnostic log goes\n"
      "to log_0.txt.\n"
      "\n"
      "'records' lists the account's chat records, newest first, or prints the\n"
      "conversation with NAME (a nickname or a record's file name).\n"
      "\n"
      "'status' shows each mirvo-robot@ACCOUNT instance of this host: its state,\n"
      "since when, as whom it is logged in and, when it serves its metrics, what it\n"
      "relayed and answered since its start; --json prints the same as JSON, and\n"
      "--serve HOST:PORT serves it as a web page that updates itself, with the QR\n"
      "code of each instance waiting for a scan (beyond loopback only with\n"
      "--token-file FILE, whose token the browser must send).\n";
  return text;
}

std::string version_text() { return "mirvo-robot " MIRVO_VERSION "\n"; }

std::optional<Options> parse_options(const std::vector<std::string>& args, std::string& error) {
  std::vector<option> longs;
  for (const Spec& s : kSpecs)
    longs.push_back({s.name, s.value ? required_argument : no_argument, nullptr, s.id});
  // Named only to be refused with the reason.
  longs.push_back({"password", optional_argument, nullptr, kPassword});
  longs.push_back({nullptr, 0, nullptr, 0});

  std::vector<std::string> words{"mirvo-robot"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());

  Options o;
  // getopt_long keeps its place in globals: 0 starts it afresh.
  optind = 0;
  opterr = 0;
  int id = 0;
  while ((id = getopt_long(argc, argv.data(), ":h", longs.data(), nullptr)) != -1) {
    const std::string v = optarg ? optarg : "";
    const Spec* spec = spec_of(id);
    if (spec && spec->value && v.empty() && id != kMetrics) {
      error = std::string("option '--") + spec->name + "' needs a value";
      return std::nullopt;
    }
    switch (id) {
      case kHeadless:
        o.headless = true;
        break;
      case kSettings:
        o.settings_file = v;
        break;
      case kSite:
        o.site = v;
        break;
      case kAccount:
        o.account = v;
        break;
      case kPasswordFile:
        o.password_file = v;
        break;
      case kReplyAll:
        o.reply_all = true;
        break;
      case kReplyTo:
        o.reply_to.push_back(v);
        break;
      case kListenRule:
      case kArmTask: {
        int n = 0;
        if (!parse_index(v, n) || n > 9) {
          error = std::string("option '--") + spec->name + "': not a slot number 0-9: '" + v + "'";
          return std::nullopt;
        }
        if (id == kListenRule) {
          o.listen_rule = n;
        } else {
          o.arm_tasks.push_back(n);
        }
        break;
      }
      case kRedpacket:
        o.redpacket = true;
        break;
      case kPause:
        o.pause = true;
        break;
      case kKeepSession:
        o.keep_session = true;
        break;
      case kFreshLogin:
        o.fresh_login = true;
        break;
      case kVerbose:
        o.verbose = true;
        break;
      case kMetrics:
        if (!v.empty() && !parse_listen_address(v)) {
          error = "option '--metrics': not an address HOST:PORT to listen on: '" + v + "'";
          return std::nullopt;
        }
        o.metrics = v;
        break;
      case kHelp:
        o.help = true;
        break;
      case kVersion:
        o.version = true;
        break;
      case kPassword:
        error =
            "the password is never taken from the command line; use --password-file or "
            "MIRVO_PASSWORD";
        return std::nullopt;
      case ':':
        spec = spec_of(optopt);
        error = std::string("option '") +
                (spec ? std::string("--") + spec->name : argv[optind - 1]) + "' needs a value";
        return std::nullopt;
      default:
        // optopt is the switch given a value ("--pause=1"), the letter of an
        // unknown short option, or 0 for an unknown or ambiguous long one.
        if ((spec = spec_of(optopt))) {
          error = std::string("option '--") + spec->name + "' takes no value";
        } else if (optopt) {
          error = std::string("invalid option -- '") + static_cast<char>(optopt) + "'";
        } else {
          error = unknown_option(argv[optind - 1], longs);
        }
        return std::nullopt;
    }
  }
  if (optind < argc) {
    error = std::string("unexpected argument '") + argv[optind] + "'";
    return std::nullopt;
  }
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
