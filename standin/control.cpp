// The loopback control API: JSON over HTTP, a thin layer over Standin's methods.
#include "core/text_util.h"
#include "standin/impl.h"
#include "standin/media.h"

namespace mirvo::standin {

namespace {

// Shared by /requests and /rejections, so both lists have entries of the same shape. The cast of
// seq selects jsoncpp's 64-bit integer type explicitly.
Json::Value request_json(const RecordedRequest& r) {
  Json::Value v;
  v["side"] = r.side == Side::wechat ? "wechat" : "platform";
  v["tls"] = r.tls;
  v["method"] = r.method;
  v["host"] = r.host;
  v["target"] = r.target;
  v["body"] = r.body;
  v["status"] = r.status;
  v["rejection"] = r.rejection;
  v["seq"] = static_cast<Json::Int64>(r.seq);
  return v;
}

// Builds the JSON reply first and then overwrites its status. The body holds just "error", without
// the "ok" that successful replies built from out carry.
Response error(int status, const std::string& why) {
  Json::Value v;
  v["error"] = why;
  Response r = json_response(v, false);
  r.status = status;
  return r;
}

// Returns nullopt when the key is absent, which differs from a key with an empty string: that
// gives a MediaBody with no bytes.
std::optional<MediaBody> media_of(const Json::Value& body) {
  if (!body.isMember("data_base64")) return std::nullopt;
  // Decoding is short enough to keep here: the control API is the only reader.
  static const std::string chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string in = body["data_base64"].asString(), out;
  // bits counts how many bits beyond a full byte are waiting, so it starts at -8 and a byte is
  // ready once it reaches 0. For "TWFu" it goes -2, then 4 (emits "M", back to -4), 2 (emits "a",
  // back to -6) and 0 (emits "n").
  int val = 0, bits = -8;
  for (char c : in) {
    std::size_t p = chars.find(c);
    // Padding, line breaks and other characters outside the alphabet are skipped rather than
    // reported. Leftover bits that do not fill a byte are dropped, so "TQ==" decodes to the single
    // byte "M".
    if (p == std::string::npos) continue;
    val = (val << 6) + static_cast<int>(p);
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((val >> bits) & 0xff);
      bits -= 8;
    }
  }
  return MediaBody{body.get("content_type", "application/octet-stream").asString(), out};
}

// Reports a bad field through problem, which must be empty on entry because it is never cleared
// here. If both side and kind are wrong, the message about kind replaces the one about side. The
// returned Fault is meant for use only while problem is still empty.
Fault fault_of(const Json::Value& b, std::string& problem) {
  Fault f;
  std::string side = b.get("side", "wechat").asString();
  if (side == "platform")
    f.side = Side::platform;
  else if (side != "wechat")
    problem = "side must be wechat or platform";
  static const std::map<std::string, Fault::Kind> kinds = {
      {"refuse", Fault::refuse},      {"drop", Fault::drop},           {"delay", Fault::delay},
      {"empty", Fault::empty},        {"malformed", Fault::malformed}, {"status", Fault::status},
      {"oversized", Fault::oversized}};
  auto it = kinds.find(b.get("kind", "").asString());
  if (it == kinds.end())
    problem = "kind must be refuse, drop, delay, empty, malformed, status or oversized";
  else
    f.kind = it->second;
  f.path = b.get("path", "").asString();
  f.count = b.get("count", 1).asInt();
  f.delay_ms = b.get("delay_ms", 0).asInt();
  // The "status" key carries the HTTP code, whereas "status" as a value of "kind" selects the
  // fault. A status fault sent without a code gets 500.
  f.http_status = b.get("status", 500).asInt();
  f.size = b.get("size", 0).asUInt();
  return f;
}

// A partial update: s arrives as a copy of the current script and only the keys present in b
// change it. {"delay_ms": 200} leaves the rules and everything else as they were.
RobotScript robot_of(const Json::Value& b, RobotScript s) {
  if (b.isMember("enabled")) s.enabled = b["enabled"].asBool();
  if (b.isMember("echo")) s.echo = b["echo"].asBool();
  if (b.isMember("echo_prefix")) s.echo_prefix = b["echo_prefix"].asString();
  if (b.isMember("delay_ms")) s.delay_ms = b["delay_ms"].asInt();
  if (b.isMember("high_freq_limit")) s.high_freq_limit = b["high_freq_limit"].asInt();
  if (b.isMember("high_freq_window_ms")) s.high_freq_window_ms = b["high_freq_window_ms"].asInt();
  // Lists are replaced as a whole, not merged, so an empty array clears them. The same holds for
  // the rules below.
  if (b.isMember("stopped_visitors")) {
    s.stopped_visitors.clear();
    for (const auto& v : b["stopped_visitors"]) s.stopped_visitors.push_back(v.asString());
  }
  if (b.isMember("rules")) {
    s.rules.clear();
    for (const auto& r : b["rules"])
      s.rules.push_back({r.get("keyword", "").asString(), r.get("answer", "").asString(),
                         r.get("message_type", 1).asInt(), r.get("file", "").asString()});
  }
  return s;
}

// Uses the same keys that robot_of() reads, so a script fetched from /robot can be edited and
// posted back.
Json::Value robot_json(const RobotScript& s) {
  Json::Value v;
  v["enabled"] = s.enabled;
  v["echo"] = s.echo;
  v["echo_prefix"] = s.echo_prefix;
  v["delay_ms"] = s.delay_ms;
  v["high_freq_limit"] = s.high_freq_limit;
  v["high_freq_window_ms"] = s.high_freq_window_ms;
  // Set explicitly so that an empty list is sent as [] and not as null or a missing key. The other
  // lists in these replies are prepared the same way.
  v["stopped_visitors"] = Json::Value(Json::arrayValue);
  for (const auto& x : s.stopped_visitors) v["stopped_visitors"].append(x);
  v["rules"] = Json::Value(Json::arrayValue);
  for (const auto& r : s.rules) {
    Json::Value j;
    j["keyword"] = r.keyword;
    j["answer"] = r.answer;
    j["message_type"] = r.message_type;
    j["file"] = r.file;
    v["rules"].append(j);
  }
  return v;
}

}  // namespace

