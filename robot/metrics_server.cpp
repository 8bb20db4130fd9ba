/*
 * Answers the monitoring requests of a running robot and opens the server that carries them.
 * start_metrics_server settles once whether the login page may be served, then gives HttpServer a
 * handler that passes a request's path to answer(). From there metrics_page, health, readiness or
 * robot_page makes the body from the live state at the time of the request. The server object is
 * held in the app's state, so a second start finds it and does nothing.
 */
#include "robot/metrics_server.h"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <locale>
#include <memory>
#include <sstream>
#include <string_view>

#include "core/app_state.h"
#include "core/journal.h"
#include "core/metrics.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "platform/link.h"
#include "robot/http_server.h"
#include "robot/web_page.h"
#include "wechat/tables.h"

namespace mirvo::robot {

namespace {

// A null `server` means nothing is served. It is filled only after a start succeeded, so a
// non-null one has a port to tell.
struct ServerState {
  std::unique_ptr<HttpServer> server;
};

ServerState& server() { return app().module<ServerState>(); }

// Gathers the text of one metrics page. family() must come before the samples of its name, since
// the format wants the HELP and TYPE lines ahead of them. Nothing is escaped: names, help texts
// and labels go out as given.
class Page {
 public:
  // Figures in full (sums, CPU seconds, times of day), in the "C" notation
  // whatever the process's locale.
  Page() {
    out_.imbue(std::locale::classic());
    // The stream's default of 6 digits would print a time such as 1700000000.25 as 1.7e+09; 15
    // digits keep its hundredths. Integer values are not affected.
    out_.precision(15);
  }
  void family(const char* name, const char* type, const char* help) {
    out_ << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
  }
  // `labels` comes without the braces but with its quotes, as in kind="answer"; when empty, no
  // braces are written.
  template <class V>
  void sample(std::string_view name, V value, std::string_view labels = {}) {
    out_ << name;
    if (!labels.empty()) out_ << '{' << labels << '}';
    out_ << ' ' << value << '\n';
  }
  template <class V>
  void one(const char* name, const char* type, const char* help, V value) {
    family(name, type, help);
    sample(name, value);
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// The figures of Prometheus's process collector, from /proc/self.
void process_figures(Page& page) {
  // When the file cannot be read, the string stays empty, no ')' is found and the function
  // returns, so the page lacks all process figures but keeps the robot's own.
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command's name stands in parentheses and may itself hold blanks or ')', so the last ')' is
  // the one that ends it. In "7 (a) b) S 1" the fields then start at "S", two characters on.
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return;
  // Fields from the third on (state), after the command's name.
  std::istringstream fields(stat.substr(name_end + 2));
  // field[n] is field n+3 of the stat line: user time (14) is field[11], system time (15)
  // field[12], start time (22) field[19], virtual size (23) field[20] and resident size (24)
  // field[21], the last one needed. A field that is not there stays empty and counts as 0.
  std::string field[22];
  for (std::string& f : field) fields >> f;
  // CPU and start times come in clock ticks: at 100 ticks a second, 250 user and 50 system ticks
  // make 3 seconds.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double utime = std::atof(field[11].c_str()), stime = std::atof(field[12].c_str());
  const double started_ticks = std::atof(field[19].c_str());
  page.one("process_cpu_seconds_total", "counter",
           "Total user and system CPU time spent in seconds.", (utime + stime) / ticks);
  // The kernel gives the resident size in pages, but the virtual size below in bytes, so only this
  // one is multiplied by the page size.
  page.one("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
           std::atoll(field[21].c_str()) * sysconf(_SC_PAGESIZE));
  page.one("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
           std::atoll(field[20].c_str()));
  // The start in ticks since boot, placed on the wall clock by the time since
  // boot (the unit hides /proc/stat and its boot time).
  timespec boot{}, wall{};
  // CLOCK_BOOTTIME also counts time spent suspended, as the start ticks do; a monotonic clock
  // would place the start too late after a suspend.
  clock_gettime(CLOCK_BOOTTIME, &boot);
  clock_gettime(CLOCK_REALTIME, &wall);
  const double since_boot = static_cast<double>(boot.tv_sec) + boot.tv_nsec / 1e9;
  const double now = static_cast<double>(wall.tv_sec) + wall.tv_nsec / 1e9;
  // With now 1000000, 5000 seconds since boot and a start at tick 200000 (100 a second), the
  // process began 2000 seconds after boot, at 997000. Rounding to hundredths hides most of the
  // jitter between the two clock reads.
  page.one("process_start_time_seconds", "gauge",
           "Start time of the process since unix epoch in seconds.",
           std::round((now - since_boot + started_ticks / ticks) * 100) / 100);
  if (DIR* d = opendir("/proc/self/fd")) {
    // Listing the directory opens a descriptor of its own, which would be counted too; it is left
    // out by its number, and "." and ".." by their dot.
    const std::string own = std::to_string(dirfd(d));
    int open_fds = 0;
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.' && own != e->d_name) ++open_fds;
    closedir(d);
    page.one("process_open_fds", "gauge", "Number of open file descriptors.", open_fds);
  }
  rlimit fds{};
  // The soft limit is the one that applies to open(); no limit shows as the largest 64-bit number.
  if (getrlimit(RLIMIT_NOFILE, &fds) == 0)
    page.one("process_max_fds", "gauge", "Maximum number of open file descriptors.",
             static_cast<std::uint64_t>(fds.rlim_cur));
}

// Each stored bucket counts only its own range, while the format wants every bucket to include
// those below it, hence the running sum: counts 3, 2 and 1 are written as 3, 5 and 6. Entries past
// the last bound go under +Inf.
void relay_latency(Page& page, const MetricsState& m) {
  const char* name = "mirvo_relay_latency_seconds";
  page.family(name, "histogram",
              "Time from taking a message to its frame written to the platform.");
  std::uint64_t below = 0;
  for (std::size_t i = 0; i < m.relay_latency.size(); ++i) {
    below += m.relay_latency[i].load();
    std::ostringstream le;
    if (i < kRelayLatencyBounds.size()) {
      le << "le=\"" << kRelayLatencyBounds[i] << '"';
    } else {
      le << "le=\"+Inf\"";
    }
    page.sample("mirvo_relay_latency_seconds_bucket", below, le.str());
  }
  // The sum is kept in whole microseconds and shown in seconds: 2500000 becomes 2.5.
  page.sample("mirvo_relay_latency_seconds_sum",
              static_cast<double>(m.relay_latency_sum_us.load()) / 1e6);
  // The count is the running total, not a counter of its own, so it equals the +Inf bucket even
  // when messages are relayed while the page is made.
  page.sample("mirvo_relay_latency_seconds_count", below);
}

// `page_off`: why the login page is not served (empty: it is).
HttpAnswer answer(std::string_view path, const std::string& page_off) {
  if (path == "/metrics") return {200, metrics_page(), "text/plain; version=0.0.4; charset=utf-8"};
  if (path == "/healthz") {
    ProbeAnswer a = health();
    return {a.status, std::move(a.body)};
  }
  if (path == "/readyz") {
    ProbeAnswer a = readiness();
    return {a.status, std::move(a.body)};
  }
  // The monitoring paths are matched before this, so they answer whether or not the login page is
  // served.
  if (page_off.empty()) {
    if (std::optional<HttpAnswer> a = robot_page(path)) return std::move(*a);
    return {404, "not found: /, /metrics, /healthz and /readyz are served\n"};
  }
  // Only the root tells the reason; the login page's other paths get the plain 404 below.
  if (path == "/") return {404, page_off + "\n"};
  return {404, "not found: /metrics, /healthz and /readyz are served\n"};
}

}  // namespace

std::string metrics_page() {
  // The counters are loaded one by one, without a common lock, so figures on one page may be
  // moments apart.
  MetricsState& m = metrics();
  Page page;
  page.one("mirvo_messages_received_total", "counter",
           "Messages from WeChat taken by the dispatcher.", m.messages_received.load());
  page.one("mirvo_messages_relayed_total", "counter",
           "Messages whose frame was written to the platform's robot.", m.messages_relayed.load());
  page.one("mirvo_answers_sent_total", "counter", "The robot's answers sent into WeChat.",
           m.answers_sent.load());
  page.one("mirvo_answers_not_sent_total", "counter",
           "The robot's answers that WeChat did not take.", m.answers_not_sent.load());
  page.one("mirvo_file_answers_total", "counter",
           "Picture and voice answers saved instead of sent.", m.file_answers.load());
  page.one("mirvo_messages_forwarded_total", "counter", "Messages forwarded by a listen rule.",
           m.messages_forwarded.load());
  page.one("mirvo_red_packet_notices_total", "counter", "Red-packet notices sent.",
           m.red_packet_notices.load());
  page.one("mirvo_mass_messages_sent_total", "counter", "Mass messages WeChat took.",
           m.mass_messages_sent.load());
  // Loaded once, so the test and the subtraction see the same number. 0 stays 0 instead of
  // wrapping round to a huge unsigned value, 1 gives 0 and 4 gives 3.
  const std::uint64_t connections = m.platform_connections.load();
  page.one("mirvo_platform_reconnects_total", "counter",
           "Connections to the platform after the first.", connections > 0 ? connections - 1 : 0);
  page.one("mirvo_platform_link_up", "gauge", "1 while a connection to the platform is up.",
           platform_link_up() ? 1 : 0);
  page.one("mirvo_wechat_logged_in", "gauge", "1 while logged in to WeChat.",
           m.wechat_logged_in.load() ? 1 : 0);
  page.one("mirvo_pending_messages", "gauge",
           "Messages queued for the dispatcher and frames kept for the platform.",
           wechat::incoming_count() + m.platform_kept.load());
  // Taken once for all three samples, so the kinds come from the same call.
  const JournalUnfinished unfinished = journal_unfinished();
  page.family("mirvo_journal_unfinished_entries", "gauge",
              "Journal entries not yet done (what a restart would take up).");
  page.sample("mirvo_journal_unfinished_entries", unfinished.messages, "kind=\"message\"");
  page.sample("mirvo_journal_unfinished_entries", unfinished.answers, "kind=\"answer\"");
  page.sample("mirvo_journal_unfinished_entries", unfinished.records, "kind=\"record\"");
  page.one("mirvo_journal_bytes", "gauge", "Bytes the journal file holds.", journal_file_bytes());
  page.one("mirvo_chat_record_write_failures_total", "counter",
           "Chat-record writes that failed (their entries kept for a later try).",
           m.chat_record_write_failures.load());
  page.one("mirvo_last_message_received_timestamp_seconds", "gauge",
           "When the last message was taken (0: none since the start).",
           m.last_message_received.load());
  relay_latency(page, m);
  page.family("mirvo_build_info", "gauge", "The robot's version.");
  // The version is a label, as the format's values are numbers; the value is a constant 1.
  page.sample("mirvo_build_info", 1, "version=\"" MIRVO_VERSION "\"");
  process_figures(page);
  return page.text();
}

// Looks for a line that starts with the whole series followed by a blank, so mirvo_journal_bytes
// would not match a longer name or the same name with labels. Comment lines start with '#' and are
// passed over. The first match wins, and a last line without a newline still counts.
std::optional<double> metrics_sample(std::string_view page, std::string_view series) {
  for (std::size_t at = 0; at < page.size();) {
    std::size_t end = page.find('\n', at);
    if (end == std::string_view::npos) end = page.size();
    const std::string_view line = page.substr(at, end - at);
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ')
      return std::strtod(std::string(line.substr(series.size() + 1)).c_str(), nullptr);
    at = end + 1;
  }
  return std::nullopt;
}

// Looks at the timer alone: a lost login or platform link leaves this at 200 and shows in
// readiness() instead.
ProbeAnswer health() {
  if (timer_running()) return {200, "ok\n"};
  return {503, "the 1.5-second timer is not running\n"};
}

// Both conditions are tested even when the first fails, so an answer can name two reasons.
ProbeAnswer readiness() {
  std::string reasons;
  if (!metrics().wechat_logged_in.load()) reasons += "not logged in to WeChat\n";
  if (!platform_link_up()) reasons += "platform link down\n";
  if (reasons.empty()) return {200, "ready\n"};
  return {503, reasons};
}

// Returns true without touching `error` when no address is set or a server already runs. A login
// page that cannot be served is no failure either; only the listening itself is.
bool start_metrics_server(std::string& error, std::string* warning) {
  const Settings& settings = app().settings;
  const std::string& listen = settings.metrics_listen;
  ServerState& s = server();
  if (listen.empty() || s.server) return true;
  // The login page hands out logins: beyond loopback only with a token.
  HttpRoutes routes;
  // Serves as both switch and text: while it is empty the login page is served, otherwise it holds
  // the reason.
  std::string page_off;
  bool told = false;  // a token file was named but cannot serve
  if (!settings.web_token_file.empty()) {
    // A named token file counts on loopback too: if it cannot be used, the login page is withheld
    // rather than served without a token.
    told = !read_token_file(settings.web_token_file, routes.token, page_off);
  } else if (!loopback_listen(listen)) {
    page_off = "on " + listen +
               ", beyond loopback, the login page needs a token: set [web] "
               "token_file";
  }
  if (!page_off.empty()) page_off = "the login page is not served: " + page_off;
  // Takes a copy of the reason, since the handler outlives this call.
  routes.handler = [page_off](std::string_view path) { return answer(path, page_off); };
  // The token covers the login page's paths only; metrics and the two probes answer without it.
  routes.guarded = robot_page_path;
  // Held locally until it listens, so a failed start leaves the state empty and a later call can
  // try again.
  auto started = std::make_unique<HttpServer>();
  if (!started->start(listen, std::move(routes), error)) return false;
  // Asked before the move below, which leaves `started` null.
  const int port = started->port();
  s.server = std::move(started);
  write_log("metrics, health and readiness" +
            std::string(page_off.empty() ? " and the login page" : "") + " served on " + listen +
            " (port " + std::to_string(port) + ")");
  if (!page_off.empty()) write_log(page_off);
  // The caller is warned only about a token file that was named; a missing one beyond loopback is
  // just logged.
  if (told && warning) *warning = page_off;
  return true;
}

int metrics_server_port() { return server().server ? server().server->port() : 0; }

}  // namespace mirvo::robot
