#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "core/text_util.h"
#include "standin/impl.h"
#include "standin/media.h"

namespace mirvo::standin {

namespace {
// Belongs to the request this thread is serving. The handler runs inside dispatch on the same
// thread, so dispatch can clear this before the call and copy it into the record afterwards.
thread_local std::string t_rejection;
}  // namespace

// The first reason wins: after reject("a") and reject("b") in one request, the record holds "a".
void reject(const std::string& reason) {
  if (t_rejection.empty()) t_rejection = reason;
}

// One writer and one reader per serving thread: making them from their
// builders costs more than a small answer's JSON, which is in the measured
// relay path.
std::string json_text(const Json::Value& v) {
  thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return std::unique_ptr<Json::StreamWriter>(b.newStreamWriter());
  }();
  std::ostringstream out;
  writer->write(v, &out);
  return std::move(out).str();
}

// Returns false when the text does not parse; the parser's error text is dropped, so callers learn
// only that it failed.
bool parse_json(const std::string& text, Json::Value& out) {
  thread_local const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder b;
    b["collectComments"] = false;
    return std::unique_ptr<Json::CharReader>(b.newCharReader());
  }();
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
}

// Wall-clock milliseconds since the epoch, used for job due times, login times and, divided by
// 1000, the CreateTime of messages.
long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Draws n characters, from the 62 letters and digits when alphabet is null. A given alphabet must
// hold at least one character, because its length is the divisor below.
std::string random_token(std::size_t n, const char* alphabet) {
  static const char kDefault[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const char* a = alphabet ? alphabet : kDefault;
  std::size_t len = std::strlen(a);
  // Each thread seeds its own generator, so drawing tokens needs no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += a[gen() % len];
  return s;
}

Response json_response(const Json::Value& v, bool compressible) {
  Response r;
  r.content_type = "application/json; charset=UTF-8";
  r.body = json_text(v);
  r.compressible = compressible;
  return r;
}

Response text_response(int status, const std::string& body, const std::string& type) {
  Response r;
  r.status = status;
  r.content_type = type;
  r.body = body;
  r.compressible = true;
  return r;
}

// Lowercases both names before comparing; if a header was sent twice, the first one recorded is
// returned.
std::string RecordedRequest::header(const std::string& name) const {
  const std::string want = ascii_lower(name);
  for (const auto& [k, v] : headers)
    if (ascii_lower(k) == want) return v;
  return "";
}

RobotScript RobotScript::standard() {
  RobotScript s;
  // Order matters, since the first matching keyword wins: a text with both "图片" and "价格" gets the
  // picture. The file names must be keys that the Standin constructor puts into files.
  s.rules = {
      {"图片", "", 2, "robot.png"},
      {"语音", "", 6, "robot.mp3"},
      {"太快", "[vs=high_freq]", 1, ""},
      {"停止", "[vs=robot_stopped]", 1, ""},
      {"价格", "您好，价格请以官网报价单为准，本周下单有优惠。", 1, ""},
      {"退货", "退货请在订单页面申请，我们会在24小时内处理。", 1, ""},
  };
  return s;
}

// ---- Impl helpers --------------------------------------------------------------

std::string Impl::host_port(const std::string& host) const {
  return host + ":" +
         std::to_string(hub->wechat_server ? hub->wechat_server->port() : hub->opt.wechat_port);
}

int Impl::platform_port() const {
  return hub->platform_server ? hub->platform_server->port() : hub->opt.platform_port;
}

void Impl::add_route(const std::string& key) {
  std::lock_guard lock(hub->route_m);
  hub->routes[key] = this;
}

Impl* Impl::route(const std::string& key) const {
  std::lock_guard lock(route_m);
  auto it = routes.find(key);
  return it == routes.end() ? nullptr : it->second;
}

std::string Impl::api_host_name() const {
  switch (opt.api_host_role) {
    case 1:
      return opt.secondary_host;
    case 2:
      return opt.international_host;
    // Covers role 0 and also values outside 0 to 2.
    default:
      return opt.primary_host;
  }
}

// Runs fn on the worker thread, not on the caller's. A delay of 0 makes it due on the worker's
// next pass.
void Impl::schedule(long long delay_ms, std::function<void()> fn) {
  std::lock_guard lock(m);
  jobs.push_back({now_ms() + delay_ms, std::move(fn)});
  // Wakes the worker so that it works out its sleep again; otherwise a job due in 50 ms could wait
  // out a sleep of up to a second.
  jobs_cv.notify_all();
  touch();
}

void Impl::worker_loop() {
  std::unique_lock lock(m);
  while (!stopping) {
    long long now = now_ms();
    std::vector<std::function<void()>> due;
    long long next = -1;
    for (auto it = jobs.begin(); it != jobs.end();) {
      if (it->due_ms <= now) {
        due.push_back(std::move(it->fn));
        it = jobs.erase(it);
      } else {
        next = next < 0 ? it->due_ms : std::min(next, it->due_ms);
        ++it;
      }
    }
    if (!due.empty()) {
      lock.unlock();
      for (auto& fn : due) fn();
      lock.lock();
      continue;
    }
    // Without timed work it sleeps until some comes (or the stop).
    if (next < 0)
      jobs_cv.wait(lock);
    else
      jobs_cv.wait_for(lock, std::chrono::milliseconds(std::max<long long>(1, next - now)));
  }
}

// Works in three steps: choose a fault and record the request under the lock, produce the answer
// without it, then lock again to complete the record. A request that is still being held open is
// therefore already visible in requests().
Response Impl::dispatch(Side side, const Request& r,
                        const std::function<Response(const Request&)>& handler) {
  std::optional<Fault> hit;
  long long seq;
  {
    std::lock_guard lock(m);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      // Refuse faults are used up by refuse() and must not be spent on a request here.
      if (it->side != side || it->kind == Fault::refuse) continue;
      if (!it->path.empty() && r.path.find(it->path) == std::string::npos) continue;
      // Copied, because the next line may erase the element while the kind and sizes are still
      // needed below.
      hit = *it;
      // A count of 2 drops to 1 on the first hit, and the fault is erased on the second. Counts of
      // 0 or below are not decremented, so such a fault stays until clear_faults.
      if (it->count > 0 && --it->count == 0) faults.erase(it);
      // One fault at most applies to a request, in the order they were added; a second fault for
      // the same path waits for a later request.
      break;
    }
    RecordedRequest rec;
    rec.side = side;
    rec.tls = r.tls;
    rec.method = r.method;
    rec.host = r.header("Host");
    rec.target = r.target;
    rec.headers = r.headers;
    rec.body = r.body;
    // The number finds this record again later; a position would not do, as the deque may be
    // trimmed from the front while the handler runs.
    rec.seq = seq = ++request_seq;
    requests.push_back(std::move(rec));
    while (requests.size() > opt.record_limit) requests.pop_front();
    touch();
  }
  // Threads serve many requests, so a reason left by the previous one must go before the handler
  // runs.
  t_rejection.clear();
  Response resp;
  if (hit && hit->kind == Fault::drop) {
    resp.drop = true;
  } else {
    if (hit && hit->kind == Fault::delay) {
      std::unique_lock lock(m);
      // Waits with stopping as the predicate, so that a shutdown cuts the delay short. The lock
      // ends with this block, and the request then reaches the handler as usual.
      cv.wait_for(lock, std::chrono::milliseconds(hit->delay_ms), [&] { return stopping.load(); });
    }
    if (hit && hit->kind == Fault::empty) {
      resp = text_response(200, "");
    } else if (hit && hit->kind == Fault::malformed) {
      // Begins like a normal answer and breaks off into HTML, so it is not valid JSON.
      resp = text_response(200, "{\"BaseResponse\":{\"Ret\":0,<html>busy</html>");
    } else if (hit && hit->kind == Fault::oversized) {
      std::string body = "{\"BaseResponse\":{\"Ret\":0,\"ErrMsg\":\"";
      // The opening is kept whole: a size of 10 leaves it unpadded, while a size of 1000000 pads
      // it with blanks to exactly that many bytes.
      body.resize(std::max(hit->size, body.size()), ' ');
      resp = text_response(200, body);
    } else if (hit && hit->kind == Fault::status) {
      resp = text_response(hit->http_status, "error " + std::to_string(hit->http_status) + "\n");
    } else {
      resp = handler(r);
    }
  }
  std::lock_guard lock(m);
  // Searches from the newest record. If record_limit or clear_records has removed it meanwhile,
  // the loop finds nothing and the answer simply goes unrecorded.
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    if (it->seq != seq) continue;
    // Status 0 marks a dropped request, for which the client got no answer.
    it->status = resp.drop ? 0 : resp.status;
    if (!resp.drop) it->answer = resp.body;
    it->rejection = t_rejection;
    break;
  }
  touch();
  return resp;
}

