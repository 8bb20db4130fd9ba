// The login page beside /metrics: who may see it, the headers of every
// answer, names shown as text, and the token file's checks.
#include "robot/web_page.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include "core/app_state.h"
#include "core/events.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "robot/metrics_server.h"
#include "tests/support/http_get.h"
#include "tests/support/test_env.h"
#include "wechat/tables.h"

namespace mirvo::robot {
namespace {

using test::http_get;

constexpr const char* kToken = "k9J-2xQ_vR7.mW3~zT8+pL/5=aZ0";

class WebPage : public test::TestEnv {
 protected:
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(metrics_server_port()) + path;
  }
  std::string token_file(const std::string& text, mode_t mode = 0600) {
    const std::string path = dir() + "token";
    write_file(path, text);
    chmod(path.c_str(), mode);
    return path;
  }
  // Serves on loopback, behind the token when a file is given; the warning
  // that the page is off, if any.
  std::string serve(const std::string& listen = "127.0.0.1:0", const std::string& token = "") {
    app().settings.metrics_listen = listen;
    app().settings.web_token_file = token;
    std::string err, warning;
    EXPECT_TRUE(start_metrics_server(err, &warning)) << err;
    return warning;
  }
};

void expect_safe_headers(const test::HttpAnswer& a, const std::string& what) {
  EXPECT_EQ(a.header("Cache-Control"), "no-store") << what;
  EXPECT_EQ(a.header("X-Frame-Options"), "DENY") << what;
  EXPECT_EQ(a.header("Content-Security-Policy"), "default-src 'self'; frame-ancestors 'none'")
      << what;
  EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "") << what;
}

TEST_F(WebPage, BehindATokenNothingShowsWithoutItAndTheTokenBecomesACookie) {
  EXPECT_EQ(serve("127.0.0.1:0", token_file(std::string(kToken) + "\n")), "");
  const std::string lower = ascii_lower(kToken);
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"Authorization: Bearer wrong-token-0123456789"},
      {"Authorization: Bearer " + lower},
      {"Authorization: Basic " + std::string(kToken)},
      {"Authorization: Bearer"},
      {"Cookie: mirvo_token_1=" + std::string(kToken)},
  };
  for (const char* path : {"/", "/state", "/qr.png", "/page.js"}) {
    for (const auto& headers : refused) {
      const test::HttpAnswer a = http_get(url(path), 5000, headers);
      const std::string what = std::string(path) + (headers.empty() ? "" : " " + headers[0]);
      EXPECT_EQ(a.status, 401) << what;
      EXPECT_EQ(a.body.find("\x89PNG"), std::string::npos) << what;
      EXPECT_EQ(a.body.find("state"), std::string::npos) << what;
      EXPECT_EQ(a.header("Set-Cookie"), "") << what;
      expect_safe_headers(a, what);
    }
    for (const std::string& query :
         {"?token=" + lower, std::string("?token="), "?token=" + std::string(kToken) + "x"})
      EXPECT_EQ(http_get(url(path + query)).status, 401) << path << query;
  }
  // The probes stay open to the monitoring.
  EXPECT_EQ(http_get(url("/metrics")).status, 200);
  EXPECT_EQ(http_get(url("/readyz")).status, 503);

  const test::HttpAnswer bearer =
      http_get(url("/state"), 5000, {"Authorization: Bearer " + std::string(kToken)});
  EXPECT_EQ(bearer.status, 200);
  expect_safe_headers(bearer, "bearer");
  // Once in the address: swapped for a cookie and gone from the address.
  const test::HttpAnswer once = http_get(url("/?token=k9J-2xQ_vR7.mW3~zT8%2BpL%2F5%3DaZ0"));
  EXPECT_EQ(once.status, 303);
  EXPECT_EQ(once.header("Location"), "/");
  const std::string cookie = once.header("Set-Cookie");
  const std::string name = "mirvo_token_" + std::to_string(metrics_server_port());
  EXPECT_EQ(cookie, name + "=" + kToken + "; Path=/; HttpOnly; SameSite=Strict");
  expect_safe_headers(once, "redirect");
  const test::HttpAnswer page = http_get(url("/"), 5000, {"Cookie: " + name + "=" + kToken});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("启动中"), std::string::npos);
  for (const char* path : {"/metrics", "/healthz", "/readyz", "/nothing", "/qr.png"})
    expect_safe_headers(http_get(url(path), 5000, {"Cookie: " + name + "=" + kToken}), path);

  // The token reached no log.
  write_log("a line, so the log exists");
  const std::string log = read_file(dir() + app().log_file_name);
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(log.find(kToken), std::string::npos);
  EXPECT_EQ(log.find(lower), std::string::npos);
}

