// The login page and the fleet page in a real headless Chromium: the QR code
// read from a screenshot is the code the robot saved, the page follows the
// login by itself and agrees with /readyz and `mirvo-robot status`, names
// stay text, and a stuck browser connection holds up no relay.
#include "tests/e2e/browser.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/status.h"
#include "core/app_state.h"
#include "core/settings.h"
#include "robot/metrics_server.h"
#include "standin/media.h"
#include "tests/e2e/harness.h"
#include "tests/support/http_get.h"
#include "tests/support/test_env.h"

namespace mirvo::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 20000;
constexpr const char* kToken = "b1f0c9d2e8a7463f95c1d0e2b3a4f5c6";
constexpr const char* kNick =
    "<img src=x onerror=alert(1)> 客服<span class=\"emoji emoji1f604\"></span>";
constexpr const char* kNickShown = "<img src=x onerror=alert(1)> 客服😄";

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Where the README's picture of the page is made.
void keep_screenshot(const std::string& png, const std::string& name) {
  std::filesystem::create_directories(MIRVO_SCREENSHOT_DIR);
  std::ofstream(std::string(MIRVO_SCREENSHOT_DIR "/") + name, std::ios::binary) << png;
}

standin::Options manual_login() {
  standin::Options o = RobotHarness::fast_options();
  o.scan_after_ms = -1;
  o.confirm_after_ms = -1;
  // Ten holds before the robot gives the code up: long enough for the test.
  o.login_hold_ms = 10000;
  return o;
}

standin::Scenario odd_nick() {
  standin::Scenario sc = standin::Scenario::basic();
  sc.self.nick_name = kNick;
  return sc;
}

class BrowserPage : public test::TestEnv {
 protected:
  BrowserPage() : h_(manual_login(), odd_nick()) {}
  void SetUp() override {
    TestEnv::SetUp();
    if (!Browser::available()) GTEST_SKIP() << "no chromium, chromedriver or zbarimg";
    app().clock = std::make_shared<ScaledClock>(5, std::time(nullptr));
    std::string err;
    ASSERT_TRUE(h_.start(&err)) << err;
    write_file(dir() + "token", std::string(kToken) + "\n");
    chmod((dir() + "token").c_str(), 0600);
    app().settings.metrics_listen = "127.0.0.1:0";
    app().settings.web_token_file = dir() + "token";
    std::string warning;
    ASSERT_TRUE(robot::start_metrics_server(err, &warning)) << err;
    ASSERT_EQ(warning, "");
    std::filesystem::create_directory(dir() + "browser");
    ASSERT_TRUE(browser_.start(dir() + "browser/", &err)) << err;
  }
  void TearDown() override {
    h_.shutdown();
    TestEnv::TearDown();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(robot::metrics_server_port()) + path;
  }
  test::HttpAnswer get(const std::string& path) {
    return test::http_get(url(path), 5000, {"Authorization: Bearer " + std::string(kToken)});
  }
  void start_robot() {
    cli::Options o;
    o.headless = true;
    o.reply_all = true;
    cli::RunnerConfig config;
    config.notify = [this](const std::string& n) {
      std::lock_guard g(mu_);
      if (n.rfind("STATUS=", 0) == 0) status_text_ = n.substr(7);
    };
    h_.start_robot(o, config);
  }
  // The state `mirvo-robot status` gives from the status text the robot
  // told the service manager.
  std::string status_state() {
    std::lock_guard g(mu_);
    return cli::instance_state(
               "agent", "ActiveState=active\nSubState=running\nStatusText=" + status_text_ + "\n")
        .state;
  }
  // The page's state as its DOM shows it, the same from /state, /readyz and
  // status, within the time a poll takes.
  void expect_agreement(const std::string& state, const char* label, long ready) {
    EXPECT_TRUE(browser_.wait_for(
        "return document.getElementById('state').textContent === '" + std::string(label) + "'",
        3000))
        << label;
    EXPECT_TRUE(test::eventually(
        [&] {
          Json::Value v;
          Json::Reader().parse(get("/state").body, v);
          return v["state"].asString() == state && get("/readyz").status == ready &&
                 status_state() == state;
        },
        3000))
        << state << ": status says " << status_state();
  }

  RobotHarness h_;
  Browser browser_;
  std::mutex mu_;
  std::string status_text_;
};