// Answers true once for each use of a refuse fault and counts it down as dispatch does. The
// fault's path is not looked at, and nothing is recorded.
bool Impl::refuse(Side side) {
  std::lock_guard lock(m);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->side != side || it->kind != Fault::refuse) continue;
    if (it->count > 0 && --it->count == 0) faults.erase(it);
    return true;
  }
  return false;
}

// ---- demo ------------------------------------------------------------------------

void Impl::demo_tick() {
  if (stopping) return;
  bool ready;
  {
    std::lock_guard lock(m);
    // A robot that stopped syncing should not leave an ever longer queue.
    ready = session && session->initialised && !session->ended && pending_add.size() < 50;
  }
  if (ready) {
    const Scenario s = owner->scenario();
    // With several accounts each has its own names.
    const std::string suffix = opt.accounts > 1 ? "-" + std::to_string(index) : "";
    auto nick = [&](const std::string& n) { return s.resolve(n + suffix); };
    auto person = [&](const std::string& seed) {
      return opt.accounts > 1 ? account_user_name(person_name(seed), index) : person_name(seed);
    };
    std::string customers = nick("客户一群");
    std::string wu = person("wu");
    switch (demo_step++ % 8) {
      case 0:
        owner->inject_text(nick("张三"), "你好，在吗？");
        break;
      case 1:
        owner->inject_group_text(customers, wu, "大家好，请问有人在吗");
        break;
      case 2:
        owner->inject_text(nick("张三"), "这个产品的价格是多少？");
        break;
      case 3:
        owner->inject_group_text(customers, wu, "请问怎么办理退货？", true);
        break;
      case 4:
        owner->inject_image(person("li"));
        break;
      case 5:
        owner->inject_system_notice(customers, "收到红包，请在手机上查看");
        break;
      case 6:
        owner->inject_text(person("kim"), "能发张图片看看吗");
        break;
      default:
        owner->inject_text(person("anna"), "好的，谢谢！");
        break;
    }
  }
  schedule(opt.demo_interval_ms, [this] { demo_tick(); });
}

