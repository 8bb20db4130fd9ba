// The customer-service platform side: sign-in, the WebSocket link, the
// scriptable robot and its file server.
#include "core/text_util.h"
#include "standin/impl.h"

namespace mirvo::standin {

namespace {

// The client escapes an apostrophe as \' and leaves line breaks raw inside
// strings; the platform reads such texts, so they are made JSON before parsing.
std::string lenient_json(const std::string& in) {
  // One pass with a single state: whether the byte lies inside a string. Bytes outside strings are
  // copied as they are, so a broken structure still fails in the parser.
  std::string out;
  out.reserve(in.size() + 16);
  bool in_string = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    if (c == '\\' && i + 1 < in.size()) {
      if (in[i + 1] == '\'') {
        out += '\'';
      } else {
        out += c;
        out += in[i + 1];
      }
      ++i;
    } else if (c == '"') {
      in_string = false;
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // The cast to unsigned in the test above matters where char is signed: without it the bytes
      // of UTF-8 text from 0x80 up would be negative and be escaped as control characters.
      static const char* hex = "0123456789abcdef";
      if (c == '\n')
        out += "\\n";
      else if (c == '\r')
        out += "\\r";
      else if (c == '\t')
        out += "\\t";
      else {
        out += "\\u00";
        out += hex[(c >> 4) & 0xf];
        out += hex[c & 0xf];
      }
    } else {
      out += c;
    }
  }
  return out;
}

std::string quoted(const std::string& s) { return json_text(Json::Value(s)); }

// How far back a frame sent again after a reconnect is looked for.
constexpr std::size_t kRepeatWindow = 2000;

// Whether `raw` is among the last frames taken: the client sends a frame again,
// byte for byte with its id, when a closing link may have lost it.
template <class List>
bool taken_already(const List& list, const std::string& raw) {
  // With 2500 frames taken, from is 500 and the scan runs from index 2499 down to 500. A list
  // within the window is scanned whole.
  const std::size_t from = list.size() > kRepeatWindow ? list.size() - kRepeatWindow : 0;
  for (std::size_t i = list.size(); i-- > from;)
    if (list[i].raw == raw) return true;
  return false;
}

// Counts a repeat; true when it is to be dropped. Caller holds the lock.
template <class List>
bool drop_as_repeat(Impl& d, const List& list, const std::string& raw) {
  // A repeat is counted even when drop_repeats is off; it is then handled like a new frame.
  if (!taken_already(list, raw)) return false;
  ++d.platform_repeats;
  return d.opt.drop_repeats;
}

bool same_text(const std::string& got, const std::string& want_utf8) {
  return got == want_utf8 || got == utf8_to_ansi(want_utf8);
}

// Takes no lock of its own, so the caller must hold m, as ws_check and ws_message do. The oldest
// records go once record_limit is passed.
void record(Impl& d, const Request& r, int status, const std::string& rejection) {
  RecordedRequest rec;
  rec.side = Side::platform;
  rec.method = r.method;
  rec.host = r.header("Host");
  rec.target = r.target;
  rec.headers = r.headers;
  rec.body = r.body;
  rec.status = status;
  rec.rejection = rejection;
  rec.seq = ++d.request_seq;
  d.requests.push_back(std::move(rec));
  while (d.requests.size() > d.opt.record_limit) d.requests.pop_front();
  d.touch();
}

}  // namespace

