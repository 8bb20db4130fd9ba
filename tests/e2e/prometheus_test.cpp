// A real Prometheus server with the packaged configuration and alerts,
// scraping two robot processes every second: what it stores agrees with the
// stand-ins' own counts, and a robot killed is down for it, its alert on the
// way.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "tests/e2e/harness.h"
#include "tests/support/http_get.h"
#include "tests/support/test_env.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace mirvo::e2e {
namespace {

constexpr int kWaitMs = 60000;

std::vector<std::string> environment() {
  std::vector<std::string> env;
  // The 15 characters compared include the equals sign, so only that exact variable is dropped.
  // start_robot() adds its own value, which would otherwise stand beside an inherited one, and
  // Prometheus gets none.
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).substr(0, 15) != "MIRVO_PASSWORD=") env.emplace_back(*e);
  return env;
}

struct Robot {
  std::unique_ptr<standin::Standin> standin;
  std::string folder, address;
  pid_t pid = -1;
};

// Robots start first, because start_prometheus() writes their addresses into its target list. The
// same addresses then serve as the instance keys of query results.
class PrometheusScrape : public test::TestEnv {
 protected:
  void TearDown() override {
    for (pid_t pid : {robots_[0].pid, robots_[1].pid, prometheus_}) {
      // Passing -1 on would be harmful: kill(-1) signals every process the user may signal, and
      // waitpid(-1) reaps whichever child ends first.
      if (pid <= 0) continue;
      kill(pid, pid == prometheus_ ? SIGTERM : SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (Robot& r : robots_)
      if (r.standin) r.standin->stop();
    TestEnv::TearDown();
  }

  void start_robot(Robot& r, const std::string& name) {
    r.standin = std::make_unique<standin::Standin>(RobotHarness::fast_options());
    std::string err;
    ASSERT_TRUE(r.standin->start(&err)) << err;
    r.folder = dir() + name + "/";
    std::filesystem::create_directory(r.folder);
    write_file(r.folder + "settings.ini",
               r.standin->settings_ini() + "\n[files]\nprogram_dir = " + r.folder + "\n");
    // The port is picked here and not by the robot, because Prometheus must be told the same
    // address.
    r.address = "127.0.0.1:" + std::to_string(free_loopback_port());
    std::vector<std::string> env = environment();
    env.push_back("MIRVO_PASSWORD=" + r.standin->options().password);
    // The settings path is relative and resolves in r.folder, the child's working directory. The
    // password travels in the environment, not among the arguments.
    r.pid = spawn_program({MIRVO_ROBOT_EXE, "--headless", "--settings", "settings.ini", "--site",
                           r.standin->options().site_name, "--account",
                           r.standin->options().account, "--reply-all", "--metrics", r.address},
                          env, r.folder, r.folder + "out", r.folder + "err");
    ASSERT_GT(r.pid, 0);
  }
  bool running(const Robot& r) {
    // The robot is in another process, so its start is noticed by polling the file that receives
    // its standard output.
    return test::eventually(
        [&] { return read_file(r.folder + "out").find("running;") != std::string::npos; }, kWaitMs);
  }

  // The packaged files, but scraped and evaluated every second.
  void start_prometheus() {
    prometheus_address_ = "127.0.0.1:" + std::to_string(free_loopback_port());
    const std::string packaged = MIRVO_SOURCE_DIR "/packaging/prometheus/";
    std::string config = read_file(packaged + "prometheus.yml");
    // Each value is replaced from its key to the end of the line, first occurrence only:
    // "scrape_interval: 30s" would become "scrape_interval: 1s". The timeout has to shrink too,
    // since Prometheus rejects one longer than the interval.
    for (std::string every : {"scrape_interval: ", "evaluation_interval: ", "scrape_timeout: "}) {
      const std::size_t at = config.find(every);
      ASSERT_NE(at, std::string::npos) << every;
      config.replace(at, config.find('\n', at) - at, every + "1s");
    }
    write_file(dir() + "prometheus.yml", config);
    // Prometheus resolves relative rule and target paths against the folder of its configuration,
    // so the three files are written side by side.
    write_file(dir() + "mirvo-robot-rules.yml", read_file(packaged + "mirvo-robot-rules.yml"));
    write_file(dir() + "mirvo-robot-targets.yml",
               "- targets: ['" + robots_[0].address + "']\n  labels:\n    account: a\n" +
                   "- targets: ['" + robots_[1].address + "']\n  labels:\n    account: b\n");
    prometheus_ = spawn_program(
        {PROMETHEUS_EXE, "--config.file=" + dir() + "prometheus.yml",
         "--storage.tsdb.path=" + dir() + "data", "--web.listen-address=" + prometheus_address_},
        environment(), dir(), dir() + "prometheus.out", dir() + "prometheus.err");
    ASSERT_GT(prometheus_, 0);
  }

  // The query's value per scraped instance, as Prometheus answers it now.
  std::map<std::string, double> query(const std::string& expression) {
    std::map<std::string, double> out;
    // Expressions such as the ALERTS one hold braces and quotes, which must be escaped in a URL.
    // Length 0 makes curl measure the string itself.
    char* escaped = curl_easy_escape(nullptr, expression.c_str(), 0);
    test::HttpAnswer a =
        test::http_get("http://" + prometheus_address_ + "/api/v1/query?query=" + escaped);
    curl_free(escaped);
    Json::Value v;
    Json::Reader reader;
    // A failed request or unreadable answer gives an empty map, which stored() treats as not there
    // yet and tries again.
    if (a.status != 200 || !reader.parse(a.body, v)) return out;
    // Prometheus returns each sample as a pair of timestamp and value, the value as a string,
    // hence index 1 and stod.
    for (const Json::Value& r : v["data"]["result"])
      out[r["metric"]["instance"].asString()] = std::stod(r["value"][1].asString());
    return out;
  }
  // Waits until Prometheus holds `want` for the series at each instance.
  bool stored(const std::string& series, const std::map<std::string, double>& want) {
    // The maps must be equal as a whole, so a missing or an additional instance keeps the wait
    // going just as a wrong value does.
    return test::eventually([&] { return query(series) == want; }, kWaitMs);
  }

  Robot robots_[2];
  pid_t prometheus_ = -1;
  std::string prometheus_address_;
};

TEST_F(PrometheusScrape, CountersMatchTheTrafficAndAKilledRobotIsDown) {
  if (access(PROMETHEUS_EXE, X_OK) != 0) GTEST_SKIP() << "no " PROMETHEUS_EXE;
  start_robot(robots_[0], "a");
  start_robot(robots_[1], "b");
  ASSERT_TRUE(running(robots_[0])) << read_file(robots_[0].folder + "err");
  ASSERT_TRUE(running(robots_[1])) << read_file(robots_[1].folder + "err");
  start_prometheus();

  // Three messages to the first robot, two to the second.
  const char* texts[] = {"你好", "運誠 é ° © 😀", "价格"};
  // The loop sends 3 - i messages, 3 to the first robot and 2 to the second. The different totals
  // would expose figures swapped between instances.
  for (int i = 0; i < 2; ++i) {
    standin::Standin& st = *robots_[i].standin;
    const std::string zhang = st.scenario().resolve("张三");
    for (int n = 0; n < 3 - i; ++n) st.inject_text(zhang, texts[n]);
    ASSERT_TRUE(st.wait_for([&] { return st.sent_text_count() == std::size_t(3 - i); }, kWaitMs));
  }
  const std::string a = robots_[0].address, b = robots_[1].address;
  EXPECT_TRUE(stored("up", {{a, 1}, {b, 1}})) << read_file(dir() + "prometheus.err");
  EXPECT_TRUE(stored("mirvo_messages_received_total", {{a, 3}, {b, 2}}));
  auto counts = [&](auto count) {
    return std::map<std::string, double>{{a, double(count(*robots_[0].standin))},
                                         {b, double(count(*robots_[1].standin))}};
  };
  EXPECT_TRUE(stored("mirvo_messages_relayed_total",
                     counts([](standin::Standin& s) { return s.visitor_messages().size(); })));
  EXPECT_TRUE(stored("mirvo_answers_sent_total",
                     counts([](standin::Standin& s) { return s.sent_text_count(); })));
  EXPECT_TRUE(stored("mirvo_answers_not_sent_total", {{a, 0}, {b, 0}}));
  EXPECT_TRUE(stored("mirvo_wechat_logged_in", {{a, 1}, {b, 1}}));
  EXPECT_TRUE(stored("mirvo_platform_link_up", {{a, 1}, {b, 1}}));

  // SIGKILL gives the robot no chance to exit in order. It is reaped and its pid cleared at once,
  // so that TearDown() cannot signal a process that has since been given the same number.
  kill(robots_[0].pid, SIGKILL);
  waitpid(robots_[0].pid, nullptr, 0);
  robots_[0].pid = -1;
  // Prometheus itself records up as 0 when a scrape fails, so the dead robot's instance stays in
  // the result.
  EXPECT_TRUE(stored("up", {{a, 0}, {b, 1}}));
  // The packaged alert is on its way (pending for its minute).
  EXPECT_TRUE(stored("ALERTS{alertname=\"MirvoRobotDown\",account=\"a\"}", {{a, 1}}));
}

}  // namespace
}  // namespace mirvo::e2e