// ---- Standin -------------------------------------------------------------------------

namespace {

// Account i's options in a stand-in of several: its own login host and
// platform sign-in.
Options account_options(Options o, int i) {
  const std::string n = std::to_string(i);
  const std::size_t dot = o.login_host.find('.');
  o.login_host.insert(dot == std::string::npos ? o.login_host.size() : dot, n);
  o.site_name += n;
  o.account += n;
  o.joint_account_10000 += n;
  return o;
}

// An account of a stand-in of several is built as a stand-in of one, then joined to the hub.
Options one_account(Options o) {
  o.accounts = 1;
  return o;
}

}  // namespace

Standin::Standin(Options options, Scenario scenario) : impl_(std::make_unique<Impl>()) {
  const int n = std::max(1, options.accounts);
  options.accounts = n;
  const Options base = options;
  const Scenario base_scenario = n > 1 ? scenario : Scenario{};
  if (n > 1) {
    options = account_options(std::move(options), 1);
    scenario = scenario.for_account(1);
  }
  impl_->opt = std::move(options);
  impl_->owner = this;
  impl_->sc = std::move(scenario);
  impl_->robot = RobotScript::standard();
  impl_->files["robot.png"] = MediaBody{"image/png", avatar_png("robot", 96)};
  impl_->files["robot.bmp"] = MediaBody{"image/bmp", avatar_bmp("robot")};
  impl_->files["robot.mp3"] = MediaBody{"audio/mpeg", silent_mp3()};
  if (n > 1) {
    impl_->add_route("login:" + impl_->opt.login_host);
    impl_->add_route("uin:" + impl_->sc.uin);
  }
  for (int i = 2; i <= n; ++i)
    impl_->others.push_back(std::unique_ptr<Standin>(
        new Standin(*impl_, i, account_options(base, i), base_scenario.for_account(i))));
}

Standin::Standin(Impl& hub, int index, Options options, Scenario scenario)
    : Standin(one_account(std::move(options)), std::move(scenario)) {
  impl_->opt.accounts = hub.opt.accounts;
  impl_->hub = &hub;
  impl_->index = index;
  impl_->accounts.clear();
  hub.accounts.push_back(impl_.get());
  impl_->add_route("login:" + impl_->opt.login_host);
  impl_->add_route("uin:" + impl_->sc.uin);
}

Standin::~Standin() {
  if (impl_->hub != impl_.get()) return;
  stop();
  impl_->others.clear();
  if (impl_->made_state_dir) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->state_dir, ec);
  }
}

namespace {

// The WeChat and platform servers and the timed work. A restart binds the
// ports the previous start took and serves the same TLS material, so clients
// that read the CA file once keep trusting the server.
bool open_services(Impl& d, std::string* error) {
  const int wechat_port = d.wechat_server ? d.wechat_server->port() : d.opt.wechat_port;
  const int platform_port = d.platform_server ? d.platform_server->port() : d.opt.platform_port;

  // Connections are refused before they are told apart: by the hub's faults.
  Handlers wh;
  wh.refuse = [&d] { return d.refuse(Side::wechat); };
  wh.http = [&d](const Request& r) {
    Impl& a = d.wechat_route(r);
    return a.dispatch(Side::wechat, r, [&a](const Request& q) { return a.wechat_http(q); });
  };
  Handlers ph;
  ph.refuse = [&d] { return d.refuse(Side::platform); };
  ph.http = [&d](const Request& r) {
    Impl& a = d.platform_route(r);
    return a.dispatch(Side::platform, r, [&a](const Request& q) { return a.platform_http(q); });
  };
  ph.ws_check = [&d](const Request& r) { return d.platform_route(r).ws_check(r); };
  ph.ws_open = [&d](std::shared_ptr<WsPeer> p, const Request& r) {
    d.platform_route(r).ws_open(std::move(p));
  };
  ph.ws_message = [&d](WsPeer& p, const std::string& t) {
    d.platform_route(p.request()).ws_message(p, t);
  };
  ph.ws_closed = [&d](WsPeer& p) { d.platform_route(p.request()).ws_closed(p); };
  ph.ws_unsent = [&d](WsPeer& p, std::vector<std::string> frames) {
    d.platform_route(p.request()).ws_unsent(std::move(frames));
  };
  ph.ws_pong = [&d](WsPeer& p) {
    Impl& a = d.platform_route(p.request());
    std::lock_guard lock(a.m);
    ++a.pongs;
    a.touch();
  };
  auto wechat = std::make_unique<Server>(wh, d.tls, 0);
  auto platform = std::make_unique<Server>(ph, nullptr, d.opt.ws_ping_interval_ms);
  if (!wechat->listen(d.opt.bind_address, wechat_port, error) ||
      !platform->listen(d.opt.bind_address, platform_port, error))
    return false;
  d.wechat_server = std::move(wechat);
  d.platform_server = std::move(platform);
  for (Impl* a : d.accounts) a->stopping = false;
  d.wechat_server->start();
  d.platform_server->start();
  for (Impl* a : d.accounts) {
    a->worker = std::thread([a] { a->worker_loop(); });
    if (a->opt.demo) a->schedule(a->opt.demo_interval_ms, [a] { a->demo_tick(); });
  }
  return true;
}

// Held polls end, every connection is cut and the ports close; the session,
// the scenario and the records stay. Timed work (delayed robot answers, the
// demo script) goes, as it would with a killed process.
void close_services(Impl& d) {
  for (Impl* a : d.accounts) {
    std::lock_guard lock(a->m);
    a->stopping = true;
    a->touch();
  }
  if (d.wechat_server) d.wechat_server->stop();
  if (d.platform_server) d.platform_server->stop();
  for (Impl* a : d.accounts) {
    if (a->worker.joinable()) a->worker.join();
    std::lock_guard lock(a->m);
    a->peers.clear();
    a->jobs.clear();
    a->touch();
  }
}

}  // namespace

