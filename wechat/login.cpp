#include "wechat/login.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "core/app_state.h"
#include "core/events.h"
#include "core/text_util.h"
#include "core/threads.h"
#include "net/net_state.h"
#include "net/web_request.h"
#include "wechat/contacts.h"
#include "wechat/session.h"
#include "wechat/session_store.h"
#include "wechat/tables.h"

namespace mirvo::wechat {

namespace {

constexpr std::size_t kHomePageCapacity = 5000000;
constexpr std::size_t kQrCapacity = 64000;
constexpr std::size_t kPollAnswerCapacity = 10000;
constexpr std::size_t kPollCodeMax = 999;
constexpr std::size_t kCredentialCapacity = 10000000;
constexpr std::size_t kJarScan = 20000;
constexpr int kPollTimeoutsBeforeExpiry = 10;

// How the current login's first synccheck went.
enum class FirstPoll { kWaiting, kAccepted, kRefused };

struct LoginState {
  std::mutex mu;  // guards everything below between the poll thread and the timer
  std::string uuid;
  std::string qr_png;
  int qr_ready = 0;
  bool expired = false;
  std::string poll_answer;
  std::string poll_code;
  bool login_started = false;
  bool login_failed = false;
  std::string pgv_pvi;
  std::string pgv_si;
  int poll_generation = 0;  // a newer QR fetch ends an older poll thread
  FirstPoll first_poll = FirstPoll::kWaiting;
  bool stored = false;             // the current login resumes a stored session
  bool loaded = false;             // its login thread finished loading
  bool logged_in = false;          // and LoggedIn was told
  std::condition_variable_any up;  // logged_in was set

