#pragma once
// `mirvo-robot status`: the robots of this host, one line per
// mirvo-robot@ACCOUNT instance: what systemd says of the unit (its state, its
// status text, since when, how it last ended) and, from a running instance's
// metrics address (--metrics in its env file, or [metrics] listen in its
// settings.ini), what it relayed and answered since its start.
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace mirvo::cli {

// Where the instances are found.
struct StatusSources {
  std::string systemctl = "systemctl";             // looked up in PATH
  std::string config_dir = "/etc/mirvo-robot";     // ACCOUNT.env
  std::string state_dir = "/var/lib/mirvo-robot";  // ACCOUNT/settings.ini
};

// What one instance's unit and figures say.
struct InstanceStatus {
  std::string account;
  std::string state;       // waiting-for-qr-scan, running, platform-link-down, starting,
                           // stopping, stopped, failed, restarting, unknown
  std::string state_text;  // the state as a person reads it, with its detail
  std::string qr_picture;  // while waiting for the scan
  std::string logged_in_as;
  long long since = 0;   // unix seconds the unit entered its state; 0: unknown
  int exit_status = -1;  // how its process last ended, for failed and restarting
  bool figures = false;  // the counts below were read from the instance
  long long relayed = 0, answered = 0;
  long long last_message = 0;  // unix seconds; 0: none since the start
};

// A unit's state from systemctl show's properties (Key=Value lines).
InstanceStatus instance_state(const std::string& account, const std::string& properties);

// Every instance of the host; nullopt, with `error`, when systemd does not answer.
std::optional<std::vector<InstanceStatus>> collect_instances(const StatusSources& sources,
                                                             std::string& error);
// The instances as `status --json` prints them.
std::string status_json(const std::vector<InstanceStatus>& instances);

// The fleet page: every instance as collect_instances finds it (looked at
// once a second at most), waiting ones first with their QR code (the
// login_qr.png their status names), updating by itself. GET / (the page),
// /state (status_json), /qr/ACCOUNT.png. On loopback it asks for nothing,
// unless a token file is given; beyond it only with one.
class FleetServer {
 public:
  FleetServer();
  ~FleetServer();
  // False, with `error`, for an address not to be listened on, a bad token
  // file, or an address beyond loopback without one.
  bool start(const std::string& listen, const StatusSources& sources, const std::string& token_file,
             std::string& error);
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs the command with the arguments after "status" ([--json] or
// --serve HOST:PORT [--token-file FILE], which serves the fleet page until
// SIGINT or SIGTERM). Returns the exit code: 0, or 1 for a bad command line,
// a host without systemd or a page that cannot be served (reported on `err`).
int run_status(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               const StatusSources& sources = {});

}  // namespace mirvo::cli