bool Standin::start(std::string* error) {
  if (impl_->hub != impl_.get()) return impl_->hub->owner->start(error);
  Impl& d = *impl_;
  if (d.started) return true;
  auto fail = [&](const std::string& e) {
    if (error) *error = e;
    stop();
    return false;
  };
  // A restart keeps its folder: the CA file clients were pointed at stays where it was.
  if (d.state_dir.empty() && d.opt.state_dir.empty()) {
    char tmpl[] = "/tmp/mirvo-standin-XXXXXX";
    if (!mkdtemp(tmpl)) return fail("cannot make a state folder under /tmp");
    d.state_dir = tmpl;
    d.made_state_dir = true;
  } else if (d.state_dir.empty()) {
    d.state_dir = d.opt.state_dir;
  }
  std::error_code ec;
  std::filesystem::create_directories(d.state_dir, ec);
  if (ec) return fail(d.state_dir + ": " + ec.message());

  if (!d.tls) {
    std::vector<std::string> names;
    for (const auto* h : {&d.opt.primary_host, &d.opt.secondary_host, &d.opt.international_host}) {
      names.push_back(*h);
      names.push_back("webpush." + *h);
    }
    for (const auto* h : {&d.opt.upload_host, &d.opt.analytics_host}) names.push_back(*h);
    // The wildcard covers one label under the domain: every account's login
    // host there is named only once, by it, so a fleet's certificate stays small.
    const std::string under = "." + d.opt.domain;
    for (const Impl* a : d.accounts) {
      const std::string& h = a->opt.login_host;
      const bool covered = h.size() > under.size() &&
                           h.compare(h.size() - under.size(), under.size(), under) == 0 &&
                           h.find('.') == h.size() - under.size();
      if (!covered || a == &d) names.push_back(h);
    }
    names.push_back("*." + d.opt.domain);
    names.push_back("localhost");
    names.push_back("127.0.0.1");
    if (d.opt.platform_host != "127.0.0.1" && d.opt.platform_host != "localhost")
      names.push_back(d.opt.platform_host);
    auto tls = std::make_shared<TlsMaterial>();
    std::string tls_error;
    if (!make_tls_material(names, *tls, &tls_error)) return fail(tls_error);
    d.tls = std::move(tls);
  }
  d.ca_file = d.state_dir + "/ca.pem";
  {
    std::ofstream out(d.ca_file, std::ios::binary | std::ios::trunc);
    out << d.tls->ca_pem;
    if (!out) return fail(d.ca_file + ": cannot be written");
  }

  std::string e;
  if (!open_services(d, &e)) return fail(e);
  if (d.opt.control_port >= 0) {
    const int port = d.control_server ? d.control_server->port() : d.opt.control_port;
    Handlers ch;
    ch.http = [&d](const Request& r) { return d.control_route(r); };
    d.control_server = std::make_unique<Server>(ch, nullptr, 0);
    if (!d.control_server->listen("127.0.0.1", port, &e)) return fail(e);
    d.control_server->start();
  }
  {
    std::ofstream out(d.state_dir + "/settings.ini", std::ios::binary | std::ios::trunc);
    out << settings_ini();
  }
  if (d.accounts.size() > 1)
    for (const Impl* a : d.accounts) {
      std::ofstream out(d.state_dir + "/settings.ini." + std::to_string(a->index),
                        std::ios::binary | std::ios::trunc);
      out << a->owner->settings_ini();
    }
  d.started = true;
  return true;
}

void Standin::stop() {
  if (impl_->hub != impl_.get()) return impl_->hub->owner->stop();
  Impl& d = *impl_;
  if (d.control_server) d.control_server->stop();
  close_services(d);
  std::lock_guard lock(d.m);
  d.started = false;
}