// The sign-ins name the account's site and agent; the WebSocket (its upgrade
// and every frame on it) carries the joint authorization it was given.
Impl& Impl::platform_route(const Request& r) {
  // With a single account there is nothing to tell apart. A request that matches no account ends
  // at *this as well, so the caller gets an account in every case.
  if (accounts.size() < 2) return *this;
  if (r.path == "/public/wkauth") {
    auto q = r.query();
    for (Impl* a : accounts)
      if (same_text(q["sitename"], a->opt.site_name) && same_text(q["username"], a->opt.account))
        return *a;
  } else if (r.path == "/public/jointauth/v1") {
    Json::Value body;
    if (parse_json(r.body, body) && body.isObject() && body["account"].isString())
      for (Impl* a : accounts) {
        // The expected name is chosen as platform_http does for jointauth; otherwise a request
        // could land on an account that then refuses it.
        const Options& o = a->opt;
        if (same_text(body["account"].asString(),
                      o.site_id == "10000" ? o.joint_account_10000 : o.site_name))
          return *a;
      }
  } else if (r.path.rfind("/files/", 0) == 0) {
    const std::string name = r.path.substr(7);
    for (Impl* a : accounts) {
      // Each account guards its files with its own m. The guard ends with each round, so this loop
      // holds one of these locks at a time.
      std::lock_guard lock(a->m);
      if (a->files.count(name)) return *a;
    }
  } else if (Impl* a = route("jt:" + r.header("Authorization"))) {
    return *a;
  }
  return *this;
}

std::string Impl::answer_frame(const std::string& visitor, const std::string& content) const {
  return "{\"o_type\":\"message\",\"message_type\":1,\"visitor\":" + quoted(visitor) +
         ",\"content\":" + quoted(content) + "}";
}

// Signing in is a chain: wkauth checks site, account and sign and hands out wk_token; jointauth
// needs that to have happened and hands out joint_token with the WebSocket address; ws_check then
// asks for joint_token. Each token is made once and given again on later sign-ins, so signing in
// twice does not invalidate the first answer.
Response Impl::platform_http(const Request& r) {
  auto refuse = [](int status, int code, const std::string& why) {
    reject(why);
    Json::Value v;
    v["code"] = code;
    v["msg"] = why;
    Response resp = json_response(v, false);
    resp.status = status;
    return resp;
  };
  if (r.path == "/public/wkauth") {
    if (r.method != "GET") return refuse(405, 405, "wkauth: GET only");
    auto q = r.query();
    if (!same_text(q["sitename"], opt.site_name)) return refuse(403, 40301, "wkauth: unknown site");
    if (!same_text(q["username"], opt.account))
      return refuse(403, 40302, "wkauth: unknown account");
    // The sign is the MD5 of the password's ANSI bytes, so hashing the UTF-8 bytes of a Chinese
    // password does not match. A missing sign reads as empty and is refused.
    if (q["sign"] != md5_hex(utf8_to_ansi(opt.password)))
      return refuse(403, 40303, "wkauth: wrong sign");
    std::lock_guard lock(m);
    if (wk_token.empty()) wk_token = "wk" + random_token(40);
    Response resp;
    resp.content_type = "application/json; charset=utf-8";
    // The client reads the fields in this order.
    resp.body = "{\"code\":0,\"msg\":\"ok\",\"authorization\":\"" + wk_token + "\",\"site_id\":\"" +
                opt.site_id + "\",\"expires\":600000}";
    return resp;
  }
  if (r.path == "/public/jointauth/v1") {
    if (r.method != "POST") return refuse(405, 405, "jointauth: POST only");
    Json::Value body;
    if (!parse_json(r.body, body) || !body.isObject())
      return refuse(400, 40001, "jointauth: body is not a JSON object");
    // The site id may come as a number or as a string: 123 and "123" both compare as "123".
    std::string site = body["site"].isIntegral() ? std::to_string(body["site"].asLargestInt())
                                                 : body["site"].asString();
    if (site != opt.site_id) return refuse(403, 40304, "jointauth: wrong site");
    std::string want = opt.site_id == "10000" ? opt.joint_account_10000 : opt.site_name;
    if (!body["account"].isString() || !same_text(body["account"].asString(), want))
      return refuse(403, 40305, "jointauth: wrong account");
    if (body["interface"].asString() != "pwechat")
      return refuse(400, 40002, "jointauth: interface is not pwechat");
    if (!body["expires"].isIntegral()) return refuse(400, 40003, "jointauth: expires missing");
    std::lock_guard lock(m);
    if (wk_token.empty()) return refuse(403, 40306, "jointauth: no wkauth before");
    if (joint_token.empty()) {
      joint_token = "jt" + random_token(48);
      // Registered once, together with the token, so that platform_route can find this account
      // from the Authorization header.
      add_route("jt:" + joint_token);
    }
    Response resp;
    resp.content_type = "application/json; charset=utf-8";
    resp.body = "{\"code\":0,\"authorization\":\"" + joint_token + "\",\"websocket\":\"ws://" +
                opt.platform_host + ":" + std::to_string(platform_port()) +
                "/ws/pwechat?site=" + opt.site_id + "\"}";
    return resp;
  }
  if (r.path.rfind("/files/", 0) == 0) {
    std::lock_guard lock(m);
    auto it = files.find(r.path.substr(7));
    if (it == files.end()) return refuse(404, 404, "file not found");
    Response resp;
    resp.content_type = it->second.content_type;
    resp.body = it->second.data;
    return resp;
  }
  if (r.path == "/") return text_response(200, "stand-in customer-service platform\n");
  return refuse(404, 404, "not found");
}

