#include "app/status.h"

#include <fcntl.h>
#include <json/json.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "app/headless.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "net/https_request.h"
#include "net/net_state.h"
#include "robot/metrics_server.h"

extern char** environ;

namespace mirvo::cli {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnitPrefix = "mirvo-robot@", kUnitSuffix = ".service";
// A running instance's page comes from memory: one that takes longer is stuck.
constexpr long kFiguresBoundMs = 2000;

struct Command {
  int status = -1;  // the exit status; -1: not run or killed
  std::string output;
};

// Runs a program found in PATH; its standard output and error together.
Command run(std::vector<std::string> args) {
  Command c;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return c;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 2);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    c.output = std::string(argv[0]) + ": " + std::strerror(spawned);
    return c;
  }
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    c.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) c.status = WEXITSTATUS(status);
  return c;
}

std::map<std::string, std::string> properties(std::string_view text) {
  std::map<std::string, std::string> p;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) p[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return p;
}

long long number(const std::string& text) { return std::atoll(text.c_str()); }

// "@1798902974" (systemctl's --timestamp=unix); 0 when unset.
long long unix_time(const std::string& text) {
  return text.size() > 1 && text[0] == '@' ? number(text.substr(1)) : 0;
}

std::string local_time(long long t) {
  const std::time_t when = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&when, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string exit_meaning(int code) {
  switch (code) {
    case kExitBadInput:
      return "bad settings or password source";
    case kExitSignInFailed:
      return "the platform refused the sign-in";
    case kExitSessionEnded:
      return "the WeChat session ended";
    case kExitLoginFailed:
      return "the QR code expired or the login failed";
    case kExitPlatformUnreachable:
      return "the platform could not be reached";
    default:
      return "an unexpected exit";
  }
}

// How the unit's process last ended, from its Result and main process figures.
std::string how_it_ended(const std::map<std::string, std::string>& p, int& exit_status) {
  const std::string result = p.count("Result") ? p.at("Result") : "";
  const int code = static_cast<int>(number(p.count("ExecMainCode") ? p.at("ExecMainCode") : ""));
  const int status =
      static_cast<int>(number(p.count("ExecMainStatus") ? p.at("ExecMainStatus") : ""));
  if (result == "watchdog") return "stopped by the watchdog (its timer stalled)";
  if (result == "start-limit-hit") return "restarted too often";
  if (result == "timeout") return "timed out";
  if (code == CLD_KILLED || code == CLD_DUMPED) {
    const char* name = sigabbrev_np(status);
    return std::string("killed by SIG") + (name ? name : std::to_string(status));
  }
  if (code == CLD_EXITED || result == "exit-code") {
    exit_status = status;
    return "exit " + std::to_string(status) + ": " + exit_meaning(status);
  }
  return result.empty() ? "ended" : result;
}

std::string after(const std::string& text, std::string_view mark) {
  const std::size_t at = text.find(mark);
  return at == std::string::npos ? std::string() : text.substr(at + mark.size());
}

// The metrics address of an instance: --metrics in MIRVO_ARGS of its env
// file (the last one counts), else [metrics] listen of its settings file.
std::string metrics_address(const StatusSources& sources, const std::string& account) {
  std::ifstream env(sources.config_dir + "/" + account + ".env");
  std::string address, settings = "settings.ini";
  bool given = false;
  for (std::string line; std::getline(env, line);) {
    if (!line.starts_with("MIRVO_ARGS=")) continue;
    std::string value = line.substr(std::strlen("MIRVO_ARGS="));
    value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
    std::istringstream words(value);
    for (std::string w, next; words >> w;) {
      for (const char* option : {"--metrics", "--settings"}) {
        std::string v;
        if (w == option && words >> next) {
          v = next;
        } else if (w.rfind(std::string(option) + "=", 0) == 0) {
          v = w.substr(std::strlen(option) + 1);
        } else {
          continue;
        }
        if (std::string_view(option) == "--metrics") {
          address = v, given = true;
        } else {
          settings = v;
        }
      }
    }
  }
  if (given) return address;
  if (settings.front() != '/') settings = sources.state_dir + "/" + account + "/" + settings;
  std::string error;
  std::optional<Settings> s = load_settings_file(settings, false, error);
  return s ? s->metrics_listen : std::string();
}

// The running instance's figures from its /metrics page.
void read_figures(InstanceStatus& s, std::string address) {
  // Whatever it listens on, it is asked on this host's loopback.
  for (const auto& [any, loopback] : {std::pair{"0.0.0.0:", "127.0.0.1:"}, {"[::]:", "[::1]:"}})
    if (address.rfind(any, 0) == 0) address = loopback + address.substr(std::strlen(any));
  std::string page;
  RequestOutcome outcome;
  if (http_get(0, u"", utf8_to_wide(address), u"/metrics", page, kGetBodyLimit, &outcome) != 1 ||
      outcome.status != 200)
    return;
  auto value = [&](std::string_view series) { return robot::metrics_sample(page, series); };
  std::optional<double> relayed = value("mirvo_messages_relayed_total"),
                        answered = value("mirvo_answers_sent_total"),
                        last = value("mirvo_last_message_received_timestamp_seconds");
  if (!relayed || !answered || !last) return;
  s.figures = true;
  s.relayed = static_cast<long long>(*relayed);
  s.answered = static_cast<long long>(*answered);
  s.last_message = static_cast<long long>(*last);
}

std::string text_line(const InstanceStatus& s) {
  std::string line = s.account + "\t" + s.state_text;
  line += "\t" + (s.logged_in_as.empty() ? "-" : "logged in as " + s.logged_in_as);
  line += "\t" + (s.since ? "since " + local_time(s.since) : "-");
  if (s.figures) {
    line += "\trelayed " + std::to_string(s.relayed) + ", answered " + std::to_string(s.answered);
    line += "\t" + (s.last_message ? "last message " + local_time(s.last_message)
                                   : std::string("no message yet"));
  } else {
    line += "\t-\t-";
  }
  return line;
}

Json::Value json_of(const InstanceStatus& s) {
  Json::Value v;
  v["account"] = s.account;
  v["unit"] = std::string(kUnitPrefix) + s.account + std::string(kUnitSuffix);
  v["state"] = s.state;
  v["state_text"] = s.state_text;
  v["qr_picture"] = s.qr_picture.empty() ? Json::Value() : Json::Value(s.qr_picture);
  v["logged_in_as"] = s.logged_in_as.empty() ? Json::Value() : Json::Value(s.logged_in_as);
  v["since"] = s.since ? Json::Value(Json::Int64(s.since)) : Json::Value();
  v["exit_status"] = s.exit_status >= 0 ? Json::Value(s.exit_status) : Json::Value();
  v["relayed"] = s.figures ? Json::Value(Json::Int64(s.relayed)) : Json::Value();
  v["answered"] = s.figures ? Json::Value(Json::Int64(s.answered)) : Json::Value();
  v["last_message"] =
      s.figures && s.last_message ? Json::Value(Json::Int64(s.last_message)) : Json::Value();
  return v;
}

}  // namespace