bool Standin::restart(int down_ms, std::string* error) {
  if (impl_->hub != impl_.get()) return impl_->hub->owner->restart(down_ms, error);
  Impl& d = *impl_;
  if (!d.started) {
    if (error) *error = "not running";
    return false;
  }
  close_services(d);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::max(down_ms, 0)));
  return open_services(d, error);
}

int Standin::accounts() const { return static_cast<int>(impl_->hub->accounts.size()); }
Standin& Standin::account(int i) { return *impl_->hub->accounts.at(i - 1)->owner; }
const Standin& Standin::account(int i) const { return *impl_->hub->accounts.at(i - 1)->owner; }

int Standin::wechat_port() const {
  const Impl& h = *impl_->hub;
  return h.wechat_server ? h.wechat_server->port() : -1;
}
int Standin::platform_port() const {
  const Impl& h = *impl_->hub;
  return h.platform_server ? h.platform_server->port() : -1;
}
int Standin::control_port() const {
  const Impl& h = *impl_->hub;
  return h.control_server ? h.control_server->port() : -1;
}
const Options& Standin::options() const { return impl_->opt; }
std::string Standin::state_dir() const { return impl_->hub->state_dir; }
std::string Standin::ca_file() const { return impl_->hub->ca_file; }

std::string Standin::login_host() const { return impl_->host_port(impl_->opt.login_host); }
std::string Standin::api_host() const { return impl_->host_port(impl_->api_host_name()); }
std::string Standin::push_host() const {
  return impl_->host_port("webpush." + impl_->api_host_name());
}
std::string Standin::upload_host() const { return impl_->host_port(impl_->opt.upload_host); }
std::string Standin::chat_host() const {
  return impl_->opt.platform_host + ":" + std::to_string(platform_port());
}

std::string Standin::settings_ini() const {
  const Impl& d = *impl_;
  std::string s;
  s += "; Points the robot at the stand-in services (mirvo-standin).\n";
  s += "[wechat]\n";
  s += "login_host = " + d.host_port(d.opt.login_host) + "\n";
  s += "primary_host = " + d.host_port(d.opt.primary_host) + "\n";
  s += "secondary_host = " + d.host_port(d.opt.secondary_host) + "\n";
  s += "international_host = " + d.host_port(d.opt.international_host) + "\n";
  s += "upload_host = " + d.host_port(d.opt.upload_host) + "\n";
  s += "analytics_host = " + d.host_port(d.opt.analytics_host) + "\n";
  s += "cookie_domain = ." + d.opt.domain + "\n";
  s += "\n[platform]\n";
  s += "chat_host = " + chat_host() + "\n";
  s += "joint_account_10000 = " + d.opt.joint_account_10000 + "\n";
  s += "\n[tls]\n";
  s += "verify = true\n";
  s += "ca_file = " + d.hub->ca_file + "\n";
  return s;
}

// ---- login ----

void Standin::scan() {
  std::lock_guard lock(impl_->m);
  auto it = impl_->logins.find(impl_->latest_uuid);
  // No QR login has been issued yet, so there is nothing to scan.
  if (it == impl_->logins.end()) return;
  // A negative time means "not yet"; a second scan keeps the time of the first.
  if (it->second.scanned_ms < 0) it->second.scanned_ms = now_ms();
  impl_->touch();
}

void Standin::confirm() {
  std::lock_guard lock(impl_->m);
  auto it = impl_->logins.find(impl_->latest_uuid);
  if (it == impl_->logins.end()) return;
  long long now = now_ms();
  // Confirming an unscanned login gives both steps the same time, so a login is not confirmed
  // without having been scanned.
  if (it->second.scanned_ms < 0) it->second.scanned_ms = now;
  if (it->second.confirmed_ms < 0) it->second.confirmed_ms = now;
  impl_->touch();
}

bool Standin::logged_in() const {
  std::lock_guard lock(impl_->m);
  return impl_->session && !impl_->session->ended;
}

// Still gives the values after end_session, which only marks the session as ended; after
// expire_session there is none and the result is empty.
std::optional<Standin::SessionValues> Standin::session() const {
  std::lock_guard lock(impl_->m);
  if (!impl_->session) return std::nullopt;
  const Session& s = *impl_->session;
  return SessionValues{s.skey, s.wxsid, s.wxuin, s.pass_ticket, s.data_ticket};
}

// ---- events ----

Scenario Standin::scenario() const {
  std::lock_guard lock(impl_->m);
  return impl_->sc;
}

