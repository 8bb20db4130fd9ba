#pragma once
// The operator's view of a running robot over HTTP, for both front ends:
// GET /metrics (the Prometheus text format), /healthz (the 1.5-second timer
// runs) and /readyz (logged in to WeChat and the platform link up), and the
// login page. Pages are
// made from atomics and copied out whole before they are sent, so a slow or
// stuck scraper holds up nothing but its own connection.
#include <optional>
#include <string>
#include <string_view>

namespace mirvo::robot {

struct ProbeAnswer {
  int status = 200;
  std::string body;
};

// The /metrics page.
std::string metrics_page();
// The value of `series` (its name with its labels as written, e.g.
// mirvo_build_info{version="1"}) on a page in the text format; nullopt when
// it is not there.
std::optional<double> metrics_sample(std::string_view page, std::string_view series);
// 200 while the 1.5-second timer runs, 503 otherwise.
ProbeAnswer health();
// 200 when logged in to WeChat with the platform link up; 503 with the
// reasons, one a line, otherwise.
ProbeAnswer readiness();

// Serves the pages on the settings' metrics_listen (nothing when empty) until
// the process state is reset or the process ends, with the login page (see
// web_page.h) on loopback, or beyond it behind the [web] token_file's token.
// False, with `error`, when the address cannot be listened on. Beyond
// loopback without a token file, or with one that is missing, open to others
// or bad, the pages are served without the login page (GET / tells why), and
// for a token file `warning` says why.
bool start_metrics_server(std::string& error, std::string* warning = nullptr);
// The port served (0: none), which a listen address of port 0 leaves to the system.
int metrics_server_port();

}  // namespace mirvo::robot