InstanceStatus instance_state(const std::string& account, const std::string& text) {
  const std::map<std::string, std::string> p = properties(text);
  auto get = [&](const char* key) { return p.count(key) ? p.at(key) : std::string(); };
  InstanceStatus s;
  s.account = account;
  s.since = unix_time(get("StateChangeTimestamp"));
  const std::string active = get("ActiveState"), sub = get("SubState"), status = get("StatusText");
  if (active.empty()) {
    s.state = "unknown";
    s.state_text = "unknown to systemd";
  } else if (active == "failed") {
    s.state = "failed";
    s.state_text = "failed: " + how_it_ended(p, s.exit_status);
  } else if (sub == "auto-restart") {
    s.state = "restarting";
    s.state_text = "restarting after " + how_it_ended(p, s.exit_status);
  } else if (active == "inactive") {
    s.state = "stopped";
    s.state_text = "stopped";
  } else if (active == "deactivating") {
    s.state = "stopping";
    s.state_text = "stopping";
  } else if (status.rfind("waiting for the QR scan: ", 0) == 0) {
    s.state = "waiting-for-qr-scan";
    s.qr_picture = after(status, ": ");
    s.state_text = "waiting for the QR scan: " + s.qr_picture;
  } else if (status.rfind("running", 0) == 0) {
    s.state = "running";
    s.state_text = "running";
  } else if (status.rfind("platform link down", 0) == 0) {
    s.state = "platform-link-down";
    s.state_text = "platform link down";
  } else {
    s.state = "starting";
    s.state_text = status.empty() ? "starting" : "starting: " + status;
  }
  if (active == "active" || active == "activating") s.logged_in_as = after(status, "logged in as ");
  return s;
}