// Answers one control request. GET paths report state and return directly from their branch. POST
// paths act on Standin and fall through to the end, where a non-empty problem becomes a 400 and
// otherwise out is sent.
Response Impl::control_http(const Request& r) {
  Standin& s = *owner;
  Json::Value b;
  // An empty POST body is accepted and leaves b null, on which get() yields its defaults and
  // isMember() is false. Arrays and bare values are refused because jsoncpp's member access works
  // only on objects and null.
  if (r.method == "POST" && !r.body.empty() && (!parse_json(r.body, b) || !b.isObject()))
    return error(400, "body is not a JSON object");
  const std::string& p = r.path;
  Json::Value out;
  out["ok"] = true;
  // Names may be given as UserName or NickName.
  auto name = [&](const char* key) -> std::string {
    // A name that the scenario cannot resolve is passed on unchanged, so Standin's method receives
    // the text as given.
    std::string v = b.get(key, "").asString();
    std::string u = s.scenario().resolve(v);
    return u.empty() ? v : u;
  };
  // Returns a message for the first missing key in list order, or an empty string. It checks
  // presence only, so a key with an empty value passes.
  auto need = [&](std::initializer_list<const char*> keys) -> std::string {
    for (const char* k : keys)
      if (!b.isMember(k)) return std::string("missing \"") + k + "\"";
    return "";
  };

  if (r.method == "GET") {
    if (p == "/status") {
      out["logged_in"] = s.logged_in();
      out["logged_out"] = s.logged_out();
      out["wechat_port"] = s.wechat_port();
      out["platform_port"] = s.platform_port();
      out["websockets"] = s.websocket_count();
      out["pongs"] = s.pongs_received();
      out["api_host"] = s.api_host();
      out["push_host"] = s.push_host();
      out["chat_host"] = s.chat_host();
      out["ca_file"] = s.ca_file();
      out["sync_key"] = s.sync_key_text();
      // The "session" object is left out altogether while there is no session, so a caller should
      // test for the key.
      if (auto v = s.session()) {
        out["session"]["skey"] = v->skey;
        out["session"]["wxsid"] = v->wxsid;
        out["session"]["wxuin"] = v->wxuin;
        out["session"]["pass_ticket"] = v->pass_ticket;
      }
      return json_response(out, false);
    }
    if (p == "/settings.ini") return text_response(200, s.settings_ini());
    if (p == "/scenario") {
      Scenario sc = s.scenario();
      out["self"]["UserName"] = sc.self.user_name;
      out["self"]["NickName"] = sc.self.nick_name;
      out["friends"] = Json::Value(Json::arrayValue);
      for (const auto& c : sc.contacts) {
        Json::Value j;
        j["UserName"] = c.user_name;
        j["NickName"] = c.nick_name;
        j["VerifyFlag"] = c.verify_flag;
        out["friends"].append(j);
      }
      out["groups"] = Json::Value(Json::arrayValue);
      for (const auto& g : sc.groups) {
        Json::Value j;
        j["UserName"] = g.user_name;
        j["NickName"] = g.nick_name;
        j["MemberCount"] = static_cast<Json::UInt>(g.members.size());
        // The limit is on the number of groups, not on members: from 51 groups on, each group
        // reports just its MemberCount. A group without members has no MemberList either, as the
        // array is created by the first append.
        if (sc.groups.size() <= 50) {
          for (const auto& m : g.members) {
            Json::Value mj;
            mj["UserName"] = m.user_name;
            mj["NickName"] = m.nick_name;
            mj["DisplayName"] = m.display_name;
            j["MemberList"].append(mj);
          }
        }
        out["groups"].append(j);
      }
      return json_response(out, false);
    }
    if (p == "/sent/texts") {
      out["texts"] = Json::Value(Json::arrayValue);
      for (const auto& t : s.sent_texts()) {
        Json::Value j;
        j["from"] = t.from;
        j["to"] = t.to;
        j["content"] = t.content;
        j["local_id"] = t.local_id;
        j["client_msg_id"] = t.client_msg_id;
        j["known_recipient"] = t.known_recipient;
        out["texts"].append(j);
      }
      return json_response(out, false);
    }
    if (p == "/sent/uploads") {
      out["uploads"] = Json::Value(Json::arrayValue);
      for (const auto& u : s.uploads()) {
        Json::Value j;
        j["media_id"] = u.media_id;
        j["from"] = u.from;
        j["to"] = u.to;
        j["file_name"] = u.file_name;
        j["content_type"] = u.content_type;
        j["media_type"] = u.media_type;
        j["size"] = static_cast<Json::UInt64>(u.data.size());
        // The size and digest stand in for the uploaded bytes, so a caller can compare a file
        // without having its content in the reply.
        j["md5"] = md5_hex(u.data);
        j["request"] = u.request_json;
        out["uploads"].append(j);
      }
      return json_response(out, false);
    }
    if (p == "/sent/media") {
      out["media"] = Json::Value(Json::arrayValue);
      for (const auto& m : s.media_messages()) {
        Json::Value j;
        j["type"] = m.type;
        j["from"] = m.from;
        j["to"] = m.to;
        j["media_id"] = m.media_id;
        j["content"] = m.content;
        j["known_media"] = m.known_media;
        out["media"].append(j);
      }
      return json_response(out, false);
    }
    if (p == "/platform/visitor_infos") {
      out["infos"] = Json::Value(Json::arrayValue);
      for (const auto& v : s.visitor_infos()) {
        Json::Value j;
        j["visitor"] = v.visitor;
        j["nickname"] = v.nickname;
        j["raw"] = v.raw;
        out["infos"].append(j);
      }
      return json_response(out, false);
    }
    if (p == "/platform/visitor_messages") {
      out["messages"] = Json::Value(Json::arrayValue);
      for (const auto& v : s.visitor_messages()) {
        Json::Value j;
        j["visitor"] = v.visitor;
        j["content"] = v.content;
        j["msg_id"] = static_cast<Json::Int64>(v.msg_id);
        j["raw"] = v.raw;
        out["messages"].append(j);
      }
      return json_response(out, false);
    }
    // The optional "path" query value is a substring of the target, and leaving it out lists
    // everything. rejections() takes no filter, so the loop applies it for both. Both replies use
    // the key "requests".
    if (p == "/requests" || p == "/rejections") {
      auto q = r.query();
      std::string part = q["path"];
      out["requests"] = Json::Value(Json::arrayValue);
      auto list = p == "/rejections" ? s.rejections() : s.requests_to(part);
      for (const auto& rec : list)
        if (part.empty() || rec.target.find(part) != std::string::npos)
          out["requests"].append(request_json(rec));
      return json_response(out, false);
    }
    // Returns the bare script without "ok", whereas the POST to the same path nests it under
    // "robot".
    if (p == "/robot") return json_response(robot_json(s.robot()), false);
    // Also reached by a GET for a path that exists only as a POST, such as /login/scan, which
    // therefore gets 404 and not 405.
    return error(404, "unknown control path " + p);
  }
  if (r.method != "POST") return error(405, "GET or POST");

  std::string problem;
  if (p == "/login/scan") {
    s.scan();
  } else if (p == "/login/confirm") {
    s.confirm();
  } else if (p == "/events/text") {
    // The assignment inside the condition is deliberate: need() fills problem, and the action runs
    // only if it stayed empty. Most branches below follow this pattern, so a request lacking a key
    // changes nothing.
    if ((problem = need({"from", "content"})).empty())
      out["msg_id"] = s.inject_text(name("from"), b["content"].asString());
  } else if (p == "/events/group_text") {
    // Only the group goes through name(); the member is handed over exactly as the caller wrote
    // it.
    if ((problem = need({"group", "member", "content"})).empty())
      out["msg_id"] =
          s.inject_group_text(name("group"), b["member"].asString(), b["content"].asString(),
                              b.get("mention", false).asBool());
  } else if (p == "/events/image" || p == "/events/voice") {
    // "member" is optional and empty when absent. Without "data_base64" the inject call receives
    // nullopt in place of a media body.
    if ((problem = need({"from"})).empty()) {
      std::string member = b.get("member", "").asString();
      out["msg_id"] = p == "/events/image" ? s.inject_image(name("from"), member, media_of(b))
                                           : s.inject_voice(name("from"), member, media_of(b));
    }
  } else if (p == "/events/system") {
    if ((problem = need({"from"})).empty())
      out["msg_id"] = s.inject_system_notice(
          name("from"), b.get("content", "收到红包，请在手机上查看").asString());
  } else if (p == "/events/status_notify") {
    // A missing "chats" reads as null, which iterates as empty, so the call then goes out with no
    // chats. These entries are not resolved through name().
    std::vector<std::string> chats;
    for (const auto& c : b["chats"]) chats.push_back(c.asString());
    out["msg_id"] = s.inject_status_notify(chats);
  } else if (p == "/events/new_friend") {
    if ((problem = need({"nick_name"})).empty())
      out["user_name"] = s.add_friend(b["nick_name"].asString(), b.get("user_name", "").asString());
  } else if (p == "/events/new_member") {
    if ((problem = need({"group", "nick_name"})).empty()) {
      std::string u = s.add_group_member(
          name("group"), Member{b.get("user_name", "").asString(), b["nick_name"].asString(),
                                b.get("display_name", "").asString()});
      // An empty user name is the sign that the group was not found. The request then ends as a
      // 400, and the value stored in out is not sent.
      if (u.empty()) problem = "unknown group";
      out["user_name"] = u;
    }
  } else if (p == "/events/rename") {
    if ((problem = need({"user_name", "nick_name"})).empty())
      s.rename(name("user_name"), b["nick_name"].asString());
  } else if (p == "/events/delete") {
    if ((problem = need({"user_name"})).empty()) s.remove_contact(name("user_name"));
  } else if (p == "/events/logout_elsewhere") {
    s.end_session(b.get("retcode", "1101").asString());
  } else if (p == "/session/expire") {
    s.expire_session();
  } else if (p == "/faults") {
    Fault f = fault_of(b, problem);
    // fault_of() has already set problem for a bad side or kind, so an incomplete fault is not
    // queued.
    if (problem.empty()) s.add_fault(f);
  } else if (p == "/faults/clear") {
    s.clear_faults();
  } else if (p == "/restart") {
    const Json::Value down = b.get("down_ms", 0);
    // The type is tested before the value is read, so a string such as "500" is refused just like
    // 600001. Without the key the value is 0.
    if (!down.isInt() || down.asInt() < 0 || down.asInt() > 600000) {
      problem = "\"down_ms\" must be 0 to 600000";
    } else {
      std::string why;
      // The request itself was valid, so a failed restart is answered with 500 and its reason
      // instead of going through problem, which would give 400.
      if (!s.restart(down.asInt(), &why)) return error(500, why);
    }
  } else if (p == "/platform/close") {
    s.close_websockets(b.get("close_frame", true).asBool());
  } else if (p == "/platform/say") {
    if ((problem = need({"visitor", "content"})).empty())
      out["sent_to"] = s.push_answer(name("visitor"), b["content"].asString());
  } else if (p == "/platform/frame") {
    if ((problem = need({"frame"})).empty()) out["sent_to"] = s.push_frame(b["frame"].asString());
  } else if (p == "/platform/file") {
    // Requiring "data_base64" here is what makes the dereference valid, since media_of() returns
    // nullopt only when that key is absent.
    if ((problem = need({"name", "data_base64"})).empty())
      out["url"] = s.add_file(b["name"].asString(), *media_of(b));
  } else if (p == "/robot") {
    // The current script is the base for the update, and it is read back afterwards so that the
    // reply shows what Standin now holds.
    s.set_robot(robot_of(b, s.robot()));
    out["robot"] = robot_json(s.robot());
  } else if (p == "/records/clear") {
    s.clear_records();
  } else {
    return error(404, "unknown control path " + p);
  }
  if (!problem.empty()) return error(400, problem);
  return json_response(out, false);
}