std::optional<Response> Impl::ws_check(const Request& r) {
  // nullopt lets the upgrade go on, a response refuses it. Both outcomes are recorded, as 101 or
  // 401, and record() needs m held.
  std::lock_guard lock(m);
  std::string why;
  if (r.path.rfind("/ws", 0) != 0)
    why = "websocket: unknown path";
  else if (joint_token.empty() || r.header("Authorization") != joint_token)
    why = "websocket: Authorization header missing or wrong";
  if (why.empty()) {
    record(*this, r, 101, "");
    return std::nullopt;
  }
  record(*this, r, 401, why);
  Response resp = text_response(401, "{\"code\":401,\"msg\":\"unauthorized\"}",
                                "application/json; charset=utf-8");
  resp.compressible = false;
  return resp;
}

void Impl::ws_open(std::shared_ptr<WsPeer> peer) {
  std::deque<std::string> held;
  {
    std::lock_guard lock(m);
    // Adding the peer and taking the held answers in one locked step leaves no gap: a
    // deliver_answer on another thread either queues its frame before the swap or finds this peer.
    peers[peer->id()] = peer;
    held.swap(held_answers);
    touch();
  }
  for (std::string& frame : held) {
    // Sent after the lock is released, since record_frame takes m itself.
    peer->send_text(frame);
    record_frame(frame);
  }
}

void Impl::ws_closed(WsPeer& peer) {
  std::lock_guard lock(m);
  peers.erase(peer.id());
  touch();
}

// An answer due after its link closed, or that its link could not write, goes
// on the account's newer link or waits for the next one, as a platform keeps a
// robot account's pending answers.
void Impl::deliver_answer(int id, std::string frame) {
  // The lock covers the choice of a link: the one with this id, else another open one. The
  // shared_ptr keeps the peer alive for the send that follows without the lock.
  std::shared_ptr<WsPeer> p;
  {
    std::lock_guard l(m);
    auto it = peers.find(id);
    if (it == peers.end()) it = peers.begin();
    if (it != peers.end()) p = it->second;
    if (!p) {
      // With no link open the frame waits for ws_open; past record_limit the oldest waiting ones
      // are given up.
      held_answers.push_back(std::move(frame));
      while (held_answers.size() > opt.record_limit) held_answers.pop_front();
      return;
    }
  }
  p->send_text(frame);
  record_frame(frame);
}

void Impl::ws_unsent(std::vector<std::string> frames) {
  // Connection ids start at 1, so -1 matches no link and the frame goes to one that is open, or is
  // held.
  for (std::string& f : frames) deliver_answer(-1, std::move(f));
}

void Impl::record_frame(const std::string& frame) {
  std::lock_guard lock(m);
  frames_sent.push_back(frame);
  while (frames_sent.size() > opt.record_limit) frames_sent.pop_front();
  touch();
}

// Copies the links under the lock and sends without it. The frame is recorded once however many
// links get it; with no link it is neither recorded nor held for later.
int Impl::broadcast(const std::string& frame) {
  std::vector<std::shared_ptr<WsPeer>> all;
  {
    std::lock_guard lock(m);
    for (auto& [id, p] : peers) all.push_back(p);
  }
  for (auto& p : all) p->send_text(frame);
  if (!all.empty()) record_frame(frame);
  return static_cast<int>(all.size());
}