namespace {

// Fills in the full set of message fields with neutral values; callers then overwrite the few that
// their message type needs.
Json::Value base_msg(Impl& d, const std::string& from, const std::string& to, int type,
                     const std::string& content) {
  Json::Value m;
  long long n = ++d.next_msg_id;
  // Each n adds 7919, more than the 999 the clock part can vary by, so ids keep rising without
  // repeats. With n = 1 and 250 ms the id is 4000000000000008169, which fits a signed 64-bit
  // number.
  std::string id = std::to_string(4000000000000000000LL + n * 7919 + (now_ms() % 1000));
  m["MsgId"] = id;
  m["FromUserName"] = from;
  m["ToUserName"] = to;
  m["MsgType"] = type;
  m["Content"] = content;
  m["Status"] = 3;
  m["ImgStatus"] = 1;
  m["CreateTime"] = static_cast<Json::Int64>(now_ms() / 1000);
  m["VoiceLength"] = 0;
  m["PlayLength"] = 0;
  m["FileName"] = "";
  m["FileSize"] = "";
  m["MediaId"] = "";
  m["Url"] = "";
  m["AppMsgType"] = 0;
  m["StatusNotifyCode"] = 0;
  m["StatusNotifyUserName"] = "";
  Json::Value rec;
  rec["UserName"] = "";
  rec["NickName"] = "";
  rec["QQNum"] = 0;
  rec["Content"] = "";
  rec["Signature"] = "";
  rec["Alias"] = "";
  rec["Scene"] = 0;
  rec["VerifyFlag"] = 0;
  rec["AttrStatus"] = 0;
  rec["Sex"] = 0;
  rec["Ticket"] = "";
  rec["OpCode"] = 0;
  m["RecommendInfo"] = rec;
  m["ForwardFlag"] = 0;
  Json::Value app;
  app["AppID"] = "";
  app["Type"] = 0;
  m["AppInfo"] = app;
  m["HasProductId"] = 0;
  m["Ticket"] = "";
  m["ImgHeight"] = 0;
  m["ImgWidth"] = 0;
  m["SubMsgType"] = 0;
  m["NewMsgId"] = static_cast<Json::UInt64>(std::stoull(id));
  m["OriContent"] = "";
  m["EncryFileName"] = "";
  return m;
}

// The name the account has in a group: its DisplayName there, else its NickName.
std::string self_name_in(const Scenario& sc, const std::string& group) {
  if (const Group* g = sc.find_group(group))
    for (const auto& mb : g->members)
      if (mb.user_name == sc.self.user_name && !mb.display_name.empty()) return mb.display_name;
  return sc.self.nick_name;
}

}  // namespace

// Takes the message over, so the inject methods read its MsgId before calling this.
void Impl::add_msg(Json::Value msg) {
  pending_add.append(std::move(msg));
  touch();
}

std::string Standin::inject_text(const std::string& from, const std::string& content) {
  Change change(*impl_);
  Impl& d = *impl_;
  Json::Value m = base_msg(d, from, d.sc.self.user_name, 1, content);
  std::string id = m["MsgId"].asString();
  d.add_msg(std::move(m));
  return id;
}

std::string Standin::inject_group_text(const std::string& group, const std::string& member,
                                       const std::string& content, bool mention_self) {
  Change change(*impl_);
  Impl& d = *impl_;
  // A group message comes from the group, and its real sender stands in front of the text. Member
  // "@ab" mentioning an account called Bot with "hi" gives "@ab:<br/>@Bot", a U+2005 space, then
  // "hi".
  std::string text = member + ":<br/>";
  if (mention_self) text += "@" + self_name_in(d.sc, group) + "\u2005";
  text += content;
  Json::Value m = base_msg(d, group, d.sc.self.user_name, 1, text);
  std::string id = m["MsgId"].asString();
  d.add_msg(std::move(m));
  return id;
}

std::string Standin::inject_image(const std::string& from, const std::string& member,
                                  std::optional<MediaBody> media) {
  Change change(*impl_);
  Impl& d = *impl_;
  MediaBody body = media ? *media : MediaBody{"image/png", avatar_png(from + member, 120)};
  // Escaped XML, with length set to the real size of the body; this has to be read before the body
  // is moved away below.
  std::string xml = "&lt;?xml version=\"1.0\"?&gt;<br/>&lt;msg&gt;&lt;img length=\"" +
                    std::to_string(body.data.size()) +
                    "\" hdlength=\"0\" /&gt;<br/>&lt;/msg&gt;<br/>";
  Json::Value m =
      base_msg(d, from, d.sc.self.user_name, 3, member.empty() ? xml : member + ":<br/>" + xml);
  m["ImgHeight"] = 120;
  m["ImgWidth"] = 120;
  std::string id = m["MsgId"].asString();
  // Stored under the MsgId before the message is queued, so the picture is there by the time a
  // client can learn its id.
  d.msg_images[id] = std::move(body);
  d.add_msg(std::move(m));
  return id;
}

std::string Standin::inject_voice(const std::string& from, const std::string& member,
                                  std::optional<MediaBody> media) {
  Change change(*impl_);
  Impl& d = *impl_;
  MediaBody body = media ? *media : MediaBody{"audio/mp3", silent_mp3()};
  std::string xml = "&lt;msg&gt;&lt;voicemsg endflag=\"1\" length=\"" +
                    std::to_string(body.data.size()) + "\" voicelength=\"1045\" /&gt;&lt;/msg&gt;";
  Json::Value m =
      base_msg(d, from, d.sc.self.user_name, 34, member.empty() ? xml : member + ":<br/>" + xml);
  // Repeats the voicelength written in the XML above; the two must stay equal. It is fixed and
  // does not follow the length of a supplied recording.
  m["VoiceLength"] = 1045;
  std::string id = m["MsgId"].asString();
  d.msg_voices[id] = std::move(body);
  d.add_msg(std::move(m));
  return id;
}