  // Held while a login's thread acts on its generation being current, and by
  // an abandon: either the act comes first or it does not happen.
  std::mutex generation_mu;
  // Guarded by generation_mu, not mu. The first login makes it 1, so no login thread carries the 0
  // that t_generation keeps for other threads.
  int generation = 0;
};

LoginState& ls() { return app().module<LoginState>(); }

// The session generation the calling thread works for (0: no login's thread).
thread_local int t_generation = 0;

// A failed request and an empty answer both come back as an empty string, so callers judge by what
// they can parse from it.
std::string get_body(const std::string& url, std::size_t capacity) {
  std::string header, body;
  if (!curl_get(url, header, body, capacity)) return {};
  return body;
}

}  // namespace

// Writes both cookies or neither: a pgv_pvi within the first 20,000 bytes of the jar leaves the
// file as it is. jar_lock is held throughout, so other holders of it never meet a half-written
// jar.
void add_analytics_cookies(const std::string& pvi, const std::string& si) {
  std::lock_guard g(net_state().jar_lock);
  const std::string& jar = app().cookie_file_name;
  FILE* f = std::fopen(jar.c_str(), "a+");
  if (!f) return;
  // Where a stream opened with a+ starts reading is up to the C library, so the start is set
  // explicitly.
  std::rewind(f);
  std::string head(kJarScan, '\0');
  head.resize(std::fread(head.data(), 1, head.size(), f));
  if (head.find("pgv_pvi") == std::string::npos) {
    const std::string& domain = app().settings.cookie_domain;
    std::string lines = domain + "\tTRUE\t/\tFALSE\t1794851130\tpgv_pvi\t" + pvi + "\r\n" + domain +
                        "\tTRUE\t/\tFALSE\t1794851130\tpgv_si\t" + si + "\r\n";
    // C requires a repositioning between a read and a write on the same stream.
    std::fseek(f, 0, SEEK_END);
    std::fwrite(lines.data(), 1, lines.size(), f);
  }
  std::fclose(f);
}

namespace {

std::string analytics_tail() {
  return "&rarg=&adt=&r2=43209744&r3=-1&r4=1&fl=20.0&scr=1366x768&scl=24-bit&lg=zh-cn&jv=&tz=-8"
         "&ct=&ext=adid=&pf=&random=";
}

void poll_loop(int generation) {
  LoginState& s = ls();
  std::string uuid;
  {
    std::lock_guard g(s.mu);
    uuid = s.uuid;
  }
  const std::string t0 = now_seconds_text();
  int timeouts = 0;
  while (!stop_requested()) {
    std::string url =
        https_url(login_host(), "/cgi-bin/mmwebwx-bin/login?loginicon=true&uuid=" + uuid +
                                    "&tip=0&r=" + nine_digit_random() + "&_=" + t0 + "111");
    std::string answer = utf8_to_ansi(get_body(url, kPollAnswerCapacity));
    answer.resize(ansi_prefix(answer, kPollAnswerCapacity - 1));
    std::string code;
    if (!parse_poll_code(answer, code)) return;  // network trouble: the window waits
    code.resize(ansi_prefix(code, kPollCodeMax));
    // Held to the end of the pass, so start_qr_login cannot replace the state between the
    // generation check and the writes below.
    std::lock_guard g(s.mu);
    if (s.poll_generation != generation) return;
    s.poll_answer = answer;
    s.poll_code = code;
    if (code == "408") {
      // The count is not reset by other codes: the tenth 408 in the life of this poll ends it. The
      // "0" stored then is what watch_step reports as expired.
      if (++timeouts >= kPollTimeoutsBeforeExpiry) {
        s.poll_code = "0";
        return;
      }
    } else if (code == "200") {
      return;
    } else if (code == "201") {
      emit_event(Event::Scanned, "");
    }
  }
}

}  // namespace

// Takes the text between the first two quotes, so x = "AbC==" gives AbC==. An empty pair or a
// missing quote gives false and leaves uuid untouched.
bool parse_jslogin_uuid(const std::string& answer, std::string& uuid) {
  std::size_t a = answer.find('"');
  if (a == std::string::npos) return false;
  std::size_t b = answer.find('"', a + 1);
  if (b == std::string::npos || b == a + 1) return false;
  uuid = answer.substr(a + 1, b - a - 1);
  return true;
}

bool parse_poll_code(const std::string& answer, std::string& code) {
  return cut_between(answer, "window.code=", ";", code);
}

bool start_qr_login() {
  LoginState& s = ls();
  const std::string& primary = primary_host();
  get_body(https_url(primary, "/"), kHomePageCapacity);

  std::string js =
      get_body(https_url(login_host(),
                         "/jslogin?appid=wx782c26e4c19acffb&redirect_uri=https%3A%2F%2F" + primary +
                             "%2Fcgi-bin%2Fmmwebwx-bin%2Fwebwxnewloginpage&fun=new&lang="
                             "zh_CN&_=" +
                             now_seconds_text() + "325"),
               kCredentialCapacity);
  std::string uuid;
  if (!parse_jslogin_uuid(js, uuid)) {
    write_log("jslogin: no uuid");
    return false;
  }

  std::string t = now_seconds_text();
  std::string k = std::to_string(random_below(100) + 100);
  std::string d = t.size() > 4 ? t.substr(t.size() - 4) : t;
  std::string pvi = "970" + k + d;
  std::string si = "s275" + k + d;
  add_analytics_cookies(pvi, si);
  get_body(
      https_url(analytics_host(), "/pingd?dm=" + primary + "&pvi=" + pvi + "&si=" + si +
                                      "&url=/&arg=&ty=1&rdm=&rurl=" + analytics_tail() + t + "222"),
      kPollAnswerCapacity);

  std::string png = get_body(https_url(login_host(), "/qrcode/" + uuid), kQrCapacity + 1);
  if (png.empty() || png.size() > kQrCapacity) {
    write_log("qrcode: no picture");
    return false;
  }
  int generation;
  {
    std::lock_guard g(s.mu);
    s.uuid = uuid;
    s.qr_png = std::move(png);
    s.qr_ready = 1;
    s.expired = false;
    s.poll_code.clear();
    s.poll_answer.clear();
    s.login_started = false;
    s.login_failed = false;
    s.first_poll = FirstPoll::kWaiting;
    s.pgv_pvi = pvi;
    s.pgv_si = si;
    generation = ++s.poll_generation;
  }
  // The text the picture encodes: the login page of this uuid.
  emit_event(Event::QrShown, "https://" + login_host() + "/l/" + uuid);
  return start_thread("qrcode", [generation] { poll_loop(generation); });
}

std::string qr_image() {
  std::lock_guard g(ls().mu);
  return ls().qr_png;
}

QrStatus qr_status() {
  LoginState& s = ls();
  std::lock_guard g(s.mu);
  return {s.qr_png, s.poll_generation, s.poll_code, s.expired, s.login_started};
}

int qr_ready() {
  std::lock_guard g(ls().mu);
  return ls().qr_ready;
}

void mark_qr_drawn() {
  std::lock_guard g(ls().mu);
  // Without a picture the value stays 0, so a draw that came too early does not count.
  if (ls().qr_ready > 0) ls().qr_ready = 2;
}

bool qr_expired() {
  std::lock_guard g(ls().mu);
  return ls().expired;
}

std::string poll_code() {
  std::lock_guard g(ls().mu);
  return ls().poll_code;
}

bool login_failed() {
  std::lock_guard g(ls().mu);
  return ls().login_failed;
}

namespace {
// With generation_mu held.
bool current_locked() { return t_generation == 0 || t_generation == ls().generation; }
}  // namespace

// The answer can be outdated as soon as the lock is released; an act that must not follow an
// abandon belongs in while_session_current.
bool session_current() {
  std::lock_guard g(ls().generation_mu);
  return current_locked();
}

// act runs with generation_mu held, and that mutex is not recursive: act must not call
// session_current, start a login or use anything else here that takes it.
bool while_session_current(const std::function<void()>& act) {
  std::lock_guard g(ls().generation_mu);
  if (!current_locked()) return false;
  act();
  return true;
}

namespace {
// start_thread for a thread that works for `generation`.
bool start_thread_in(const char* name, int generation, std::function<void()> body) {
  return start_thread(name, [generation, body = std::move(body)] {
    t_generation = generation;
    body();
  });
}
}  // namespace

bool start_session_thread(const char* name, std::function<void()> body) {
  return start_thread_in(name, t_generation, std::move(body));
}

namespace {

// A new login's thread, in a generation of its own: whatever an earlier
// login's threads still do from now on is not acted on.
bool start_login_thread(bool stored, std::function<void()> body) {
  LoginState& s = ls();
  int generation;
  {
    std::lock_guard g(s.generation_mu);
    generation = ++s.generation;
    std::lock_guard m(s.mu);
    s.login_failed = false;
    s.first_poll = FirstPoll::kWaiting;
    s.stored = stored;
    s.loaded = false;
    s.logged_in = false;
    app().login_stage = 0;
  }
  return start_thread_in("login", generation, std::move(body));
}

void mark_login_failed() {
  std::lock_guard g(ls().generation_mu);
  if (!current_locked()) return;
  std::lock_guard m(ls().mu);
  ls().login_failed = true;
}

void tell_logged_in() {
  emit_event(Event::LoggedIn, "");
  std::lock_guard g(ls().mu);
  ls().logged_in = true;
  ls().up.notify_all();
}

}  // namespace

WatchResult watch_step() {
  LoginState& s = ls();
  std::string answer;
  {
    std::lock_guard g(s.mu);
    if (s.login_started) return WatchResult::kLoginStarted;
    if (s.poll_code == "0") {
      s.expired = true;
      return WatchResult::kExpired;
    }
    if (s.poll_code != "200") return WatchResult::kWaiting;
    answer = s.poll_answer;
  }
  std::string host;
  long at = -1;
  for (const std::string* h : {&secondary_host(), &international_host(), &primary_host()}) {
    if (h->empty()) continue;
    at = find_after(answer, *h);
    if (at >= 0) {
      host = *h;
      break;
    }
  }
  if (at < 0) {
    write_log("login error\r\n");
    return WatchResult::kNoHost;
  }
  std::size_t end = answer.find('"', static_cast<std::size_t>(at));
  std::string path = answer.substr(at, end == std::string::npos ? std::string::npos : end - at);
  {
    std::lock_guard g(s.mu);
    s.login_started = true;
  }
  change_live_session([&](LiveSession& s) {
    s.credentials.api_host = host;
    s.credentials.redirect_path = path;
  });
  if (!start_login_thread(false, run_login)) {
    write_log("login thread not started");
    mark_login_failed();
  }
  return WatchResult::kLoginStarted;
}

int parse_credentials(std::string_view xml, SessionCredentials& c) {
  long a = find_after(xml, "<skey>");
  if (a < 0) return 1;
  xml = xml.substr(a);
  long b = find_after(xml, "</skey>");
  if (b < 0) return 2;
  // b lies past the closing tag, so its 7 characters come off: in abc</skey> b is 10 and the value
  // is the first 3.
  c.skey = std::string(xml.substr(0, b - 7));
  xml = xml.substr(b);
  // The other three follow in order; a missing one stays empty.
  auto next = [&xml](std::string_view open, std::string_view close, std::string& out) {
    out.clear();
    long s = find_after(xml, open);
    // A missing value leaves xml where it was, so the next tag is still searched from the same
    // place. A tag standing before an already matched one is not found.
    if (s < 0) return;
    std::string_view rest = xml.substr(s);
    long e = find_after(rest, close);
    if (e < 0) return;
    out = std::string(rest.substr(0, e - close.size()));
    xml = rest.substr(e);
  };
  next("<wxsid>", "</wxsid>", c.wxsid);
  next("<wxuin>", "</wxuin>", c.wxuin);
  next("<pass_ticket>", "</pass_ticket>", c.pass_ticket);
  return 0;
}

bool fetch_credentials() {
  SessionCredentials c = live_session()->credentials;
  std::string header, body;
  int ok = curl_get(https_url(c.api_host, c.redirect_path), header, body, kCredentialCapacity);
  if (!session_current()) return false;
  if (!ok || body.empty()) {
    post_main_notice(u"登录失败，请重试");
    return false;
  }
  const int parsed = parse_credentials(body, c);
  // Published whole: a reader never sees the skey of one login with the sid of another.
  if (parsed == 0) change_live_session([&c](LiveSession& s) { s.credentials = c; });
  switch (parsed) {
    case 1:
      post_main_notice(u"登录失败，请重新登录1");
      return false;
    case 2:
      post_main_notice(u"登录失败，请重新登录2");
      return false;
    default:
      return true;
  }
}

namespace {
// TableLock is taken before RecordsWriteLock, the same order as for installing rebuilt groups; the
// reverse could deadlock. Contact pages are appended, so an earlier account's records must go
// first.
void clear_tables() {
  TableLock t;
  RecordsWriteLock w;
  wx().friends.clear();
  wx().groups.clear();
}
}  // namespace

void run_login() {
  if (!session_current()) return;
  clear_tables();
  if (!fetch_credentials()) {
    mark_login_failed();
    return;
  }
  initialise_session();
}

bool start_stored_login(const StoredSession& s) {
  change_live_session([&s](LiveSession& l) {
    l.credentials = s.credentials;
    l.own = OwnAccount{};
    l.own.UserName = s.own_user_name;
  });
  set_sync_key(s.sync_key);
  bool started = start_login_thread(true, [s] {
    if (!session_current()) return;
    clear_tables();
    if (!initialise_session(&s)) mark_login_failed();
  });
  if (!started) {
    write_log("login thread not started");
    mark_login_failed();
  }
  return started;
}

namespace {
void abandon() {
  LoginState& s = ls();
  std::lock_guard g(s.generation_mu);
  ++s.generation;
}
}  // namespace

void abandon_login() { abandon(); }

bool abandon_stored_login() {
  abandon();
  const bool kept = std::filesystem::exists(session_file_name());
  if (kept) write_log("stored WeChat session not answered in time, kept for the next start");
  return kept;
}

void announce_logged_in() {
  LoginState& s = ls();
  bool tell;
  {
    std::lock_guard g(s.generation_mu);
    if (!current_locked()) return;
    std::lock_guard m(s.mu);
    s.loaded = true;
    // A login by picture is told as soon as it is loaded. A stored one also needs its first poll
    // accepted; whichever of this and note_first_poll comes second sees both facts under mu and
    // tells it.
    tell = !s.stored || s.first_poll == FirstPoll::kAccepted;
  }
  if (tell) tell_logged_in();
}

bool note_first_poll(bool accepted) {
  LoginState& s = ls();
  bool tell_login = false;
  {
    std::lock_guard g(s.generation_mu);
    if (!current_locked()) return false;
    std::lock_guard m(s.mu);
    // Only the first word decides; later calls change nothing and return true.
    if (s.first_poll != FirstPoll::kWaiting) return true;
    s.first_poll = accepted ? FirstPoll::kAccepted : FirstPoll::kRefused;
    // A refusal ends only a stored session here; a login by picture gets true even then.
    if (s.stored && !accepted) return false;
    // The later of the two words tells a stored session's login.
    tell_login = s.stored && s.loaded;
  }
  if (tell_login) tell_logged_in();
  return true;
}

bool session_up() {
  std::lock_guard g(ls().mu);
  return ls().logged_in;
}

bool wait_session_up() {
  LoginState& s = ls();
  std::unique_lock hold(s.mu);
  return s.up.wait(hold, app().stopping.token(), [&s] { return s.logged_in; });
}

StoredLogin stored_login_state() {
  std::lock_guard g(ls().mu);
  if (ls().login_failed) return StoredLogin::kRefused;
  // Until the stage reaches 10 even a refused first poll reads as running; only login_failed is
  // reported earlier.
  if (app().login_stage.load() != 10) return StoredLogin::kRunning;
  switch (ls().first_poll) {
    case FirstPoll::kAccepted:
      // Resumed once the front end has been told of the login.
      return ls().logged_in ? StoredLogin::kResumed : StoredLogin::kRunning;
    case FirstPoll::kRefused:
      return StoredLogin::kRefused;
    case FirstPoll::kWaiting:
      break;
  }
  return StoredLogin::kRunning;
}

void second_analytics_ping() {
  std::string pvi, si;
  {
    // Copied out so that mu is not held during the request. Both are still empty when no picture
    // was fetched before, as with a stored session.
    std::lock_guard g(ls().mu);
    pvi = ls().pgv_pvi;
    si = ls().pgv_si;
  }
  std::string header, body;
  curl_get(
      https_url(analytics_host(), "/pingd?dm=" + secondary_host() + "&pvi=" + pvi + "&si=" + si +
                                      "&url=/&arg=&ty=1&rdm=" + primary_host() + "&rurl=/" +
                                      analytics_tail() + now_seconds_text() + "111"),
      header, body, kPollAnswerCapacity);
}

}  // namespace mirvo::wechat
