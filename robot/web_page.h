#pragma once
// The login page a browser shows for one robot (served beside /metrics) and
// the parts it shares with the fleet page of `mirvo-robot status --serve`:
// plain HTML, one style sheet and one script served by the robot itself (no
// asset from elsewhere, so it works with no internet and under a CSP of
// 'self'), which asks for the state JSON every second and updates the page
// without a reload.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "robot/http_server.h"

namespace mirvo::robot {

// How long a login code is good for: the login poll gives up after ten of
// the service's 25-second holds.
inline constexpr std::int64_t kQrLifetimeS = 250;

// The robot as the page shows it, read from what the core keeps.
struct RobotPageState {
  // waiting-for-qr-scan, starting, running, platform-link-down, ended (the
  // names of `mirvo-robot status --json`).
  std::string state;
  std::string account;     // UTF-8 as shown (emoji as characters); empty: not logged in
  std::int64_t since = 0;  // wall seconds the state began (the code shown, the login); 0: unknown
  std::uint64_t received = 0, relayed = 0, answered = 0;
  std::int64_t last_message = 0;  // wall seconds; 0: none since the start
  int qr_serial = 0;              // the code shown while waiting; 0: none
  std::int64_t qr_expires = 0;    // wall seconds
  std::int64_t now = 0;           // wall seconds, for the time left
};

RobotPageState robot_page_state();
// The state as the page's script reads it.
std::string robot_state_json(const RobotPageState& s);
// The state's name as the page shows it (等待扫码, 运行中, 平台连接中断, 已结束, 启动中).
const char* state_label(std::string_view state);

// The robot's pages: / (the page), /state (its JSON), /qr.png (the picture
// the service gave, 404 while no scan is awaited), /page.css, /page.js; nullopt
// for other paths.
std::optional<HttpAnswer> robot_page(std::string_view path);
// The paths that show the robot's state or code (all of robot_page's).
bool robot_page_path(std::string_view path);

// "YYYY-MM-DD HH:MM:SS" of unix seconds, in local time.
std::string local_time(std::int64_t unix_seconds);

// The shared style sheet and script, for a server of the fleet page.
std::optional<HttpAnswer> page_asset(std::string_view path);
// A page of the given kind ("robot", "fleet") around `body` (HTML).
std::string page_html(std::string_view kind, std::string_view title, std::string_view body);

}  // namespace mirvo::robot
