// The WeChat web service side: QR login, session start, contacts, sync,
// sending and media, strict about the session values a client must send.
#include <ctime>

#include "core/text_util.h"
#include "standin/impl.h"
#include "standin/media.h"

namespace mirvo::standin {

namespace {

// Serves the web chat's HTTP calls from an account's in-memory state. wechat_route picks the
// account; wechat_http builds one Wechat object per request, whose serve chooses a handler by host
// and then path. A login runs through jslogin, qrcode, login_poll and credentials in that order,
// each handing out what a later step demands: the uuid, the ticket, then the session values.
// synccheck holds a poll until something is due, and sync hands over the pending lists and
// advances the step from which sync keys are computed. Session, logins and pending lists are
// shared between requests and guarded by the account's mutex m.
const std::string kCgi = "/cgi-bin/mmwebwx-bin/";

// Each item is split at its first '=', so a value may itself contain '=': "a=b=c" gives a with
// value "b=c". An item without '=' is dropped. emplace leaves an existing entry alone, so of two
// cookies with one name the first counts.
std::map<std::string, std::string> cookies_of(const Request& r) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : r.headers) {
    if (ascii_lower(k) != "cookie") continue;
    std::size_t pos = 0;
    while (pos < v.size()) {
      std::size_t semi = v.find(';', pos);
      if (semi == std::string::npos) semi = v.size();
      std::string item(trim_blanks(std::string_view(v).substr(pos, semi - pos)));
      std::size_t eq = item.find('=');
      if (eq != std::string::npos) out.emplace(item.substr(0, eq), item.substr(eq + 1));
      // For the last item semi is v.size(), so pos lands one past the end and the loop stops.
      pos = semi + 1;
    }
  }
  return out;
}