void Impl::ws_message(WsPeer& peer, const std::string& text) {
  Json::Value v;
  std::unique_lock lock(m);
  // Keeps a refused frame in the same list as the HTTP requests, as a made-up request with method
  // WS and status 0.
  auto drop = [&](const std::string& why) {
    Request r;
    r.method = "WS";
    r.target = "/ws";
    r.body = text;
    record(*this, r, 0, "websocket frame: " + why);
  };
  // Parsing works on the repaired copy, while the lists below keep the raw text that the
  // byte-for-byte repeat test needs.
  if (!parse_json(lenient_json(text), v) || !v.isObject()) return drop("not JSON");
  const Json::Value& msg = v["message"];
  if (!v["visitor"].isString() || !v["id"].isIntegral() || !v["timestamp"].isIntegral() ||
      !msg.isObject())
    return drop("envelope without visitor, id, timestamp or message object");
  std::string visitor = v["visitor"].asString();
  std::string o_type = msg["o_type"].asString();
  if (o_type == "session" && msg["o_method"].asString() == "set_visitor_info") {
    if (drop_as_repeat(*this, visitor_infos, text)) return;
    visitor_infos.push_back({visitor, msg["nickname"].asString(), text});
    touch();
    return;
  }
  if (o_type != "message" || msg["message_type"].asInt() != 1 || !msg["content"].isString() ||
      !msg["msg_id"].isIntegral())
    return drop("unknown message");
  // Has to come before the push, or the frame would find itself in the list. A dropped repeat
  // leaves here, so the robot does not answer it a second time.
  if (drop_as_repeat(*this, visitor_messages, text)) return;
  std::string content = msg["content"].asString();
  visitor_messages.push_back(
      {visitor, content, msg["msg_id"].asLargestInt(), text, std::chrono::steady_clock::now()});
  touch();

  // The robot.
  if (!robot.enabled) return;
  std::string answer;
  int type = 1;
  std::string file;
  long long now = now_ms();
  auto& times = visitor_times[visitor];
  // The current message is added before the count is compared, so with a limit of 3 the fourth
  // message inside the window gets the high_freq answer. Messages answered that way count as well.
  times.push_back(now);
  while (!times.empty() && times.front() < now - robot.high_freq_window_ms) times.pop_front();
  bool stopped = false;
  for (const auto& s : robot.stopped_visitors) stopped = stopped || s == visitor;
  if (stopped) {
    answer = "[vs=robot_stopped]";
  } else if (robot.high_freq_limit > 0 && static_cast<int>(times.size()) > robot.high_freq_limit) {
    answer = "[vs=high_freq]";
  } else {
    bool matched = false;
    for (const auto& rule : robot.rules) {
      // An empty keyword would be found at position 0 of any text and win every time. The first
      // rule that matches decides, so their order matters.
      if (rule.keyword.empty() || content.find(rule.keyword) == std::string::npos) continue;
      answer = rule.answer;
      type = rule.message_type;
      file = rule.file;
      matched = true;
      break;
    }
    if (!matched) {
      if (!robot.echo) return;
      answer = robot.echo_prefix + content;
    }
  }
  std::string frame;
  if (type == 1) {
    frame = answer_frame(visitor, answer);
  } else {
    // Types other than 1 carry a file link in place of the answer text; platform_http serves that
    // path from files.
    frame = "{\"o_type\":\"message\",\"message_type\":" + std::to_string(type) +
            ",\"visitor\":" + quoted(visitor) + ",\"pic_url\":" +
            quoted("http://" + opt.platform_host + ":" + std::to_string(platform_port()) +
                   "/files/" + file) +
            "}";
  }
  int delay = robot.delay_ms;
  // The id is kept rather than the peer, which may be gone when a delayed answer is due;
  // deliver_answer looks it up afresh.
  int id = peer.id();
  auto send = [this, id, frame] { deliver_answer(id, frame); };
  // deliver_answer locks m for itself, and without a delay it is called right here on this thread.
  lock.unlock();
  if (delay > 0)
    schedule(delay, send);
  else
    send();
}

}  // namespace mirvo::standin