TEST_F(WebPage, OnlyOnLoopbackOrWithAGoodTokenFile) {
  struct Case {
    const char* name;
    std::string listen, content;
    mode_t mode;
    std::string warning;  // a part of it; empty: the page is served
  };
  const std::string good = std::string(kToken) + "\n";
  const std::vector<Case> cases = {
      {"loopback", "127.0.0.1:0", "", 0, ""},
      // Nothing asked for: said by the page's address only.
      {"all interfaces", "0.0.0.0:0", "", 0, "needs a token: set [web] token_file"},
      {"all, with a token", "0.0.0.0:0", good, 0600, ""},
      {"read-only owner", "0.0.0.0:0", good, 0400, ""},
      {"group-readable", "0.0.0.0:0", good, 0640, "open to others (mode 0640)"},
      {"world-readable on loopback", "127.0.0.1:0", good, 0644, "chmod 600"},
      {"too short", "0.0.0.0:0", "short-token\n", 0600, "16 to 256"},
      {"a blank inside", "0.0.0.0:0", "token with a blank inside\n", 0600, "16 to 256"},
      {"a quote", "0.0.0.0:0", "tokentokentoken\"\n", 0600, "16 to 256"},
      {"empty", "0.0.0.0:0", "", 0600, "cannot be read or is empty"},
  };
  for (const Case& c : cases) {
    reset_app();
    app().clock = fake_clock;
    const std::string file = c.mode ? token_file(c.content, c.mode) : "";
    const std::string warning = serve(c.listen, file);
    if (c.warning.empty() || file.empty()) {
      EXPECT_EQ(warning, "") << c.name;
    } else {
      EXPECT_NE(warning.find("the login page is not served: "), std::string::npos) << c.name;
      EXPECT_NE(warning.find(c.warning), std::string::npos) << c.name << ": " << warning;
    }
    if (!c.warning.empty()) {
      const test::HttpAnswer page = http_get(url("/"));
      EXPECT_EQ(page.status, 404) << c.name;
      EXPECT_NE(page.body.find(c.warning), std::string::npos) << c.name << ": " << page.body;
    }
    const long page =
        http_get(url("/state"), 5000, {"Authorization: Bearer " + std::string(kToken)}).status;
    EXPECT_EQ(page, c.warning.empty() ? 200 : 404) << c.name;
    EXPECT_EQ(http_get(url("/metrics")).status, 200) << c.name;
  }
  reset_app();
  app().clock = fake_clock;
  EXPECT_NE(serve("127.0.0.1:0", dir() + "missing").find("cannot be read"), std::string::npos);
}

TEST_F(WebPage, WithoutATokenOnlyToALoopbackName) {
  serve();
  const std::string port = std::to_string(metrics_server_port());
  const std::vector<std::pair<std::string, long>> hosts = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"LocalHost", 200},
      {"127.8.9.10:" + port, 200},
      {"[::1]:" + port, 200},
      // A name rebound to loopback by a site's own DNS.
      {"rebound.example:" + port, 403},
      {"127.0.0.1.example", 403},
      {"[::1].example", 403},
      {"localhost.example:" + port, 403},
      {"10.0.0.1:" + port, 403},
      {"", 403}};
  for (const auto& [host, status] : hosts) {
    const test::HttpAnswer a = http_get(url("/state"), 5000, {"Host: " + host});
    EXPECT_EQ(a.status, status) << host;
    if (status != 200) {
      EXPECT_EQ(a.body.find("state"), std::string::npos) << host;
    }
    expect_safe_headers(a, host);
  }
  // The probes answer to any name.
  EXPECT_EQ(http_get(url("/metrics"), 5000, {"Host: rebound.example"}).status, 200);
}

TEST_F(WebPage, NamesShowAsTextWithTheirEmojiAndTheStateFollowsTheLogin) {
  serve();
  fake_clock->set_wall_time(1800000000);
  auto state = [&] {
    Json::Value v;
    Json::Reader().parse(http_get(url("/state")).body, v);
    return v;
  };
  EXPECT_EQ(state()["state"], "starting");
  EXPECT_EQ(http_get(url("/qr.png")).status, 404);
  wechat::change_live_session([](wechat::LiveSession& s) {
    s.own.NickName = utf8_to_ansi(
        "<img src=x onerror=alert(1)> \"運誠\" & <span class=\"emoji emoji1f604\"></span>");
  });
  emit_event(Event::LoggedIn, "");
  emit_event(Event::MessageReceived, "wxid_a 1 hi");
  const std::string page = http_get(url("/")).body;
  EXPECT_EQ(page.find("<img src=x"), std::string::npos) << page;
  EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt; &quot;運誠&quot; &amp; 😄"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("emoji1f604"), std::string::npos);
  // The link is down here: logged in, yet not ready.
  Json::Value v = state();
  EXPECT_EQ(v["state"], "platform-link-down");
  EXPECT_EQ(v["account"], "<img src=x onerror=alert(1)> \"運誠\" & 😄");
  EXPECT_EQ(v["since"].asInt64(), 1800000000);
  EXPECT_EQ(v["received"], 1);
  EXPECT_EQ(v["qr"], 0);
  EXPECT_EQ(http_get(url("/readyz")).status, 503);
  emit_event(Event::SessionEnded, "1101");
  EXPECT_EQ(state()["state"], "ended");
  EXPECT_NE(http_get(url("/")).body.find("已结束"), std::string::npos);
}

}  // namespace
}  // namespace mirvo::robot