TEST_F(BrowserPage, TheCodeOnScreenIsTheRobotsAndThePageFollowsTheLogin) {
  // Opened once with the token in its address, which the cookie replaces.
  ASSERT_TRUE(browser_.open(url("/?token=") + kToken));
  ASSERT_TRUE(browser_.wait_for("return document.getElementById('state').textContent === '启动中'",
                                kWaitMs));
  EXPECT_EQ(browser_.run("return location.search").asString(), "");
  EXPECT_EQ(browser_.run("return document.cookie").asString(), "");  // HttpOnly

  start_robot();
  const char* code_shown =
      "const i = document.getElementById('qr');"
      "return !document.getElementById('qr-box').hidden && i.complete && i.naturalWidth > 0";
  ASSERT_TRUE(browser_.wait_for(code_shown, kWaitMs));
  const auto seen = Clock::now();
  const auto handed_out = h_.line_time("qr-shown");
  ASSERT_TRUE(handed_out);
  const double code_to_page = std::chrono::duration<double>(seen - *handed_out).count();
  std::printf("from a new code to the page showing it: %.2f s (goal: 2 s)\n", code_to_page);
  expect_agreement("waiting-for-qr-scan", "等待扫码", 503);
  EXPECT_EQ(get("/qr.png").body, read_file(dir() + "login_qr.png"));
  // While a code waits: nothing of it without the token, with a wrong one or
  // with one in the wrong case.
  const std::vector<std::vector<std::string>> strangers = {
      {},
      {"Authorization: Bearer 0123456789abcdef0123"},
      {"Authorization: Bearer " + upper(kToken)}};
  for (const auto& headers : strangers) {
    for (const char* path : {"/", "/state", "/qr.png"}) {
      const test::HttpAnswer a = test::http_get(url(path), 5000, headers);
      EXPECT_EQ(a.status, 401) << path;
      EXPECT_EQ(a.body.find("\x89PNG"), std::string::npos) << path;
      EXPECT_EQ(a.body.find("waiting"), std::string::npos) << path;
    }
  }

  const std::string shot = browser_.screenshot();
  ASSERT_FALSE(shot.empty());
  write_file(dir() + "page.png", shot);
  keep_screenshot(shot, "login-page.png");
  const std::string saved = decode_qr(dir() + "login_qr.png");
  EXPECT_FALSE(saved.empty());
  EXPECT_EQ(decode_qr(dir() + "page.png"), saved);
  const int left = std::atoi(
      browser_.run("return document.getElementById('left').textContent").asString().c_str());
  EXPECT_GT(left, 200);
  EXPECT_LE(left, 250);

  std::size_t size = 0;
  for (const char* path : {"/", "/page.css", "/page.js", "/state"}) size += get(path).body.size();
  std::printf("the page's size without the QR picture: %zu bytes (goal: 30 KB)\n", size);
  EXPECT_LE(size, 30u * 1024);

  // Scanned and confirmed: the page turns by itself, without a reload.
  browser_.run("window.notReloaded = true");
  const auto confirmed = Clock::now();
  h_.standin().confirm();
  ASSERT_TRUE(
      browser_.wait_for("return document.getElementById('state').textContent === '运行中'", 3000));
  ASSERT_TRUE(browser_.wait_for(
      "return document.getElementById('account').textContent === '" + std::string(kNickShown) + "'",
      3000));
  std::printf("from the confirmation to 运行中 on the page: %.2f s (goal: 3 s)\n",
              seconds_since(confirmed));
  EXPECT_TRUE(browser_.run("return window.notReloaded === true").asBool());
  EXPECT_TRUE(browser_.run("return document.getElementById('qr-box').hidden").asBool());
  // The nickname's markup is text: no element came of it.
  EXPECT_EQ(browser_.run("return document.querySelectorAll('img').length").asInt(), 1);
  EXPECT_TRUE(browser_.run("return document.querySelector('[onerror]') === null").asBool());
  EXPECT_EQ(get("/qr.png").status, 404);
  ASSERT_TRUE(h_.wait_running(kWaitMs));
  expect_agreement("running", "运行中", 200);

  // The platform refuses the link for a while.
  h_.standin().add_fault({standin::Side::platform, standin::Fault::refuse, "", -1});
  h_.standin().close_websockets(/*with_close_frame=*/false);
  expect_agreement("platform-link-down", "平台连接中断", 503);
  h_.standin().clear_faults();
  expect_agreement("running", "运行中", 200);

  EXPECT_EQ(h_.stop_robot(), cli::kExitOk);
  EXPECT_TRUE(
      browser_.wait_for("return document.getElementById('state').textContent === '已结束'", 3000));
  EXPECT_EQ(get("/readyz").status, 503);
  const std::string log = read_file(dir() + app().log_file_name);
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(log.find(kToken), std::string::npos);
}