int run_status(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               const StatusSources& sources) {
  bool json = false;
  for (const std::string& a : args) {
    if (a != "--json") {
      err << "mirvo-robot: status: unexpected argument '" << a << "'\n"
          << "Usage: mirvo-robot status [--json]\n";
      return kExitBadInput;
    }
    json = true;
  }
  Command listed = run({sources.systemctl, "list-units", "--all", "--plain", "--no-legend",
                        "--no-pager", "--full", "--type=service", "mirvo-robot@*.service"});
  if (listed.status != 0) {
    std::string why(trim_blanks(listed.output));
    err << "mirvo-robot: status: no instance can be shown: systemd is not running here "
           "or does not answer"
        << (why.empty() ? "" : " (" + why.substr(0, why.find('\n')) + ")") << "\n";
    return kExitBadInput;
  }
  std::set<std::string> accounts;
  std::istringstream lines(listed.output);
  for (std::string line; std::getline(lines, line);) {
    std::string unit = line.substr(0, line.find(' '));
    if (unit.starts_with(kUnitPrefix) && unit.ends_with(kUnitSuffix) &&
        unit.size() > kUnitPrefix.size() + kUnitSuffix.size())
      accounts.insert(
          unit.substr(kUnitPrefix.size(), unit.size() - kUnitPrefix.size() - kUnitSuffix.size()));
  }
  // An instance set up but never started is not loaded: its env file tells of it.
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(sources.config_dir, ec))
    if (e.path().extension() == ".env") accounts.insert(e.path().stem().string());

  std::vector<InstanceStatus> instances;
  if (!accounts.empty()) {
    std::vector<std::string> show = {sources.systemctl, "show", "--timestamp=unix",
                                     "--property=Id,ActiveState,SubState,Result,StatusText,"
                                     "ExecMainCode,ExecMainStatus,StateChangeTimestamp"};
    for (const std::string& a : accounts)
      show.push_back(std::string(kUnitPrefix) + a + std::string(kUnitSuffix));
    Command shown = run(show);
    std::map<std::string, std::string> blocks;
    std::istringstream text(shown.output);
    std::string block;
    auto add_block = [&] {
      const std::string id = properties(block)["Id"];
      if (!id.empty()) blocks[id] = block;
      block.clear();
    };
    for (std::string line; std::getline(text, line);) {
      if (line.empty()) {
        add_block();
      } else {
        block += line + "\n";
      }
    }
    add_block();
    net_state().request_deadline_ms = kFiguresBoundMs;
    for (const std::string& a : accounts) {
      InstanceStatus s =
          instance_state(a, blocks[std::string(kUnitPrefix) + a + std::string(kUnitSuffix)]);
      const bool runs = s.state != "stopped" && s.state != "failed" && s.state != "restarting" &&
                        s.state != "unknown";
      if (const std::string address = metrics_address(sources, a); runs && !address.empty())
        read_figures(s, address);
      instances.push_back(std::move(s));
    }
  }

  if (json) {
    Json::Value list(Json::arrayValue);
    for (const InstanceStatus& s : instances) list.append(json_of(s));
    Json::StreamWriterBuilder w;
    w["indentation"] = "  ";
    w["emitUTF8"] = true;
    out << Json::writeString(w, list) << "\n";
    return kExitOk;
  }
  if (instances.empty()) out << "no mirvo-robot@ instance on this host\n";
  for (const InstanceStatus& s : instances) out << text_line(s) << "\n";
  return kExitOk;
}

}  // namespace mirvo::cli
