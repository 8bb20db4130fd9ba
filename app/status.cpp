#include "app/status.h"

#include <fcntl.h>
#include <json/json.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
#include "robot/http_server.h"
#include "robot/metrics_server.h"
#include "robot/web_page.h"

extern char** environ;

namespace mirvo::cli {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnitPrefix = "mirvo-robot@", kUnitSuffix = ".service";
// A running instance's page comes from memory: one that takes longer is stuck.
constexpr long kFiguresBoundMs = 2000;
// How long the fleet page keeps what it found.
constexpr std::int64_t kFleetLookMs = 1000;
// The login service's pictures are smaller.
constexpr std::size_t kQrPictureMax = 64000;
constexpr const char* kStatusUsage =
    "Usage: mirvo-robot status [--json] [--serve HOST:PORT [--token-file FILE]]\n";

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
  line += "\t" + (s.since ? "since " + robot::local_time(s.since) : "-");
  if (s.figures) {
    line += "\trelayed " + std::to_string(s.relayed) + ", answered " + std::to_string(s.answered);
    line += "\t" + (s.last_message ? "last message " + robot::local_time(s.last_message)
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

std::optional<std::vector<InstanceStatus>> collect_instances(const StatusSources& sources,
                                                             std::string& error) {
  Command listed = run({sources.systemctl, "list-units", "--all", "--plain", "--no-legend",
                        "--no-pager", "--full", "--type=service", "mirvo-robot@*.service"});
  if (listed.status != 0) {
    std::string why(trim_blanks(listed.output));
    error = "no instance can be shown: systemd is not running here or does not answer" +
            (why.empty() ? "" : " (" + why.substr(0, why.find('\n')) + ")");
    return std::nullopt;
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
  if (accounts.empty()) return instances;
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
  return instances;
}

std::string status_json(const std::vector<InstanceStatus>& instances) {
  Json::Value list(Json::arrayValue);
  for (const InstanceStatus& s : instances) list.append(json_of(s));
  Json::StreamWriterBuilder w;
  w["indentation"] = "  ";
  w["emitUTF8"] = true;
  return Json::writeString(w, list) + "\n";
}

struct FleetServer::Impl {
  StatusSources sources;
  robot::HttpServer server;
  // What the last look found, for a second: every viewer's poll would
  // otherwise ask systemd and every instance again.
  std::int64_t looked_ms = -1;
  std::optional<std::vector<InstanceStatus>> instances;
  std::string error;

  // Only the server's one thread calls it.
  const std::optional<std::vector<InstanceStatus>>& look() {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    if (looked_ms < 0 || now - looked_ms >= kFleetLookMs) {
      instances = collect_instances(sources, error);
      looked_ms = now;
    }
    return instances;
  }

  robot::HttpAnswer answer(std::string_view path) {
    if (std::optional<robot::HttpAnswer> asset = robot::page_asset(path)) return *asset;
    if (path == "/")
      return {200,
              robot::page_html(
                  "fleet", "Mirvo客服助手 · 本机的机器人",
                  "<main><h1>本机的 Mirvo客服助手</h1><div id=\"robots\" aria-live=\"polite\">"
                  "<p class=\"card\">载入中…</p></div></main>"),
              "text/html; charset=utf-8"};
    const std::optional<std::vector<InstanceStatus>>& found = look();
    if (path == "/state") {
      if (!found) return {503, error + "\n"};
      return {200, status_json(*found), "application/json"};
    }
    constexpr std::string_view kQr = "/qr/", kPng = ".png";
    if (path.starts_with(kQr) && path.ends_with(kPng) && found) {
      const std::string_view account =
          path.substr(kQr.size(), path.size() - kQr.size() - kPng.size());
      for (const InstanceStatus& s : *found) {
        if (s.account != account || s.qr_picture.empty()) continue;
        // The picture the instance saved, and nothing else that path may name.
        std::ifstream in(s.qr_picture, std::ios::binary);
        std::string png(kQrPictureMax + 1, '\0');
        in.read(png.data(), static_cast<std::streamsize>(png.size()));
        png.resize(static_cast<std::size_t>(in.gcount()));
        if (png.size() <= kQrPictureMax && png.starts_with("\x89PNG\r\n\x1a\n"))
          return {200, png, "image/png"};
      }
      return {404, "no login code is shown for that instance now\n"};
    }
    return {404, "not found\n"};
  }
};

FleetServer::FleetServer() : impl_(std::make_unique<Impl>()) {}
FleetServer::~FleetServer() = default;

bool FleetServer::start(const std::string& listen, const StatusSources& sources,
                        const std::string& token_file, std::string& error) {
  robot::HttpRoutes routes;
  if (!token_file.empty()) {
    if (!robot::read_token_file(token_file, routes.token, error)) return false;
  } else if (!robot::loopback_listen(listen)) {
    error =
        "beyond loopback, the fleet page shows login codes only behind a token: give "
        "--token-file FILE";
    return false;
  }
  impl_->sources = sources;
  routes.handler = [this](std::string_view path) { return impl_->answer(path); };
  routes.guarded = [](std::string_view) { return true; };
  return impl_->server.start(listen, std::move(routes), error);
}

int FleetServer::port() const { return impl_->server.port(); }

int run_status(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               const StatusSources& sources) {
  bool json = false;
  std::string serve, token_file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string* value = a == "--serve" ? &serve : a == "--token-file" ? &token_file : nullptr;
    if (a == "--json") {
      json = true;
    } else if (value && i + 1 < args.size()) {
      *value = args[++i];
    } else {
      err << "mirvo-robot: status: "
          << (value ? "option '" + a + "' needs a value" : "unexpected argument '" + a + "'")
          << "\n"
          << kStatusUsage;
      return kExitBadInput;
    }
  }
  if (!serve.empty()) {
    // Taken by sigwait below, on every thread alike.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    FleetServer fleet;
    std::string error;
    if (!fleet.start(serve, sources, token_file, error)) {
      err << "mirvo-robot: status: " << error << "\n";
      return kExitBadInput;
    }
    out << "the fleet page is served on " << serve << " (port " << fleet.port()
        << "); SIGINT (Ctrl+C) or SIGTERM ends it" << std::endl;
    int signal = 0;
    sigwait(&stop, &signal);
    return kExitOk;
  }
  std::string error;
  std::optional<std::vector<InstanceStatus>> instances = collect_instances(sources, error);
  if (!instances) {
    err << "mirvo-robot: status: " << error << "\n";
    return kExitBadInput;
  }
  if (json) {
    out << status_json(*instances);
    return kExitOk;
  }
  if (instances->empty()) out << "no mirvo-robot@ instance on this host\n";
  for (const InstanceStatus& s : *instances) out << text_line(s) << "\n";
  return kExitOk;
}

}  // namespace mirvo::cli