std::string Standin::inject_system_notice(const std::string& from, const std::string& content) {
  Change change(*impl_);
  Impl& d = *impl_;
  Json::Value m = base_msg(d, from, d.sc.self.user_name, 10000, content);
  std::string id = m["MsgId"].asString();
  d.add_msg(std::move(m));
  return id;
}

std::string Standin::inject_status_notify(std::vector<std::string> chats) {
  Change change(*impl_);
  Impl& d = *impl_;
  if (chats.empty())
    for (const auto& g : d.sc.groups) chats.push_back(g.user_name);
  std::string list;
  // Commas go between names only: "@@a" and "@@b" become "@@a,@@b".
  for (const auto& c : chats) list += (list.empty() ? "" : ",") + c;
  // Sent from the account to itself. The list goes into the content and again into
  // StatusNotifyUserName, so both must be built from the same text.
  Json::Value m = base_msg(d, d.sc.self.user_name, d.sc.self.user_name, 51,
                           "&lt;msg&gt;<br/>&lt;op id='4'&gt;<br/>&lt;username&gt;" + list +
                               "&lt;/username&gt;<br/>&lt;/op&gt;<br/>&lt;/msg&gt;");
  m["StatusNotifyCode"] = 4;
  m["StatusNotifyUserName"] = list;
  std::string id = m["MsgId"].asString();
  d.add_msg(std::move(m));
  return id;
}

std::string Standin::add_friend(const std::string& nick_name, std::string user_name) {
  Change change(*impl_);
  Impl& d = *impl_;
  Person p;
  // The time and the contact count go into the seed, so two friends with the same nickname get
  // different seeds even within one millisecond.
  p.user_name = user_name.empty() ? person_name("new:" + nick_name + std::to_string(now_ms()) +
                                                std::to_string(d.sc.contacts.size()))
                                  : std::move(user_name);
  p.nick_name = nick_name;
  d.sc.contacts.push_back(p);
  d.pending_mod.append(d.contact_json(p));
  d.touch();
  return p.user_name;
}

std::string Standin::add_group(Group group) {
  Change change(*impl_);
  Impl& d = *impl_;
  d.sc.groups.push_back(group);
  // Drops the entry kept for this UserName, as add_group_member and rename also do after changing
  // a group.
  d.group_texts.erase(group.user_name);
  d.pending_mod.append(d.group_json(group));
  d.touch();
  return group.user_name;
}

std::string Standin::add_group_member(const std::string& group, Member member) {
  Change change(*impl_);
  Impl& d = *impl_;
  for (auto& g : d.sc.groups) {
    if (g.user_name != group) continue;
    if (member.user_name.empty())
      member.user_name = person_name("member:" + member.nick_name + std::to_string(now_ms()) +
                                     std::to_string(g.members.size()));
    g.members.push_back(member);
    d.group_texts.erase(g.user_name);
    d.pending_mod.append(d.group_json(g));
    d.touch();
    return member.user_name;
  }
  // No such group: nothing was added or queued, and the empty string tells the caller so.
  return "";
}

// Looks through contacts and groups alike and queues a changed entry for each match; an unknown
// name changes nothing.
void Standin::rename(const std::string& user_name, const std::string& nick_name) {
  Change change(*impl_);
  Impl& d = *impl_;
  for (auto& p : d.sc.contacts)
    if (p.user_name == user_name) {
      p.nick_name = nick_name;
      d.pending_mod.append(d.contact_json(p));
    }
  for (auto& g : d.sc.groups)
    if (g.user_name == user_name) {
      g.nick_name = nick_name;
      d.group_texts.erase(g.user_name);
      d.pending_mod.append(d.group_json(g));
    }
  d.touch();
}

void Standin::remove_contact(const std::string& user_name) {
  Change change(*impl_);
  Impl& d = *impl_;
  std::erase_if(d.sc.contacts, [&](const Person& p) { return p.user_name == user_name; });
  std::erase_if(d.sc.groups, [&](const Group& g) { return g.user_name == user_name; });
  // The deletion entry is queued even if the name matched no contact or group.
  Json::Value e;
  e["UserName"] = user_name;
  e["ContactFlag"] = 0;
  d.pending_del.append(e);
  d.touch();
}

// Keeps the session object and marks it with the retcode, unlike expire_session, which discards
// it. Without a session there is nothing to mark.
void Standin::end_session(const std::string& retcode) {
  Change change(*impl_);
  if (impl_->session) {
    impl_->session->ended = true;
    impl_->session->end_retcode = retcode;
  }
  impl_->touch();
}

void Standin::expire_session() {
  Change change(*impl_);
  impl_->session.reset();
  impl_->touch();
}

// ---- faults ----

void Standin::add_fault(const Fault& fault) {
  std::lock_guard lock(impl_->m);
  impl_->faults.push_back(fault);
}

void Standin::clear_faults() {
  std::lock_guard lock(impl_->m);
  impl_->faults.clear();
}