TEST_F(BrowserPage, AStuckConnectionHoldsUpNoRelay) {
  start_robot();
  ASSERT_TRUE(test::eventually([&] { return get("/qr.png").status == 200; }, kWaitMs));
  h_.standin().confirm();
  ASSERT_TRUE(h_.wait_running(kWaitMs));
  // Clients that ask for the page and the code over and over, read one byte
  // and then nothing more.
  std::vector<int> stuck;
  std::string asks;
  for (int i = 0; i < 200; ++i)
    asks += "GET /qr.png HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + std::string(kToken) +
            "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken + "\r\n\r\n";
  for (int i = 0; i < 8; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(robot::metrics_server_port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_GT(::write(fd, asks.data(), asks.size()), 0);
    char first;
    ASSERT_EQ(::read(fd, &first, 1), 1);
    stuck.push_back(fd);
  }
  standin::Standin& st = h_.standin();
  const std::string zhang = h_.user_name("张三");
  for (const char* text : {"你好", "運誠 é ° © 😀", "价格"}) st.inject_text(zhang, text);
  EXPECT_TRUE(st.wait_for([&] { return st.sent_text_count() == 3; }, 5000));
  // Others are still served meanwhile, within the bound of their asking.
  EXPECT_EQ(test::http_get(url("/metrics"), 3000).status, 200);
  EXPECT_EQ(
      test::http_get(url("/state"), 3000, {"Authorization: Bearer " + std::string(kToken)}).status,
      200);
  for (int fd : stuck) ::close(fd);
}

// Three instances for `mirvo-robot status`: two running, one waiting for a scan.
class FleetPage : public test::TestEnv {
 protected:
  void SetUp() override {
    TestEnv::SetUp();
    sources_.systemctl = dir() + "systemctl";
    sources_.config_dir = dir() + "etc";
    sources_.state_dir = dir() + "var";
    std::filesystem::create_directories(sources_.config_dir);
    std::filesystem::create_directories(sources_.state_dir + "/shop3");
    write_file(sources_.state_dir + "/shop3/login_qr.png",
               standin::qr_png("https://login.wx.localhost/l/fleet-code-3"));
    show("waiting for the QR scan: " + sources_.state_dir + "/shop3/login_qr.png");
    write_file(sources_.systemctl, "#!/bin/sh\ncase \"$1\" in\n  list-units) cat " + dir() +
                                       "units.txt ;;\n  show) cat " + dir() +
                                       "shown.txt ;;\nesac\n");
    chmod(sources_.systemctl.c_str(), 0755);
    write_file(dir() + "units.txt",
               "mirvo-robot@agent.service loaded active running Mirvo robot (agent)\n"
               "mirvo-robot@shop2.service loaded active running Mirvo robot (shop2)\n"
               "mirvo-robot@shop3.service loaded active running Mirvo robot (shop3)\n");
  }
  // What systemd shows, with the third instance's status text.
  void show(const std::string& third) {
    auto unit = [](const std::string& a, const std::string& status) {
      return "Id=mirvo-robot@" + a +
             ".service\nActiveState=active\nSubState=running\nStatusText=" + status +
             "\nStateChangeTimestamp=@1798902974\n\n";
    };
    write_file(dir() + "shown.txt",
               unit("agent", "running, logged in as 客服😀") +
                   unit("shop2", "running, logged in as <img src=x onerror=alert(1)>") +
                   unit("shop3", third));
  }

  cli::StatusSources sources_;
};

TEST_F(FleetPage, ShowsEveryInstanceWaitingOnesFirstWithTheirCode) {
  if (!Browser::available()) GTEST_SKIP() << "no chromium, chromedriver or zbarimg";
  std::filesystem::create_directory(dir() + "browser");
  Browser browser_;
  std::string err;
  ASSERT_TRUE(browser_.start(dir() + "browser/", &err)) << err;
  cli::FleetServer fleet;
  ASSERT_TRUE(fleet.start("127.0.0.1:0", sources_, "", err)) << err;
  const std::string base = "http://127.0.0.1:" + std::to_string(fleet.port());
  // The page's JSON is status --json's.
  std::ostringstream json, errors;
  ASSERT_EQ(cli::run_status({"--json"}, json, errors, sources_), 0) << errors.str();
  EXPECT_EQ(test::http_get(base + "/state").body, json.str());

  ASSERT_TRUE(browser_.open(base + "/"));
  ASSERT_TRUE(browser_.wait_for(
      "const r = document.querySelectorAll('.robot'); const i = r.length && "
      "r[0].querySelector('img');"
      "return r.length === 3 && r[0].dataset.state === 'waiting-for-qr-scan' &&"
      " r[0].dataset.account === 'shop3' && !!i && i.complete && i.naturalWidth > 0",
      kWaitMs));
  const Json::Value accounts = browser_.run(
      "return Array.from(document.querySelectorAll('.robot h2'), (h) => h.textContent)");
  ASSERT_EQ(accounts.size(), 3u);
  EXPECT_EQ(accounts[1], "agent");
  EXPECT_EQ(accounts[2], "shop2");
  EXPECT_TRUE(browser_.run("return document.querySelector('[onerror]') === null").asBool());
  EXPECT_NE(browser_.run("return document.body.textContent")
                .asString()
                .find("<img src=x onerror=alert(1)>"),
            std::string::npos);
  const std::string shot = browser_.screenshot();
  write_file(dir() + "fleet.png", shot);
  keep_screenshot(shot, "fleet-page.png");
  EXPECT_EQ(decode_qr(dir() + "fleet.png"), "https://login.wx.localhost/l/fleet-code-3");
  // Only the code a waiting instance's status names is served.
  EXPECT_EQ(test::http_get(base + "/qr/agent.png").status, 404);
  EXPECT_EQ(test::http_get(base + "/qr/..%2Fetc.png").status, 404);

  // Scanned: it turns to running by itself.
  show("running, logged in as 三号");
  EXPECT_TRUE(browser_.wait_for(
      "const r = document.querySelectorAll('.robot');"
      "return r.length === 3 && Array.from(r).every((c) => c.dataset.state === 'running') &&"
      " document.querySelectorAll('img').length === 0",
      4000));
  EXPECT_EQ(test::http_get(base + "/qr/shop3.png").status, 404);
}

TEST_F(FleetPage, BeyondLoopbackOnlyBehindAToken) {
  std::ostringstream out, refused;
  EXPECT_EQ(cli::run_status({"--serve", "0.0.0.0:0"}, out, refused, sources_), 1);
  EXPECT_EQ(refused.str(),
            "mirvo-robot: status: beyond loopback, the fleet page shows login codes only behind "
            "a token: give --token-file FILE\n");
  EXPECT_EQ(cli::run_status({"--serve"}, out, refused, sources_), 1);
  EXPECT_NE(refused.str().find("option '--serve' needs a value"), std::string::npos);
  std::string err;
  write_file(dir() + "token", std::string(kToken) + "\n");
  chmod((dir() + "token").c_str(), 0600);
  cli::FleetServer fleet;
  ASSERT_TRUE(fleet.start("0.0.0.0:0", sources_, dir() + "token", err)) << err;
  const std::string base = "http://127.0.0.1:" + std::to_string(fleet.port());
  for (const char* path : {"/", "/state", "/qr/shop3.png"}) {
    const test::HttpAnswer a = test::http_get(base + path);
    EXPECT_EQ(a.status, 401) << path;
    EXPECT_EQ(a.body.find("shop3"), std::string::npos) << path;
    EXPECT_EQ(a.header("X-Frame-Options"), "DENY") << path;
  }
  // The token swapped for a cookie sends back to the path, never to a forged header.
  const test::HttpAnswer forged =
      test::http_get(base + "/x%0d%0aSet-Cookie:%20a=b?token=" + std::string(kToken));
  EXPECT_EQ(forged.status, 303);
  EXPECT_EQ(forged.header("Location"), "/");
  EXPECT_EQ(forged.headers.find("a=b"), std::string::npos) << forged.headers;
  const test::HttpAnswer code = test::http_get(base + "/qr/shop3.png", 5000,
                                               {"Authorization: Bearer " + std::string(kToken)});
  EXPECT_EQ(code.status, 200);
  EXPECT_EQ(code.body.substr(0, 4), "\x89PNG");
}

}  // namespace
}  // namespace mirvo::e2e