// "/accounts" lists the accounts; "/accounts/<i>/…" is account i's API, the
// rest account 1's.
Response Impl::control_route(const Request& r) {
  const std::string prefix = "/accounts";
  if (r.path.rfind(prefix, 0) != 0) return control_http(r);
  if (r.path == prefix && r.method == "GET") {
    Json::Value out;
    out["accounts"] = Json::Value(Json::arrayValue);
    for (Impl* a : accounts) {
      Standin& s = *a->owner;
      Json::Value j;
      j["index"] = a->index;
      j["login_host"] = s.login_host();
      j["site"] = a->opt.site_name;
      j["account"] = a->opt.account;
      j["uin"] = s.scenario().uin;
      j["logged_in"] = s.logged_in();
      j["websockets"] = s.websocket_count();
      j["sent_texts"] = static_cast<Json::UInt64>(s.sent_text_count());
      j["visitor_messages"] = static_cast<Json::UInt64>(s.visitor_messages().size());
      out["accounts"].append(j);
    }
    return json_response(out, false);
  }
  const std::size_t end = r.path.find('/', prefix.size() + 1);
  const std::string number =
      r.path.substr(prefix.size() + 1, end == std::string::npos ? end : end - prefix.size() - 1);
  int i = 0;
  for (char c : number) {
    if (c < '0' || c > '9' || i > 100000) {
      i = -1;
      break;
    }
    i = i * 10 + (c - '0');
  }
  if (r.path.size() <= prefix.size() || r.path[prefix.size()] != '/' || number.empty() || i < 1 ||
      i > static_cast<int>(accounts.size()) || end == std::string::npos)
    return error(404, "no such account: " + r.path);
  Request inner = r;
  inner.path = r.path.substr(end);
  inner.target = inner.path + (r.query_text.empty() ? "" : "?" + r.query_text);
  return accounts[static_cast<std::size_t>(i - 1)]->control_http(inner);
}

}  // namespace mirvo::standin