void Standin::close_websockets(bool with_close_frame) {
  // Copies the shared pointers under the lock and closes after releasing it; the copies keep each
  // peer alive until its close() returns.
  std::vector<std::shared_ptr<WsPeer>> peers;
  {
    std::lock_guard lock(impl_->m);
    for (auto& [id, p] : impl_->peers) peers.push_back(p);
  }
  for (auto& p : peers) p->close(with_close_frame);
}

// ---- platform robot ----

void Standin::set_robot(RobotScript script) {
  std::lock_guard lock(impl_->m);
  impl_->robot = std::move(script);
}

RobotScript Standin::robot() const {
  std::lock_guard lock(impl_->m);
  return impl_->robot;
}

int Standin::push_frame(const std::string& json) { return impl_->broadcast(json); }

int Standin::push_answer(const std::string& visitor, const std::string& content) {
  return impl_->broadcast(impl_->answer_frame(visitor, content));
}

std::string Standin::add_file(const std::string& name, MediaBody body) {
  std::lock_guard lock(impl_->m);
  impl_->files[name] = std::move(body);
  return "http://" + impl_->opt.platform_host + ":" + std::to_string(impl_->platform_port()) +
         "/files/" + name;
}

int Standin::websocket_count() const {
  std::lock_guard lock(impl_->m);
  return static_cast<int>(impl_->peers.size());
}

int Standin::pongs_received() const {
  std::lock_guard lock(impl_->m);
  return impl_->pongs;
}

// ---- read-back ----

std::vector<RecordedRequest> Standin::requests() const {
  std::lock_guard lock(impl_->m);
  return {impl_->requests.begin(), impl_->requests.end()};
}

std::vector<RecordedRequest> Standin::requests_to(const std::string& path_part) const {
  std::lock_guard lock(impl_->m);
  std::vector<RecordedRequest> out;
  // Only the part before "?" is searched, so "/a?x=b" does not match "b". Without a query, find
  // gives npos and substr keeps the whole target.
  for (const auto& r : impl_->requests)
    if (r.target.substr(0, r.target.find('?')).find(path_part) != std::string::npos)
      out.push_back(r);
  return out;
}

std::vector<RecordedRequest> Standin::rejections() const {
  std::lock_guard lock(impl_->m);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests)
    if (!r.rejection.empty()) out.push_back(r);
  return out;
}

std::vector<SentText> Standin::sent_texts() const {
  std::lock_guard lock(impl_->m);
  return impl_->sent_texts;
}
std::size_t Standin::sent_text_count() const {
  std::lock_guard lock(impl_->m);
  return impl_->sent_texts.size();
}
std::vector<Upload> Standin::uploads() const {
  std::lock_guard lock(impl_->m);
  return impl_->uploads;
}
std::vector<MediaMessage> Standin::media_messages() const {
  std::lock_guard lock(impl_->m);
  return impl_->media_messages;
}
std::vector<VisitorInfo> Standin::visitor_infos() const {
  std::lock_guard lock(impl_->m);
  return impl_->visitor_infos;
}
std::vector<VisitorMessage> Standin::visitor_messages() const {
  std::lock_guard lock(impl_->m);
  return impl_->visitor_messages;
}
std::size_t Standin::platform_repeats() const {
  std::lock_guard lock(impl_->m);
  return impl_->platform_repeats;
}
std::vector<std::string> Standin::frames_sent() const {
  std::lock_guard lock(impl_->m);
  return {impl_->frames_sent.begin(), impl_->frames_sent.end()};
}
bool Standin::logged_out() const {
  std::lock_guard lock(impl_->m);
  return impl_->logged_out;
}

void Standin::clear_records() {
  std::lock_guard lock(impl_->m);
  impl_->requests.clear();
  impl_->sent_texts.clear();
  impl_->uploads.clear();
  impl_->media_messages.clear();
  impl_->visitor_infos.clear();
  impl_->visitor_messages.clear();
  impl_->platform_repeats = 0;
  impl_->frames_sent.clear();
}

bool Standin::wait_for(const std::function<bool()>& ready, int timeout_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    // Read before ready() runs. A change that falls between the check and the wait then makes the
    // versions differ, and the wait ends at once instead of missing it.
    long long seen;
    {
      std::lock_guard lock(impl_->m);
      seen = impl_->version;
    }
    // Called without the lock, so that it can use the reading methods, which take it. It runs at
    // least once, even with a timeout of 0.
    if (ready()) return true;
    std::unique_lock lock(impl_->m);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Sleeps at most 50 ms at a time, so a condition that turns true without a new version is
    // still noticed.
    impl_->cv.wait_until(
        lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)),
        [&] { return impl_->version != seen || impl_->stopping; });
  }
}

bool Standin::wait_for_sent_texts(std::size_t count, int timeout_ms) const {
  std::unique_lock lock(impl_->m);
  // Strictly more than count: pass sent_text_count() taken before the action, so with 3 texts
  // there it returns on the fourth. A stop also ends the wait, and the second comparison turns
  // that into false unless the text did arrive.
  return impl_->sent_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    return impl_->sent_texts.size() > count || impl_->stopping;
  }) && impl_->sent_texts.size() > count;
}

}  // namespace mirvo::standin