// Accepts an 'e' followed by exactly 15 decimal digits, such as e123456789012345. The type test
// comes first because asString throws on an array or object.
bool device_id_ok(const Json::Value& v) {
  if (!v.isString()) return false;
  std::string s = v.asString();
  if (s.size() != 16 || s[0] != 'e') return false;
  for (std::size_t i = 1; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// The query string carries the id as plain text; wrapping it as JSON puts it under the same rule
// as the one in a BaseRequest. The argument is a Json::Value, so this picks the other overload and
// does not recurse.
bool device_id_ok(const std::string& s) { return device_id_ok(Json::Value(s)); }

// A client may send its uin as a number or as text: 123 and "123" both become "123". Other types
// give "", which then fails the comparison with a session's uin.
std::string uin_text(const Json::Value& v) {
  if (v.isString()) return v.asString();
  if (v.isIntegral()) return std::to_string(v.asLargestInt());
  return "";
}

// The cookie lasts seven days from now. Expires has to be in GMT, hence gmtime_r, which also fills
// a local tm instead of the static buffer that concurrent requests would share.
std::string set_cookie(const std::string& name, const std::string& value,
                       const std::string& domain) {
  std::time_t t = std::time(nullptr) + 7 * 24 * 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d-%b-%Y %H:%M:%S GMT", &tm);
  return name + "=" + value + "; Domain=" + domain + "; Path=/; Expires=" + date;
}

Json::Value base_response(int ret, const std::string& msg = "") {
  Json::Value b;
  b["Ret"] = ret;
  b["ErrMsg"] = msg;
  return b;
}

// The common answer of a refused API call.
Response refused(int ret, const std::string& reason) {
  // The reason goes to reject alone. The client sees just the code, with ErrMsg left empty.
  reject(reason);
  Json::Value v;
  v["BaseResponse"] = base_response(ret);
  return json_response(v);
}

// The whole key list is a function of the step, so the session stores one number and can recompute
// what it last issued. Each step moves all four values, the first by three and the others by one:
// step 2 gives 650000006, 650000102, 650000052 and 1765000002. No two steps share a list, so a
// stale key is recognised.
Json::Value sync_key_json(long long step) {
  Json::Value k;
  const int keys[] = {1, 2, 3, 1000};
  const long long vals[] = {650000000 + step * 3, 650000100 + step, 650000050 + step,
                            1765000000 + step};
  k["Count"] = 4;
  Json::Value list(Json::arrayValue);
  for (int i = 0; i < 4; ++i) {
    Json::Value p;
    p["Key"] = keys[i];
    p["Val"] = static_cast<Json::Int64>(vals[i]);
    list.append(p);
  }
  k["List"] = list;
  return k;
}

// The same list in the form synccheck expects in its address. Step 2 reads
// 1_650000006|2_650000102|3_650000052|1000_1765000002.
std::string sync_key_text(long long step) {
  Json::Value k = sync_key_json(step);
  std::string s;
  for (const auto& p : k["List"]) {
    if (!s.empty()) s += "|";
    s += std::to_string(p["Key"].asInt()) + "_" + std::to_string(p["Val"].asInt64());
  }
  return s;
}

// One part of a form. data holds the raw bytes, which may be binary; a field whose header or
// parameter is absent stays empty.
struct FormPart {
  std::string name, filename, content_type, data;
};

// multipart/form-data as libcurl sends it.
std::vector<FormPart> parse_multipart(const Request& r) {
  std::vector<FormPart> parts;
  std::string ct = r.header("Content-Type");
  std::string boundary;
  // The boundary comes from the header, cut at a following ';' and stripped of its quotes:
  // boundary="abc"; x=y gives abc. Without one in the header, the body's first line is used if it
  // starts with "--". If neither yields a boundary, the result is an empty list.
  std::size_t b = ct.find("boundary=");
  if (b != std::string::npos) {
    boundary = ct.substr(b + 9);
    std::size_t end = boundary.find(';');
    if (end != std::string::npos) boundary.resize(end);
    if (boundary.size() >= 2 && boundary.front() == '"')
      boundary = boundary.substr(1, boundary.size() - 2);
  } else if (r.body.rfind("--", 0) == 0) {
    boundary = r.body.substr(2, r.body.find("\r\n") - 2);
  }
  if (boundary.empty()) return parts;
  const std::string delim = "--" + boundary;
  std::size_t pos = r.body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    // After a delimiter, "--" closes the form and a line break opens a part. Anything else ends
    // the parsing, and the parts gathered so far are returned.
    if (r.body.compare(pos, 2, "--") == 0) break;
    if (r.body.compare(pos, 2, "\r\n") != 0) break;
    pos += 2;
    std::size_t head_end = r.body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    std::string head = r.body.substr(pos, head_end - pos);
    std::size_t data_start = head_end + 4;
    // A part ends at the line break directly before the next delimiter, so line breaks inside the
    // data are kept. If no further delimiter follows, the part is cut short and is not returned.
    std::size_t next = r.body.find("\r\n" + delim, data_start);
    if (next == std::string::npos) break;
    FormPart part;
    part.data = r.body.substr(data_start, next - data_start);
    std::size_t line_pos = 0;
    while (line_pos <= head.size()) {
      std::size_t eol = head.find("\r\n", line_pos);
      if (eol == std::string::npos) eol = head.size();
      std::string line = head.substr(line_pos, eol - line_pos);
      std::string lower = ascii_lower(line);
      // Reads a quoted parameter from the current header line, or "" if it is absent. The caller
      // asks for " name" with its leading space, since plain name would also match inside
      // filename="...".
      auto param = [&](const std::string& key) {
        std::size_t p = line.find(key + "=\"");
        if (p == std::string::npos) return std::string();
        p += key.size() + 2;
        return line.substr(p, line.find('"', p) - p);
      };
      if (lower.rfind("content-disposition:", 0) == 0) {
        part.name = param(" name");
        part.filename = param("filename");
      } else if (lower.rfind("content-type:", 0) == 0) {
        // 13 is the length of "content-type:". The value is cut from the original line, not from
        // the lowered copy, so its case is kept.
        part.content_type = trim_blanks(std::string_view(line).substr(13));
      }
      line_pos = eol + 2;
    }
    parts.push_back(std::move(part));
    // next points at the line break before the delimiter; two further is the delimiter itself,
    // which the top of the loop then skips.
    pos = next + 2;
  }
  return parts;
}

// The result points into parts, so it is good only while that vector lives unchanged. Of two parts
// with one name the first is returned; nullptr means there is none.
const FormPart* part_named(const std::vector<FormPart>& parts, const std::string& name) {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

}  // namespace

// A QR code is the account's whose login host asked for it; the login that
// follows carries its uuid, the session's calls its uin (cookie, address,
// logout form or BaseRequest).
Impl& Impl::wechat_route(const Request& r) {
  // With fewer than two accounts there is nothing to choose, so the request need not be parsed.
  if (accounts.size() < 2) return *this;
  if (Impl* a = route("login:" + r.host)) return *a;
  auto q = r.query();
  std::string uuid = q["uuid"];
  // 8 is the length of "/qrcode/". For such a path the uuid is the rest of the path and replaces
  // one given in the query.
  if (r.path.rfind("/qrcode/", 0) == 0) uuid = r.path.substr(8);
  if (!uuid.empty())
    if (Impl* a = route("uuid:" + uuid)) return *a;
  // The uin is looked for in the cookie, then the address, then a form body, then a JSON body. The
  // first non-empty find wins, so the body is parsed only when the cheaper places had nothing.
  std::string uin = cookies_of(r)["wxuin"];
  if (uin.empty()) uin = q["uin"];
  if (uin.empty()) {
    // The match must open the body or follow '&', so that a field whose name merely ends in uin is
    // not taken. In "sid=a&uin=77" it is found at 6 and yields 77; with no later '&' the count is
    // huge and substr stops at the end.
    const std::size_t at = r.body.find("uin=");
    if (at != std::string::npos && (at == 0 || r.body[at - 1] == '&'))
      uin = r.body.substr(at + 4, r.body.find('&', at) - at - 4);
  }
  if (uin.empty() && r.body.rfind("{", 0) == 0) {
    Json::Value v;
    if (parse_json(r.body, v) && v.isObject() && v["BaseRequest"].isObject())
      uin = uin_text(v["BaseRequest"]["Uin"]);
  }
  // A uin that leads to no account stays with this one, whose handler then judges the request by
  // its own session.
  if (Impl* a = route("uin:" + uin)) return *a;
  return *this;
}

namespace {

// Lives for a single request. It keeps references to the account and the request, so both must
// outlive it; the query is parsed once, at construction. The handlers take the mutex themselves,
// so serve must be called without it.
class Wechat {
 public:
  Wechat(Impl& d, const Request& r) : d_(d), r_(r), q_(r.query()) {}

  Response serve();

 private:
  // Login host.
  Response jslogin();
  Response qrcode();
  Response login_poll();
  // API hosts.
  Response home();
  Response credentials();
  Response init();
  Response status_notify();
  Response get_contact();
  Response batch_get_contact();
  Response sync();
  Response send_msg();
  Response send_media(int type);
  Response get_media(bool voice);
  Response head_image();
  Response logout();
  // Push and upload hosts.
  Response synccheck();
  Response upload();

  // "" when the host and cookie fit the session, else why not. Needs m held.
  // A session ended elsewhere still loads (webwxinit and the contact lists)
  // when `loading`: only its long poll and what follows learn of the end.
  std::string session_problem(bool need_cookie, const std::string& host_base,
                              bool loading = false) const;
  std::string base_request_problem(const Json::Value& br) const;
  bool is_api_host(const std::string& h) const {
    return h == d_.opt.primary_host || h == d_.opt.secondary_host || h == d_.opt.international_host;
  }
  // A missing parameter reads as "", so one comparison with an expected non-empty value refuses
  // both a missing and a wrong one.
  std::string q(const std::string& k) const {
    auto it = q_.find(k);
    return it == q_.end() ? "" : it->second;
  }
  bool has(const std::string& k) const { return q_.count(k) != 0; }
  // Sets problem only when the body does not parse to an object and leaves it alone otherwise.
  // Handlers build on this: they run their next check while problem is still empty, so the first
  // failure is the one reported.
  Json::Value body_json(std::string& problem) const {
    Json::Value v;
    if (!parse_json(r_.body, v) || !v.isObject()) problem = "body is not a JSON object";
    return v;
  }

  Impl& d_;
  const Request& r_;
  std::map<std::string, std::string> q_;
};

// The session's presence is tested first because the rest dereferences it. host_base is passed in
// rather than read from the request, since synccheck arrives on a push host and has to strip its
// prefix before comparing. The host must be the one on which credentials created the session;
// another API host is refused even with the right cookies.
std::string Wechat::session_problem(bool need_cookie, const std::string& host_base,
                                    bool loading) const {
  if (!d_.session) return "no session";
  const Session& s = *d_.session;
  if (s.ended && !loading) return "session ended";
  if (host_base != s.api_host)
    return "host " + host_base + " is not the session's API host " + s.api_host;
  if (need_cookie) {
    auto c = cookies_of(r_);
    if (c["wxsid"] != s.wxsid) return "cookie wxsid missing or wrong";
    if (c["wxuin"] != s.wxuin) return "cookie wxuin missing or wrong";
  }
  return "";
}

// Dereferences the session without a test, so callers first make sure that there is one. Uin, Sid
// and Skey must equal the session's values, while DeviceID is checked for its form alone and is
// not compared with earlier calls.
std::string Wechat::base_request_problem(const Json::Value& br) const {
  const Session& s = *d_.session;
  if (!br.isObject()) return "BaseRequest missing";
  if (uin_text(br["Uin"]) != s.wxuin) return "BaseRequest.Uin wrong";
  if (!br["Sid"].isString() || br["Sid"].asString() != s.wxsid) return "BaseRequest.Sid wrong";
  if (!br["Skey"].isString() || br["Skey"].asString() != s.skey) return "BaseRequest.Skey wrong";
  if (!device_id_ok(br["DeviceID"])) return "BaseRequest.DeviceID malformed";
  return "";
}

Response Wechat::serve() {
  const Options& o = d_.opt;
  const std::string& host = r_.host;
  const std::string& p = r_.path;
  // Tested ahead of the hosts, so this path answers on whichever host it is asked.
  if (p == "/pingd") return text_response(200, "", "image/gif");
  if (host == o.login_host) {
    if (p == "/jslogin") return jslogin();
    if (p.rfind("/qrcode/", 0) == 0) return qrcode();
    if (p == kCgi + "login") return login_poll();
    // This is the address that qrcode puts into its picture. Opened in a browser, it answers with
    // a hint to scan the code with the app.
    if (p.rfind("/l/", 0) == 0) return text_response(200, "请用微信扫一扫登录\n");
    return text_response(404, "not found\n");
  }
  if (host == o.analytics_host) return text_response(200, "", "image/gif");
  if (host == o.upload_host) {
    if (p == kCgi + "webwxuploadmedia") return upload();
    return text_response(404, "not found\n");
  }
  // 8 is the length of "webpush.": what follows must be one of the API hosts. The push hosts are
  // handled before the API test below, which would turn them away as unknown.
  if (host.rfind("webpush.", 0) == 0 && is_api_host(host.substr(8))) {
    if (p == kCgi + "synccheck") return synccheck();
    return text_response(404, "not found\n");
  }
  if (!is_api_host(host)) return text_response(404, "unknown host " + host + "\n");
  if (p == "/" || p == "/index.html") return home();
  if (p.rfind(kCgi, 0) != 0) return text_response(404, "not found\n");
  std::string op = p.substr(kCgi.size());
  if (op == "webwxnewloginpage") return credentials();
  if (op == "webwxinit") return init();
  if (op == "webwxstatusnotify") return status_notify();
  if (op == "webwxgetcontact") return get_contact();
  if (op == "webwxbatchgetcontact") return batch_get_contact();
  if (op == "webwxsync") return sync();
  if (op == "webwxsendmsg") return send_msg();
  // The argument is the Msg.Type that the handler demands from the body: 3 for this call, 6 for
  // the next.
  if (op == "webwxsendmsgimg") return send_media(3);
  if (op == "webwxsendappmsg") return send_media(6);
  if (op == "webwxgetmsgimg") return get_media(false);
  if (op == "webwxgetvoice") return get_media(true);
  if (op == "webwxgeticon" || op == "webwxgetheadimg") return head_image();
  if (op == "webwxlogout") return logout();
  return text_response(404, "not found\n");
}

// ---- login host ----

Response Wechat::jslogin() {
  const std::string path_tail = "/cgi-bin/mmwebwx-bin/webwxnewloginpage";
  std::string redirect = q("redirect_uri");
  std::string problem;
  if (q("appid") != "wx782c26e4c19acffb")
    problem = "jslogin: wrong appid";
  else if (redirect.rfind("https://", 0) != 0 || redirect.size() < path_tail.size() ||
           redirect.compare(redirect.size() - path_tail.size(), path_tail.size(), path_tail) != 0)
    problem = "jslogin: redirect_uri is not https://<host>" + path_tail;
  else if (q("fun") != "new")
    problem = "jslogin: fun is not new";
  if (!problem.empty()) {
    reject(problem);
    return text_response(200, "window.QRLogin.code = 400;", "text/javascript");
  }
  // The checks above read only the request, so the lock is not taken until the account's state
  // changes.
  std::lock_guard lock(d_.m);
  LoginTicket t;
  t.uuid =
      random_token(10, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") + "==";
  // The automatic scan is timed from this moment.
  t.created_ms = now_ms();
  d_.latest_uuid = t.uuid;
  d_.logins[t.uuid] = t;
  // The later login calls carry this uuid; the route lets wechat_route bring them back to this
  // account when several are served.
  d_.add_route("uuid:" + t.uuid);
  d_.touch();
  return text_response(200, "window.QRLogin.code = 200; window.QRLogin.uuid = \"" + t.uuid + "\";",
                       "text/javascript");
}

Response Wechat::qrcode() {
  std::string uuid = r_.path.substr(8);
  {
    // The inner block releases the mutex before the picture is drawn, so drawing does not hold up
    // other requests.
    std::lock_guard lock(d_.m);
    if (!d_.logins.count(uuid)) {
      reject("qrcode: unknown uuid");
      return text_response(404, "unknown uuid\n");
    }
  }
  Response resp;
  resp.content_type = "image/png";
  resp.body = qr_png("https://" + d_.host_port(d_.opt.login_host) + "/l/" + uuid);
  return resp;
}

Response Wechat::login_poll() {
  // A unique_lock, because the wait below has to release the mutex while the poll is held.
  std::unique_lock lock(d_.m);
  auto it = d_.logins.find(q("uuid"));
  if (it == d_.logins.end()) {
    reject("login: unknown uuid");
    return text_response(200, "window.code=400;", "text/javascript");
  }
  LoginTicket& t = it->second;
  const Options& o = d_.opt;
  // Scan and confirmation happen by themselves after their delays, or by call.
  auto state = [&](long long now) {
    if (t.scanned_ms < 0 && o.scan_after_ms >= 0 && now >= t.created_ms + o.scan_after_ms)
      t.scanned_ms = t.created_ms + o.scan_after_ms;
    if (t.scanned_ms >= 0 && t.confirmed_ms < 0 && o.confirm_after_ms >= 0 &&
        now >= t.scanned_ms + o.confirm_after_ms)
      t.confirmed_ms = t.scanned_ms + o.confirm_after_ms;
    return t.confirmed_ms >= 0 ? 2 : t.scanned_ms >= 0 ? 1 : 0;
  };
  long long deadline = now_ms() + o.login_hold_ms;
  int s = state(now_ms());
  // Holds the poll until there is news beyond what was last reported. After a reported scan (1), a
  // state of 1 keeps waiting and a state of 2 ends the hold at once. At the deadline the answer
  // falls through to code 408.
  while (s <= t.reported && s < 2 && !d_.stopping) {
    long long now = now_ms();
    if (now >= deadline) break;
    // Nobody signals the passing of a delay, so the wait must end by itself at the next scheduled
    // change or at the deadline, whichever is earlier. With the deadline at 9000 and a scan due at
    // 1500, it wakes at 1500. The wait is kept to at least 1 ms so that it is never zero or
    // negative.
    long long wake = deadline;
    if (t.scanned_ms < 0 && o.scan_after_ms >= 0)
      wake = std::min(wake, t.created_ms + o.scan_after_ms);
    if (t.scanned_ms >= 0 && o.confirm_after_ms >= 0)
      wake = std::min(wake, t.scanned_ms + o.confirm_after_ms);
    d_.cv.wait_for(lock, std::chrono::milliseconds(std::max(1LL, wake - now)));
    s = state(now_ms());
  }
  // A confirmed code still reports the scan first, as the phone does it in two steps.
  if (s >= 1 && t.reported == 0) {
    t.reported = 1;
    std::string avatar = base64_encode(avatar_png(d_.sc.self.user_name, 32));
    return text_response(
        200, "window.code=201;window.userAvatar = 'data:img/png;base64," + avatar + "';",
        "text/javascript");
  }
  if (s == 2) {
    t.reported = 2;
    // The ticket is made once and then kept, so a client that polls again after confirmation gets
    // the same address.
    if (t.ticket.empty()) t.ticket = random_token(24);
    std::string url = "https://" + d_.host_port(d_.api_host_name()) + kCgi +
                      "webwxnewloginpage?ticket=" + t.ticket + "&uuid=" + t.uuid +
                      "&lang=zh_CN&scan=" + std::to_string(t.confirmed_ms / 1000);
    return text_response(200, "window.code=200;\nwindow.redirect_uri=\"" + url + "\";",
                         "text/javascript");
  }
  return text_response(200, "window.code=408;", "text/javascript");
}

// ---- API hosts ----

Response Wechat::home() {
  // Needs no session and takes no lock: the answer depends on the request, the options and the
  // clock.
  Response resp = text_response(
      200,
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Web chat (stand-in)</title>"
      "</head><body><p>stand-in web chat</p></body></html>",
      "text/html; charset=utf-8");
  resp.headers.emplace_back(
      "Set-Cookie",
      set_cookie("webwxuvid", md5_hex(r_.target + std::to_string(now_ms())), d_.opt.domain));
  resp.headers.emplace_back("Set-Cookie", set_cookie("mm_lang", "zh_CN", d_.opt.domain));
  return resp;
}

Response Wechat::credentials() {
  std::lock_guard lock(d_.m);
  // A refusal still has HTTP status 200; the client must look at ret in the body. The exact reason
  // goes to reject.
  auto fail = [&](const std::string& why) {
    reject(why);
    return text_response(
        200, "<error><ret>1203</ret><message>登录凭证无效，请重新扫码登录</message></error>",
        "text/plain; charset=utf-8");
  };
  auto it = d_.logins.find(q("uuid"));
  if (it == d_.logins.end()) return fail("webwxnewloginpage: unknown uuid");
  LoginTicket& t = it->second;
  // The ticket is empty until login_poll has reported the confirmation. Without the empty test, a
  // request with no ticket parameter would match it and log in before the confirmation.
  if (t.ticket.empty() || q("ticket") != t.ticket) return fail("webwxnewloginpage: wrong ticket");
  if (t.ticket_used) return fail("webwxnewloginpage: ticket already used");
  // Checked before the ticket is marked as used, so asking on the wrong host does not spend it.
  if (r_.host != d_.api_host_name())
    return fail("webwxnewloginpage: asked on " + r_.host + ", not on " + d_.api_host_name());
  t.ticket_used = true;
  // A login draws all its secrets anew; the uin alone comes from the scenario. The host of this
  // request becomes the session's API host, and later calls on another host are refused.
  Session s;
  s.skey =
      "@crypt_" + random_token(8, "0123456789abcdef") + "_" + random_token(32, "0123456789abcdef");
  s.wxsid = random_token(16);
  s.wxuin = d_.sc.uin;
  s.pass_ticket = random_token(64);
  s.data_ticket = random_token(64);
  s.auth_ticket = random_token(48);
  s.api_host = r_.host;
  // The session must be replaced before the held polls are woken: they recognise the change by
  // comparing their own skey with the one now stored. The local s is still needed for the answer
  // below.
  d_.session = s;
  d_.group_texts.clear();   // head image addresses carry the skey
  d_.sync_cv.notify_all();  // the replaced session's held polls end
  d_.touch();
  Response resp =
      text_response(200,
                    "<error><ret>0</ret><message></message><skey>" + s.skey + "</skey><wxsid>" +
                        s.wxsid + "</wxsid><wxuin>" + s.wxuin + "</wxuin><pass_ticket>" +
                        s.pass_ticket + "</pass_ticket><isgrayscale>1</isgrayscale></error>",
                    "text/plain; charset=utf-8");
  const std::string& dom = d_.opt.domain;
  // session_problem reads wxuin and wxsid back on later calls, and upload reads webwx_data_ticket.
  // A client that drops these cookies is refused there.
  resp.headers.emplace_back("Set-Cookie", set_cookie("wxuin", s.wxuin, dom));
  resp.headers.emplace_back("Set-Cookie", set_cookie("wxsid", s.wxsid, dom));
  resp.headers.emplace_back("Set-Cookie",
                            set_cookie("wxloadtime", std::to_string(now_ms() / 1000), dom));
  resp.headers.emplace_back("Set-Cookie", set_cookie("mm_lang", "zh_CN", dom));
  resp.headers.emplace_back("Set-Cookie", set_cookie("webwx_data_ticket", s.data_ticket, dom));
  resp.headers.emplace_back("Set-Cookie", set_cookie("webwx_auth_ticket", s.auth_ticket, dom));
  return resp;
}

Response Wechat::init() {
  std::lock_guard lock(d_.m);
  // The last argument lets a session that has already ended through, as in the other loading
  // calls.
  if (auto p = session_problem(true, r_.host, true); !p.empty())
    return refused(1101, "webwxinit: " + p);
  Session& s = *d_.session;
  if (q("pass_ticket") != s.pass_ticket) return refused(1101, "webwxinit: wrong pass_ticket");
  std::string problem;
  Json::Value body = body_json(problem);
  if (problem.empty()) problem = base_request_problem(body["BaseRequest"]);
  if (!problem.empty()) return refused(1101, "webwxinit: " + problem);
  s.initialised = true;

  const Scenario& sc = d_.sc;
  Json::Value v;
  v["BaseResponse"] = base_response(0);
  Json::Value recent(Json::arrayValue);
  std::string chat_set;
  // ChatSet names all groups, while the contact list takes at most ten of them, and both take the
  // first five contacts. With 12 groups and 8 contacts the list has 15 entries and ChatSet 17
  // names plus the extra ones. Each name is followed by a comma, the last one too.
  for (const auto& c : sc.chat_set_extra) chat_set += c + ",";
  for (const auto& g : sc.groups) {
    chat_set += g.user_name + ",";
    if (recent.size() < 10) {
      Json::Value gj = d_.group_json(g);
      // The members are left out to keep the answer small, but MemberCount still gives the real
      // number. A client gets the members through batch_get_contact.
      gj["MemberList"] = Json::Value(Json::arrayValue);
      recent.append(gj);
    }
  }
  for (std::size_t i = 0; i < sc.contacts.size() && i < 5; ++i) {
    chat_set += sc.contacts[i].user_name + ",";
    recent.append(d_.contact_json(sc.contacts[i]));
  }
  v["Count"] = recent.size();
  v["ContactList"] = recent;
  // Hands out the key of the current step without advancing it, so a repeated init returns the
  // same key. synccheck and sync then demand exactly this one.
  v["SyncKey"] = sync_key_json(s.sync_step);
  Json::Value user;
  // The scenario's uin has to be decimal text, since std::stoll throws on anything else.
  user["Uin"] = static_cast<Json::Int64>(std::stoll(sc.uin));
  user["UserName"] = sc.self.user_name;
  user["NickName"] = sc.self.nick_name;
  user["HeadImgUrl"] = d_.head_url(sc.self.user_name, false);
  user["RemarkName"] = "";
  user["PYInitial"] = "";
  user["PYQuanPin"] = "";
  user["RemarkPYInitial"] = "";
  user["RemarkPYQuanPin"] = "";
  user["HideInputBarFlag"] = 0;
  user["StarFriend"] = 0;
  user["Sex"] = sc.self.sex;
  user["Signature"] = "";
  user["AppAccountFlag"] = 0;
  user["VerifyFlag"] = 0;
  user["ContactFlag"] = 0;
  user["WebWxPluginSwitch"] = 0;
  user["HeadImgFlag"] = 1;
  user["SnsFlag"] = 17;
  v["User"] = user;
  v["ChatSet"] = chat_set;
  v["SKey"] = s.skey;
  v["ClientVersion"] = 637929008;
  v["SystemTime"] = static_cast<Json::Int64>(now_ms() / 1000);
  v["GrayScale"] = 1;
  v["InviteStartCount"] = 40;
  v["MPSubscribeMsgCount"] = 0;
  v["MPSubscribeMsgList"] = Json::Value(Json::arrayValue);
  v["ClickReportInterval"] = 600000;
  d_.touch();
  return json_response(v);
}

Response Wechat::status_notify() {
  std::lock_guard lock(d_.m);
  if (auto p = session_problem(true, r_.host, true); !p.empty())
    return refused(1101, "webwxstatusnotify: " + p);
  if (q("pass_ticket") != d_.session->pass_ticket)
    return refused(1101, "webwxstatusnotify: wrong pass_ticket");
  std::string problem;
  Json::Value body = body_json(problem);
  if (problem.empty()) problem = base_request_problem(body["BaseRequest"]);
  const std::string& self = d_.sc.self.user_name;
  // The type and name checks run only while no problem is known, so a body that failed to parse
  // keeps its first reason. Both names must be the own UserName, because the client is notifying
  // itself.
  if (problem.empty() && !body["Code"].isIntegral()) problem = "Code missing";
  if (problem.empty() &&
      (body["FromUserName"].asString() != self || body["ToUserName"].asString() != self))
    problem = "FromUserName/ToUserName are not the own UserName";
  if (problem.empty() && !body.isMember("ClientMsgId")) problem = "ClientMsgId missing";
  // Here a wrong BaseRequest is answered with 1, like any other fault in the body; 1101 is kept
  // for the session and the pass_ticket.
  if (!problem.empty()) return refused(1, "webwxstatusnotify: " + problem);
  Json::Value v;
  v["BaseResponse"] = base_response(0);
  v["MsgID"] = std::to_string(now_ms());
  return json_response(v);
}

Response Wechat::get_contact() {
  std::lock_guard lock(d_.m);
  // A refusal has the same shape as a page of contacts, with an empty list and Seq 0, so a client
  // that reads on regardless finds nothing and stops paging.
  auto empty_list = [](int ret, const std::string& why) {
    reject("webwxgetcontact: " + why);
    Json::Value v;
    v["BaseResponse"] = base_response(ret);
    v["MemberCount"] = 0;
    v["MemberList"] = Json::Value(Json::arrayValue);
    v["Seq"] = 0;
    return json_response(v);
  };
  if (auto p = session_problem(true, r_.host, true); !p.empty()) return empty_list(1101, p);
  if (q("skey") != d_.session->skey) return empty_list(1101, "wrong skey");
  std::string seq = q("seq");
  // Digits only, and at most nine of them, so that std::stoul below can neither throw nor
  // overflow.
  if (seq.empty() || seq.find_first_not_of("0123456789") != std::string::npos || seq.size() > 9)
    return empty_list(1, "seq is not a number");
  std::size_t start = std::stoul(seq);
  const auto& all = d_.sc.contacts;
  // seq is an index into the contact list. One equal to the size is allowed and gives an empty
  // page.
  if (start > all.size()) return empty_list(1, "seq beyond the list");
  // A page size below 1 counts as 1; otherwise paging would not move forward.
  std::size_t page = static_cast<std::size_t>(std::max(1, d_.opt.contact_page_size));
  std::size_t end = std::min(all.size(), start + page);
  Json::Value v;
  v["BaseResponse"] = base_response(0);
  Json::Value list(Json::arrayValue);
  for (std::size_t i = start; i < end; ++i) list.append(d_.contact_json(all[i]));
  v["MemberCount"] = static_cast<Json::UInt>(end - start);
  v["MemberList"] = list;
  // Seq is where the next page starts, or 0 when this was the last. With 250 contacts and pages of
  // 100, seq 0 answers 100, 100 answers 200, and 200 returns the last 50 with 0. MemberCount is
  // the size of this page, not of the whole list.
  v["Seq"] = static_cast<Json::UInt>(end < all.size() ? end : 0);
  return json_response(v);
}

Response Wechat::batch_get_contact() {
  std::lock_guard lock(d_.m);
  if (auto p = session_problem(true, r_.host, true); !p.empty())
    return refused(1101, "webwxbatchgetcontact: " + p);
  if (q("pass_ticket") != d_.session->pass_ticket)
    return refused(1101, "webwxbatchgetcontact: wrong pass_ticket");
  if (q("type") != "ex") return refused(1, "webwxbatchgetcontact: type is not ex");
  std::string problem;
  Json::Value body = body_json(problem);
  if (problem.empty()) problem = base_request_problem(body["BaseRequest"]);
  const Json::Value& list = body["List"];
  if (problem.empty() && (!list.isArray() || !body["Count"].isIntegral() ||
                          body["Count"].asInt() != static_cast<int>(list.size())))
    problem = "Count does not match List";
  if (problem.empty() && list.size() > 50) problem = "more than 50 names in one batch";
  // The whole batch is checked before anything is answered, so one bad entry refuses all of it.
  for (const auto& item : list)
    if (problem.empty() && (!item["UserName"].isString() || !item.isMember("EncryChatRoomId")))
      problem = "List entry without UserName or EncryChatRoomId";
  if (!problem.empty()) return refused(1, "webwxbatchgetcontact: " + problem);
  std::string out;
  int count = 0;
  // A name that is neither a group nor a person is skipped without an error, so Count may be
  // smaller than the number asked for. A name listed twice is answered twice.
  for (const auto& item : list) {
    std::string name = item["UserName"].asString();
    if (const Group* g = d_.sc.find_group(name)) {
      // Groups come as ready text from group_text, which is why the answer is put together as a
      // string and not as a Json::Value.
      out += (count++ ? "," : "") + d_.group_text(*g);
    } else if (const Person* p = d_.sc.find_person(name)) {
      out += (count++ ? "," : "") + json_text(d_.contact_json(*p));
    }
  }
  Response resp = json_response(Json::Value(Json::objectValue));
  // json_response supplies the status and headers for a JSON answer; its placeholder body is then
  // replaced by the assembled text.
  resp.body = "{\"BaseResponse\":{\"Ret\":0,\"ErrMsg\":\"\"},\"Count\":" + std::to_string(count) +
              ",\"ContactList\":[" + out + "]}";
  return resp;
}

Response Wechat::synccheck() {
  std::unique_lock lock(d_.m);
  auto answer = [](const std::string& retcode, const std::string& selector) {
    return text_response(
        200, "window.synccheck={retcode:\"" + retcode + "\",selector:\"" + selector + "\"}",
        "text/javascript");
  };
  std::string base = r_.host.substr(8);
  // Looked at before session_problem, which would report an ended session as a plain 1101. Here
  // the client gets the code stored for the way its session ended.
  if (d_.session && d_.session->ended && base == d_.session->api_host) {
    reject("synccheck: session ended");
    return answer(d_.session->end_retcode, "0");
  }
  std::string problem = session_problem(true, base);
  // May be null, but then session_problem has already set problem, and the checks that read s are
  // skipped.
  const Session* s = d_.session ? &*d_.session : nullptr;
  if (problem.empty()) {
    if (q("skey") != s->skey)
      problem = "wrong skey";
    else if (q("sid") != s->wxsid)
      problem = "wrong sid";
    else if (q("uin") != s->wxuin)
      problem = "wrong uin";
    else if (!device_id_ok(q("deviceid")))
      problem = "deviceid malformed";
  }
  if (!problem.empty()) {
    reject("synccheck: " + problem);
    return answer("1101", "0");
  }
  // The key must be the one for the current step. After a sync the old key gets 1102, which tells
  // the client apart from one whose login no longer holds (1101).
  if (q("synckey") != sync_key_text(s->sync_step)) {
    reject("synccheck: sync key is not the last one issued");
    return answer("1102", "0");
  }
  long long deadline = now_ms() + d_.opt.synccheck_hold_ms;
  // A new login replaces the session: its held polls learn at once that their
  // values no longer count, as the service tells a client logged in elsewhere.
  const std::string skey = s->skey;
  auto replaced = [&] { return d_.session && d_.session->skey != skey; };
  // The conditions are tested again after each wake-up, so a wake-up without cause just waits for
  // the rest of the time.
  while (!d_.synccheck_due() && !replaced()) {
    long long now = now_ms();
    if (now >= deadline) break;
    d_.sync_cv.wait_for(lock, std::chrono::milliseconds(deadline - now));
  }
  // Must come before the test for an ended session: once replaced, d_.session belongs to another
  // login and its ended flag says nothing about this poll.
  if (replaced()) return answer("1101", "0");
  if (!d_.session || d_.session->ended)
    return answer(d_.session ? d_.session->end_retcode : "1101", "0");
  // Selector 2 tells the client to call sync, 0 that nothing is waiting. Nothing is delivered
  // here; the lists are handed over and emptied in sync.
  return answer("0", d_.pending() ? "2" : "0");
}

Response Wechat::sync() {
  std::lock_guard lock(d_.m);
  // A failed sync carries an empty key list, so a client cannot take a new key from it.
  auto fail = [&](int ret, const std::string& why) {
    reject("webwxsync: " + why);
    Json::Value v;
    v["BaseResponse"] = base_response(ret);
    Json::Value k;
    k["Count"] = 0;
    k["List"] = Json::Value(Json::arrayValue);
    v["SyncKey"] = k;
    return json_response(v);
  };
  if (auto p = session_problem(true, r_.host); !p.empty()) return fail(1101, p);
  Session& s = *d_.session;
  // The session values are demanded twice, here in the address and again in the BaseRequest of the
  // body.
  if (q("sid") != s.wxsid || q("skey") != s.skey || q("pass_ticket") != s.pass_ticket)
    return fail(1101, "wrong sid, skey or pass_ticket in the address");
  std::string problem;
  Json::Value body = body_json(problem);
  if (problem.empty()) problem = base_request_problem(body["BaseRequest"]);
  if (!problem.empty()) return fail(1101, problem);
  if (!body["rr"].isIntegral()) return fail(1, "rr missing");
  const Json::Value& key = body["SyncKey"];
  Json::Value want = sync_key_json(s.sync_step);
  // The key list must match the expected one entry by entry and in the same order. The sizes are
  // compared first, so the loop can index both lists; it stops at the first difference.
  bool same = key.isObject() && key["Count"].isIntegral() && key["List"].isArray() &&
              key["Count"].asInt() == static_cast<int>(key["List"].size()) &&
              key["List"].size() == want["List"].size();
  for (Json::ArrayIndex i = 0; same && i < want["List"].size(); ++i) {
    const Json::Value& a = key["List"][i];
    const Json::Value& b = want["List"][i];
    same = a["Key"].isIntegral() && a["Val"].isIntegral() && a["Key"].asInt() == b["Key"].asInt() &&
           a["Val"].asInt64() == b["Val"].asInt64();
  }
  if (!same) return fail(1102, "sync key is not the last one issued");

  // From here on the key just used is stale. Repeating the same request fails with 1102, and the
  // client must go on with the key in this answer, which is computed from the new step.
  ++s.sync_step;
  Json::Value v;
  v["BaseResponse"] = base_response(0);
  v["AddMsgCount"] = d_.pending_add.size();
  v["AddMsgList"] = d_.pending_add;
  v["ModContactCount"] = d_.pending_mod.size();
  v["ModContactList"] = d_.pending_mod;
  v["DelContactCount"] = d_.pending_del.size();
  v["DelContactList"] = d_.pending_del;
  v["ModChatRoomMemberCount"] = 0;
  v["ModChatRoomMemberList"] = Json::Value(Json::arrayValue);
  Json::Value profile;
  profile["BitFlag"] = 0;
  v["Profile"] = profile;
  v["ContinueFlag"] = 0;
  v["SyncKey"] = sync_key_json(s.sync_step);
  v["SKey"] = "";
  v["SyncCheckKey"] = v["SyncKey"];
  // Emptied under the same lock under which they were copied into the answer, so an entry queued
  // by another holder of the mutex is neither lost nor delivered twice.
  d_.pending_add = Json::Value(Json::arrayValue);
  d_.pending_mod = Json::Value(Json::arrayValue);
  d_.pending_del = Json::Value(Json::arrayValue);
  d_.touch();
  return json_response(v);
}

Response Wechat::send_msg() {
  std::lock_guard lock(d_.m);
  if (auto p = session_problem(true, r_.host); !p.empty())
    return refused(1101, "webwxsendmsg: " + p);
  if (q("pass_ticket") != d_.session->pass_ticket)
    return refused(1101, "webwxsendmsg: wrong pass_ticket");
  std::string problem;
  Json::Value body = body_json(problem);
  if (problem.empty()) problem = base_request_problem(body["BaseRequest"]);
  const Json::Value& msg = body["Msg"];
  // One chain, so the first failure is reported. The order matters: Msg must be an object before
  // its members are read, and Type must be integral before asInt.
  if (problem.empty()) {
    if (!msg.isObject())
      problem = "Msg missing";
    else if (!msg["Type"].isIntegral() || msg["Type"].asInt() != 1)
      problem = "Msg.Type is not 1";
    else if (!msg["Content"].isString())
      problem = "Msg.Content missing";
    else if (msg["FromUserName"].asString() != d_.sc.self.user_name)
      problem = "Msg.FromUserName is not the own UserName";
    else if (!msg["ToUserName"].isString() || msg["ToUserName"].asString().empty())
      problem = "Msg.ToUserName missing";
    else if (!msg.isMember("LocalID") || !msg.isMember("ClientMsgId"))
      problem = "Msg.LocalID or Msg.ClientMsgId missing";
  }
  if (!problem.empty()) return refused(1, "webwxsendmsg: " + problem);
  SentText t;
  t.at = std::chrono::steady_clock::now();
  t.from = msg["FromUserName"].asString();
  t.to = msg["ToUserName"].asString();
  t.content = msg["Content"].asString();
  // Clients may send the id as text or as a number. Text is taken as it is, anything else in its
  // JSON form, so 17 is recorded as "17".
  t.local_id = msg["LocalID"].isString() ? msg["LocalID"].asString() : json_text(msg["LocalID"]);
  t.client_msg_id =
      msg["ClientMsgId"].isString() ? msg["ClientMsgId"].asString() : json_text(msg["ClientMsgId"]);
  // A recipient counts as known if it is a person, a group or a member of some group, so members
  // who are not contacts can be written to.
  t.known_recipient = d_.sc.find_person(t.to) || d_.sc.find_group(t.to);
  for (const auto& g : d_.sc.groups)
    for (const auto& mb : g.members)
      if (mb.user_name == t.to) t.known_recipient = true;
  // The text is recorded and waiters are woken before the recipient is judged, so a message to an
  // unknown one is also seen there, with known_recipient false, although the client gets 1204.
  d_.sent_texts.push_back(t);
  d_.touch();
  d_.sent_cv.notify_all();
  if (!t.known_recipient) return refused(1204, "webwxsendmsg: unknown recipient " + t.to);
  Json::Value v;
  v["BaseResponse"] = base_response(0);
  // The number is the fixed base plus the count of recorded texts, this one included: the first
  // message ends in 0001. Refused recipients are counted too, so accepted ids can have gaps.
  v["MsgID"] = std::to_string(4100000000000000000LL + static_cast<long long>(d_.sent_texts.size()));
  v["LocalID"] = t.local_id;
  return json_response(v);
}

// Serves both pictures (3) and files (6). The two differ in the place of the media id: a field of
// its own for pictures, the attachid element of the content for files.
Response Wechat::send_media(int type) {
  std::lock_guard lock(d_.m);
  const std::string name = type == 3 ? "webwxsendmsgimg: " : "webwxsendappmsg: ";
  if (auto p = session_problem(true, r_.host); !p.empty()) return refused(1101, name + p);
  if (q("pass_ticket") != d_.session->pass_ticket) return refused(1101, name + "wrong pass_ticket");
  if (q("fun") != "async" || q("f") != "json") return refused(1, name + "fun=async&f=json missing");
  std::string problem;
  Json::Value body = body_json(problem);
  if (problem.empty()) problem = base_request_problem(body["BaseRequest"]);
  const Json::Value& msg = body["Msg"];
  MediaMessage mm;
  mm.type = type;
  if (problem.empty()) {
    if (!msg.isObject())
      problem = "Msg missing";
    else if (!msg["Type"].isIntegral() || msg["Type"].asInt() != type)
      problem = "Msg.Type is not " + std::to_string(type);
    else if (msg["FromUserName"].asString() != d_.sc.self.user_name)
      problem = "Msg.FromUserName is not the own UserName";
    else if (!msg["ToUserName"].isString() || msg["ToUserName"].asString().empty())
      problem = "Msg.ToUserName missing";
    else if (!msg.isMember("LocalID") || !msg.isMember("ClientMsgId"))
      problem = "Msg.LocalID or Msg.ClientMsgId missing";
  }
  if (problem.empty()) {
    mm.from = msg["FromUserName"].asString();
    mm.to = msg["ToUserName"].asString();
    if (type == 3) {
      mm.media_id = msg["MediaId"].asString();
    } else {
      mm.content = msg["Content"].asString();
      std::string a = "<attachid>", b = "</attachid>";
      std::size_t p = mm.content.find(a);
      // The end tag is sought from the start tag onwards, so one standing earlier is ignored. If
      // the start tag is missing, e takes over npos and the single test below covers both cases.
      std::size_t e = p == std::string::npos ? p : mm.content.find(b, p);
      if (e == std::string::npos)
        problem = "Msg.Content has no attachid";
      else
        mm.media_id = mm.content.substr(p + a.size(), e - p - a.size());
    }
  }
  if (!problem.empty()) return refused(1, name + problem);
  // Only ids that upload has issued to this account are in media_ids. The message is recorded
  // either way, with this flag, before an unknown id is refused.
  mm.known_media = d_.media_ids.count(mm.media_id) != 0;
  d_.media_messages.push_back(mm);
  d_.touch();
  if (!mm.known_media) return refused(1, name + "unknown media id");
  Json::Value v;
  v["BaseResponse"] = base_response(0);
  v["MsgID"] =
      std::to_string(4200000000000000000LL + static_cast<long long>(d_.media_messages.size()));
  v["LocalID"] = msg["LocalID"].isString() ? msg["LocalID"].asString() : json_text(msg["LocalID"]);
  return json_response(v);
}

Response Wechat::get_media(bool voice) {
  std::lock_guard lock(d_.m);
  const std::string name = voice ? "webwxgetvoice: " : "webwxgetmsgimg: ";
  // The client expects raw media here, so failures are shown by the HTTP status with a short page
  // and not by a BaseResponse.
  if (auto p = session_problem(true, r_.host); !p.empty()) {
    reject(name + p);
    return text_response(401, "<html><body>session error</body></html>", "text/html");
  }
  if (q("skey") != d_.session->skey) {
    reject(name + "wrong skey");
    return text_response(401, "<html><body>session error</body></html>", "text/html");
  }
  // Pictures and voices have separate stores, so the id of a voice message is not found through
  // the picture call.
  auto& store = voice ? d_.msg_voices : d_.msg_images;
  auto it = store.find(q("MsgID"));
  if (it == store.end()) {
    reject(name + "unknown MsgID");
    return text_response(404, "<html><body>not found</body></html>", "text/html");
  }
  Response resp;
  resp.content_type = it->second.content_type;
  resp.body = it->second.data;
  return resp;
}

Response Wechat::head_image() {
  std::lock_guard lock(d_.m);
  if (auto p = session_problem(true, r_.host); !p.empty()) {
    reject("head image: " + p);
    return text_response(401, "session error\n");
  }
  if (q("skey") != d_.session->skey) {
    reject("head image: wrong skey");
    return text_response(401, "session error\n");
  }
  std::string user = q("username");
  // Group members are looked up as well, since they need not be contacts and their pictures are
  // asked for too.
  bool known = d_.sc.find_person(user) || d_.sc.find_group(user);
  for (const auto& g : d_.sc.groups)
    for (const auto& mb : g.members)
      if (mb.user_name == user) known = true;
  if (!known) {
    reject("head image: unknown username");
    return text_response(404, "not found\n");
  }
  Response resp;
  resp.content_type = "image/png";
  // The picture is made from the user name on each call; nothing is stored for it.
  resp.body = avatar_png(user);
  return resp;
}

Response Wechat::logout() {
  std::lock_guard lock(d_.m);
  // Sent by a client without the cookie jar: only the address and form count.
  std::string problem = session_problem(false, r_.host);
  if (problem.empty() && q("skey") != d_.session->skey) problem = "wrong skey";
  if (problem.empty()) {
    // The form must match as a whole, sid before uin with nothing added. A different order of the
    // fields is refused.
    std::string want = "sid=" + d_.session->wxsid + "&uin=" + d_.session->wxuin;
    if (r_.body != want) problem = "form is not " + want;
  }
  if (!problem.empty()) {
    // The client gets an empty 200 whether or not the logout worked; a failure shows only in what
    // is passed to reject.
    reject("webwxlogout: " + problem);
    return text_response(200, "");
  }
  // The session is marked and not removed, so that a later synccheck can still answer with the
  // code set here and the loading calls still find their values.
  d_.session->ended = true;
  d_.session->end_retcode = "1101";
  d_.logged_out = true;
  d_.touch();
  return text_response(200, "");
}

Response Wechat::upload() {
  // Done before the lock is taken: it reads nothing but the request, and a large file would
  // otherwise hold up the account's other calls.
  std::vector<FormPart> parts = parse_multipart(r_);
  std::lock_guard lock(d_.m);
  auto fail = [&](const std::string& why) {
    reject("webwxuploadmedia: " + why);
    Json::Value v;
    v["BaseResponse"] = base_response(1, why);
    v["MediaId"] = "";
    v["StartPos"] = 0;
    return json_response(v);
  };
  // session_problem is no use here, because it demands the session's API host and uploads come in
  // on a host of their own. The session is proved by the data ticket instead, in the cookie and
  // again in the form.
  if (!d_.session || d_.session->ended) return fail("no session");
  const Session& s = *d_.session;
  if (q("f") != "json") return fail("f=json missing");
  if (cookies_of(r_)["webwx_data_ticket"] != s.data_ticket)
    return fail("cookie webwx_data_ticket missing or wrong");
  if (parts.empty()) return fail("body is not multipart/form-data");
  const FormPart* ticket = part_named(parts, "webwx_data_ticket");
  const FormPart* pass = part_named(parts, "pass_ticket");
  const FormPart* req = part_named(parts, "uploadmediarequest");
  const FormPart* file = part_named(parts, "filename");
  if (!ticket || ticket->data != s.data_ticket) return fail("form webwx_data_ticket wrong");
  if (!pass || pass->data != s.pass_ticket) return fail("form pass_ticket wrong");
  if (!file) return fail("file part \"filename\" missing");
  Json::Value ur;
  if (!req || !parse_json(req->data, ur) || !ur.isObject())
    return fail("uploadmediarequest is not JSON");
  // These two loops establish the types, so the conversions further down cannot throw on a missing
  // or ill-typed field.
  for (const char* k : {"UploadType", "TotalLen", "StartPos", "DataLen", "MediaType"})
    if (!ur[k].isIntegral()) return fail(std::string("uploadmediarequest.") + k + " missing");
  for (const char* k : {"ClientMediaId", "FromUserName", "ToUserName", "FileMd5"})
    if (!ur[k].isString()) return fail(std::string("uploadmediarequest.") + k + " missing");
  if (auto p = base_request_problem(ur["BaseRequest"]); !p.empty()) return fail(p);
  if (ur["FromUserName"].asString() != d_.sc.self.user_name)
    return fail("FromUserName is not the own UserName");
  // Both lengths must equal the size of the received part, so the file has to arrive whole in one
  // request: for 5 bytes, TotalLen and DataLen are both 5.
  if (ur["TotalLen"].asLargestInt() != static_cast<Json::LargestInt>(file->data.size()) ||
      ur["DataLen"].asLargestInt() != static_cast<Json::LargestInt>(file->data.size()))
    return fail("TotalLen/DataLen differ from the file's size");
  if (ur["FileMd5"].asString() != md5_hex(file->data)) return fail("FileMd5 differs from the file");

  Upload u;
  u.media_id = "@crypt_" + random_token(16, "0123456789abcdef") + "_" + random_token(96);
  u.to = ur["ToUserName"].asString();
  u.from = ur["FromUserName"].asString();
  u.file_name = file->filename;
  const FormPart* type = part_named(parts, "type");
  const FormPart* mediatype = part_named(parts, "mediatype");
  // A form field named type takes precedence over the content type in the file part's own header.
  u.content_type = type ? type->data : file->content_type;
  u.media_type = mediatype ? mediatype->data : "";
  u.data = file->data;
  u.request_json = req->data;
  // This is what makes send_media accept the id later; an id missing from the set is refused there
  // as unknown.
  d_.media_ids.insert(u.media_id);
  d_.uploads.push_back(u);
  d_.touch();
  Json::Value v;
  v["BaseResponse"] = base_response(0);
  v["MediaId"] = u.media_id;
  // Reports the number of bytes received, which for a whole file is its end.
  v["StartPos"] = static_cast<Json::UInt64>(u.data.size());
  v["CDNThumbImgHeight"] = 0;
  v["CDNThumbImgWidth"] = 0;
  v["EncryFileName"] = "";
  return json_response(v);
}

}  // namespace

Response Impl::wechat_http(const Request& r) { return Wechat(*this, r).serve(); }

// The address carries the current skey, since head_image refuses a request without it. Addresses
// built before a new login therefore stop working, and without a session the skey is left empty.
std::string Impl::head_url(const std::string& user_name, bool group) const {
  std::string skey = session ? session->skey : "";
  return kCgi + (group ? "webwxgetheadimg?seq=0" : "webwxgeticon?seq=620000000") +
         "&username=" + user_name + "&skey=" + skey;
}

Json::Value Impl::contact_json(const Person& p) const {
  Json::Value c;
  c["Uin"] = 0;
  c["UserName"] = p.user_name;
  c["NickName"] = p.nick_name;
  // A user name starting with "@@" is taken as a group and gets the group form of the address.
  c["HeadImgUrl"] = head_url(p.user_name, p.user_name.rfind("@@", 0) == 0);
  c["ContactFlag"] = 3;
  // A contact has no members. group_json overwrites these two fields, and group_text relies on
  // their empty form as the places to fill in.
  c["MemberCount"] = 0;
  c["MemberList"] = Json::Value(Json::arrayValue);
  c["RemarkName"] = p.remark_name;
  c["HideInputBarFlag"] = 0;
  c["Sex"] = p.sex;
  c["Signature"] = "";
  c["VerifyFlag"] = p.verify_flag;
  c["OwnerUin"] = 0;
  c["PYInitial"] = "";
  c["PYQuanPin"] = "";
  c["RemarkPYInitial"] = "";
  c["RemarkPYQuanPin"] = "";
  c["StarFriend"] = 0;
  c["AppAccountFlag"] = 0;
  c["Statues"] = 0;
  c["AttrStatus"] = 0;
  c["Province"] = "";
  c["City"] = "";
  c["Alias"] = "";
  c["SnsFlag"] = 0;
  c["UniFriend"] = 0;
  c["DisplayName"] = "";
  c["ChatRoomId"] = 0;
  c["KeyWord"] = "";
  c["EncryChatRoomId"] = "";
  c["IsOwner"] = 0;
  return c;
}

Json::Value Impl::group_json(const Group& g) const {
  // Going through a Person gives a group the same set of fields as a contact; only the flag and
  // the two member fields are then changed.
  Person p;
  p.user_name = g.user_name;
  p.nick_name = g.nick_name;
  Json::Value c = contact_json(p);
  c["ContactFlag"] = 2;
  c["MemberCount"] = static_cast<Json::UInt>(g.members.size());
  Json::Value list(Json::arrayValue);
  for (const auto& m : g.members) {
    Json::Value e;
    e["Uin"] = 0;
    e["UserName"] = m.user_name;
    e["NickName"] = m.nick_name;
    e["AttrStatus"] = 0;
    e["PYInitial"] = "";
    e["PYQuanPin"] = "";
    e["RemarkPYInitial"] = "";
    e["RemarkPYQuanPin"] = "";
    e["MemberStatus"] = 0;
    e["DisplayName"] = m.display_name;
    e["KeyWord"] = "";
    list.append(std::move(e));
  }
  c["MemberList"] = list;
  return c;
}

namespace {

// A JSON string literal; the members of a full group are written this way
// because building them as Json::Value takes seconds per batch.
void append_quoted(std::string& out, const std::string& s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    // Bytes of multi-byte UTF-8 characters are negative where char is signed and would pass for
    // control characters; as unsigned they are above 0x20 and are copied unchanged.
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += "\\u00";
      out += hex[u >> 4];
      out += hex[u & 0xf];
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

// Builds a group's text once and then serves it from group_texts by user name. The map is changed
// even though the method is const, so the caller must hold the mutex. The returned reference is
// good until credentials clears the map, so it should be used before the mutex is released.
const std::string& Impl::group_text(const Group& g) const {
  auto it = group_texts.find(g.user_name);
  if (it != group_texts.end()) return it->second;
  // A copy without members lets group_json write the group's own fields quickly, whatever the
  // group's size.
  Group head{g.user_name, g.nick_name, {}};
  std::string text = json_text(group_json(head));
  // Put the real member count and list in place of the empty ones.
  const std::string empty_list = "\"MemberList\":[]";
  const std::string zero_count = "\"MemberCount\":0";
  std::string members;
  // Room for about 220 bytes a member is set aside up front, so that the string does not have to
  // be moved again and again as it grows.
  members.reserve(g.members.size() * 220);
  for (const auto& m : g.members) {
    members += members.empty() ? "{\"Uin\":0,\"UserName\":" : ",{\"Uin\":0,\"UserName\":";
    append_quoted(members, m.user_name);
    members += ",\"NickName\":";
    append_quoted(members, m.nick_name);
    members +=
        ",\"AttrStatus\":0,\"PYInitial\":\"\",\"PYQuanPin\":\"\",\"RemarkPYInitial\":\"\","
        "\"RemarkPYQuanPin\":\"\",\"MemberStatus\":0,\"DisplayName\":";
    append_quoted(members, m.display_name);
    members += ",\"KeyWord\":\"\"}";
  }
  // Both searches depend on json_text writing no blanks around the colon; without a match, replace
  // throws std::out_of_range. Quotes inside names are escaped, so neither pattern can match within
  // a name. For three members the count becomes "MemberCount":3.
  text.replace(text.find(empty_list), empty_list.size(), "\"MemberList\":[" + members + "]");
  text.replace(text.find(zero_count), zero_count.size(),
               "\"MemberCount\":" + std::to_string(g.members.size()));
  return group_texts.emplace(g.user_name, std::move(text)).first->second;
}

// Takes the mutex because sync changes the step. The full qualification is needed: inside this
// method the plain name means the method itself, not the function that builds the text. Without a
// session the result is empty.
std::string Standin::sync_key_text() const {
  std::lock_guard lock(impl_->m);
  return impl_->session ? mirvo::standin::sync_key_text(impl_->session->sync_step) : "";
}

}  // namespace mirvo::standin
