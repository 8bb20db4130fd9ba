#include "wechat/sync.h"

#include <cstdlib>
#include <vector>

#include "core/app_state.h"
#include "core/clock.h"
#include "core/events.h"
#include "core/text_util.h"
#include "core/threads.h"
#include "net/https_request.h"
#include "net/web_request.h"
#include "wechat/contacts.h"
#include "wechat/journal_entries.h"
#include "wechat/json_scan.h"
#include "wechat/login.h"
#include "wechat/session.h"
#include "wechat/session_store.h"

namespace mirvo::wechat {

SyncHooks& sync_hooks() { return app().module<SyncHooks>(); }

namespace {

// As large as the request layer delivers: a cut answer never parses.
constexpr std::size_t kSyncAnswerCapacity = kWebBodyCapacity;
constexpr std::size_t kFromUserNameWidth = 150;
constexpr int kStageWaitMs = 500;
constexpr int kFailurePauseMs = 3000;
constexpr int kRetryPauseMs = 5000;
constexpr int kMaxFailures = 6;

WelcomeSettings welcome_settings() {
  const auto& welcome = sync_hooks().welcome;
  return welcome ? welcome() : WelcomeSettings{};
}

struct SyncNotices {
  bool welcome_full = false;  // told once per run
};

void queue_welcome(std::string_view to, const std::string& text, std::string_view nickname) {
  std::string filled = text;
  if (const auto& fill = sync_hooks().fill_nickname) fill(filled, nickname);
  WelcomeRequest r;
  r.UserName = to;
  r.Text = filled;
  // Takes WelcomeLock under TableLock: the one nesting. The sender sends five
  // a second; waiting here for room would hold up every customer's message,
  // so a full stack refuses the greeting, and says so.
  if (push_welcome(std::move(r))) return;
  write_log("welcome stack full, not queued for " + std::string(to));
  bool& told = app().module<SyncNotices>().welcome_full;
  if (!told) {
    told = true;
    post_main_notice(u"待发送的欢迎语太多，部分新好友或新群成员没有收到欢迎语");
  }
}

std::string message_text(const Json::Value& m) {
  std::string text = utf8_to_ansi(json_string(m, "Content"));
  text.resize(ansi_prefix(text, kMaxMessageText));
  return text;
}

std::string msg_id(const Json::Value& m) {
  const Json::Value& v = member(m, "MsgId");
  if (v.isString()) return v.asString();
  if (v.isIntegral()) return std::to_string(json_int(m, "MsgId"));
  return {};
}

void rebuild_groups(const Json::Value& m) {
  WechatState& w = wx();
  std::vector<std::string> names = split_chatset(json_string(m, "StatusNotifyUserName"));
  std::vector<GroupRecord> rebuilt;
  if (!names.empty() && load_groups(names, LoadMode::kRebuild, &rebuilt) > 0 && session_current())
    install_rebuilt_groups(std::move(rebuilt));
  w.ContactsChanged = 1;
  w.GroupsReloaded = 1;
  release_answer_memory();
}

// Decodes one AddMsgList entry; a message to act on is added to `out`.
void decode_message(const Json::Value& m, const OwnAccount& own,
                    std::vector<IncomingMessage>& out) {
  int type = static_cast<int>(json_int(m, "MsgType", 0, INT32_MIN, INT32_MAX));
  std::string text;
  bool placeholder = false;
  switch (type) {
    case 1:
    case 10000:
      text = message_text(m);
      break;
    case 3:
      text = A(u"[图片ID:") + msg_id(m) + A(u",点击显示]");
      placeholder = true;
      break;
    case 34:
      text = A(u"[声音ID:") + msg_id(m) + A(u",请注意]");
      placeholder = true;
      break;
    case 51:
      if (local_text(m, "FromUserName") == own.UserName &&
          local_text(m, "ToUserName") == own.UserName && json_int(m, "StatusNotifyCode") == 4) {
        rebuild_groups(m);
      }
      return;
    default:
      return;  // 42, 10002 and everything else
  }
  // UTF-8 on the wire, the local code page in the tables it is looked up in.
  std::string from = local_text(m, "FromUserName");
  from.resize(fixed_field_length(from, kFromUserNameWidth));
  if (from == own.UserName) return;  // sent by the account itself

  IncomingMessage in;
  in.MsgType = type;
  in.FromUserName = ansi_to_wide(from);
  in.CreateTime = json_int(m, "CreateTime");
  if (placeholder) {
    std::string raw = message_text(m);
    in.addressed = split_group_message(raw, in.sender_user_name, in.mention_name);
  } else {
    in.addressed = split_group_message(text, in.sender_user_name, in.mention_name);
  }
  in.Content = ansi_to_wide(text);
  out.push_back(std::move(in));
}

void apply_person_change(const Json::Value& e, const std::string& user, const WelcomeSettings& ws) {
  WechatState& w = wx();
  int i = find_friend(user);
  if (i >= 0) {
    RecordsWriteLock write;
    FriendRecord& f = w.friends[i];
    f.NickName = local_text(e, "NickName");
    f.HeadImgUrl = local_text(e, "HeadImgUrl");
    f.head_img_state = 0;
    f.visitor_info_sent = 0;
    return;
  }
  FriendRecord f;
  f.UserName = user;
  f.NickName = local_text(e, "NickName");
  f.HeadImgUrl = local_text(e, "HeadImgUrl");
  f.auto_reply = ws.auto_select_new_friends ? 1 : 0;
  std::string nickname = f.NickName.str();
  if (append_friend(std::move(f))) w.ContactsChanged.change(1, 2);
  if (ws.welcome_enabled && !ws.friend_text.empty()) queue_welcome(user, ws.friend_text, nickname);
}

void apply_group_change(const Json::Value& e, const std::string& user, const WelcomeSettings& ws) {
  WechatState& w = wx();
  std::vector<MemberRecord> members = decode_members(e);
  int i = find_group(user);
  if (i < 0) {
    GroupRecord g;
    g.UserName = user;
    g.NickName = local_text(e, "NickName");
    g.HeadImgUrl = local_text(e, "HeadImgUrl");
    g.members = std::move(members);
    if (append_group(std::move(g))) w.ContactsChanged.change(1, 2);
    return;
  }
  GroupRecord& g = w.groups[i];
  if (ws.welcome_enabled && !ws.group_text.empty()) {
    for (const MemberRecord& m : members) {
      if (find_member(g, m.UserName()) < 0) queue_welcome(user, ws.group_text, m.NickName());
    }
  }
  // The member's switches follow the member, not the list position. They are
  // taken over with their writers shut out, so one set meanwhile is not lost.
  RecordsWriteLock write;
  for (MemberRecord& m : members) {
    if (int old = find_member(g, m.UserName()); old >= 0) {
      m.listen_watch = g.members[old].listen_watch;
      m.redpacket_notify = g.members[old].redpacket_notify;
    }
  }
  g.members = std::move(members);
}

void apply_contact_change(const Json::Value& e, const WelcomeSettings& ws) {
  std::string user = local_text(e, "UserName");
  if (is_person_name(user)) {
    apply_person_change(e, user, ws);
  } else if (is_group_name(user)) {
    apply_group_change(e, user, ws);
  }
}

void apply_deletion(const Json::Value& e) {
  WechatState& w = wx();
  std::string user = local_text(e, "UserName");
  bool removed = false;
  if (is_person_name(user)) {
    removed = remove_friend(find_friend(user));
  } else if (is_group_name(user)) {
    removed = remove_group(find_group(user));
  }
  if (removed) w.ContactsChanged.change(1, 2);
}

// A string of an answer is kept up to this many bytes (at a character
// boundary): more than any decoder uses of a text or a name (a text is cut to
// kMaxMessageText bytes of the local code page, a name to its field, and every
// character gives at least one byte), so only an id past it reads cut. A
// chat list is kept as long as the webwxinit's.
constexpr std::size_t kStringKept = 64 * 1024;
constexpr std::size_t kChatListKept = 1000000;

// The next value as the JSON library holds a string (up to `kept` bytes) or a
// number. Any other value is skipped and reads as null, which every decoder
// here takes as absent, as it takes a container where it reads a string or a
// number.
Json::Value scalar(JsonScan& in, std::size_t kept = kStringKept) {
  const char c = in.peek();
  if (c == '"') {
    std::string_view quoted;
    in.raw(quoted);
    if (quoted.size() < 2) return {};
    std::string_view text = quoted.substr(1, quoted.size() - 2);
    std::string decoded;
    if (text.find('\\') != std::string_view::npos) {
      // Escapes decode as the library decodes them; a plain text is taken as it stands.
      JsonScan(quoted).read_string(decoded);
      text = decoded;
    }
    text = text.substr(0, utf8_prefix(text, kept));
    return Json::Value(text.data(), text.data() + text.size());
  }
  JsonScan::Number n;
  if ((c == '-' || (c >= '0' && c <= '9')) && in.read_number(n)) {
    switch (n.kind) {
      case JsonScan::Number::kInt:
        return Json::Value(static_cast<Json::Int64>(n.i));
      case JsonScan::Number::kBeyondInt:
        return Json::Value(static_cast<Json::UInt64>(n.u));
      case JsonScan::Number::kDouble:
        return Json::Value(n.d);
    }
  }
  in.skip();
  return {};
}

// An object's members that `read` takes (it returns false for a key it does
// not want, which is skipped); a later copy of a member replaces an earlier
// one. Anything but an object is skipped and reads as null.
template <class Read>
Json::Value entry(JsonScan& in, const Read& read) {
  if (in.peek() != '{') {
    in.skip();
    return {};
  }
  in.begin_object();
  Json::Value out(Json::objectValue);
  std::string key;
  while (in.next_key(key)) {
    if (!read(in, key, out)) in.skip();
  }
  return out;
}

// An object's scalar members among `keys`.
Json::Value scalars(JsonScan& in, std::initializer_list<const char*> keys) {
  return entry(in, [keys](JsonScan& in, const std::string& key, Json::Value& out) {
    for (const char* k : keys) {
      if (key == k) {
        out[k] = scalar(in);
        return true;
      }
    }
    return false;
  });
}

// The first `cap` elements of a list, each read by `read`; the rest is
// skipped. Anything but a list reads as null.
template <class Read>
Json::Value first_of_list(JsonScan& in, Json::ArrayIndex cap, const Read& read) {
  if (in.peek() != '[') {
    in.skip();
    return {};
  }
  in.begin_array();
  Json::Value out(Json::arrayValue);
  while (in.has_item()) {
    if (out.size() < cap) {
      out.append(read(in));
    } else {
      in.skip();
    }
  }
  return out;
}

// What decode_message reads of an AddMsgList entry.
Json::Value read_message(JsonScan& in) {
  return entry(in, [](JsonScan& in, const std::string& key, Json::Value& out) {
    if (key == "StatusNotifyUserName") {
      out[key] = scalar(in, kChatListKept);
      return true;
    }
    for (const char* k : {"MsgType", "MsgId", "Content", "FromUserName", "ToUserName",
                          "StatusNotifyCode", "CreateTime"}) {
      if (key == k) {
        out[k] = scalar(in);
        return true;
      }
    }
    return false;
  });
}

// What apply_contact_change reads of a ModContactList entry: the member list
// up to the most a group keeps.
Json::Value read_contact(JsonScan& in) {
  return entry(in, [](JsonScan& in, const std::string& key, Json::Value& out) {
    if (key == "MemberList") {
      out[key] = first_of_list(in, kMaxMembers, [](JsonScan& m) {
        return scalars(m, {"UserName", "NickName", "DisplayName"});
      });
      return true;
    }
    if (key == "UserName" || key == "NickName" || key == "HeadImgUrl" || key == "MemberCount") {
      out[key] = scalar(in);
      return true;
    }
    return false;
  });
}

Json::Value read_deletion(JsonScan& in) { return scalars(in, {"UserName"}); }

// Reads the first min(`count`, list size) entries of a list's text, one at a
// time, and acts on those before `cap`; returns how many came past it.
template <class Read, class Act>
std::int64_t each_entry(std::string_view list, std::int64_t count, std::int64_t cap,
                        const Read& read, const Act& act) {
  JsonScan in(list);
  if (in.peek() != '[') return 0;
  in.begin_array();
  std::int64_t i = 0, past = 0;
  for (; i < count && in.has_item(); ++i) {
    if (i < cap) {
      act(read(in));
    } else {
      in.skip();
      ++past;
    }
  }
  return past;
}

// The quoted value after `key` (e.g. retcode:"0"), or false.
bool quoted_value(std::string_view text, std::string_view key, std::string& out) {
  return cut_between(text, std::string(key) + "\"", "\"", out);
}

// Ends the loop: tells the user why (an empty notice: silently) and reports
// the session's end. At exit the robot's own logout ends the session too:
// that is no loss and nobody is told; nor is the end of a stored session that
// never resumed, or of a login given up.
void session_over(std::u16string_view notice, std::string_view reason) {
  if (stop_requested()) return;
  if (!note_first_poll(false)) return;
  if (!notice.empty()) post_main_notice(notice);
  emit_event(Event::SessionEnded, reason);
}

constexpr std::u16string_view kElsewhere =
    u"当前账号在其他终端(微信网页或电脑版)登录被迫下线，如需使用请重新登录";
constexpr std::u16string_view kNetworkTrouble = u"网络出错，请重新登录!";
constexpr std::u16string_view kUnreadableAnswer =
    u"微信服务器的应答无法读取，会话已结束，请重新登录";

}  // namespace

SynccheckAnswer parse_synccheck(std::string_view answer) {
  // The values follow the answer's fixed opening "window.synccheck=".
  answer.remove_prefix(std::min<std::size_t>(17, answer.size()));
  SynccheckAnswer out;
  std::string value;
  if (quoted_value(answer, "retcode:", value)) out.retcode = value;
  if (quoted_value(answer, "selector:", value)) out.selector = value;
  return out;
}

std::string sync_key_text(const SyncKey& key) {
  std::string out;
  for (std::size_t i = 0; i < key.List.size(); ++i) {
    if (i) out += "%7c";
    out += key.List[i].Key.str() + "_" + key.List[i].Val.str();
  }
  return out;
}

std::string sync_body(const std::string& device) {
  const SyncKey key = current_sync_key();
  const std::shared_ptr<const LiveSession> session = live_session();
  const SessionCredentials& c = session->credentials;
  std::string body = "{\"BaseRequest\":{\"Uin\":" + json_number_text(c.wxuin) +
                     ",\"Sid\":" + json_quote_utf8(c.wxsid) +
                     ",\"Skey\":" + json_quote_utf8(c.skey) +
                     ",\"DeviceID\":" + json_quote_utf8(device) +
                     "},\"SyncKey\":{\"Count\":" + std::to_string(key.List.size()) + ",\"List\":[";
  for (std::size_t i = 0; i < key.List.size(); ++i) {
    if (i) body += ',';
    body += "{\"Key\":" + key.List[i].Key.str() + ",\"Val\":" + key.List[i].Val.str() + "}";
  }
  auto now = static_cast<std::uint32_t>(clock().wall_time());
  body += "]},\"rr\":" + std::to_string(static_cast<std::int32_t>(~now)) + "}";
  return body;
}

std::optional<SyncAnswer> read_sync_answer(std::string_view text) {
  JsonScan in(text);
  if (in.peek() != '{') return std::nullopt;
  in.begin_object();
  SyncAnswer a;
  a.counts = Json::Value(Json::objectValue);
  std::string key;
  while (in.next_key(key)) {
    if (key == "AddMsgCount" || key == "ModContactCount" || key == "DelContactCount") {
      a.counts[key] = scalar(in);
    } else if (key == "AddMsgList") {
      in.raw(a.add_msgs);
    } else if (key == "ModContactList") {
      in.raw(a.mod_contacts);
    } else if (key == "DelContactList") {
      in.raw(a.del_contacts);
    } else if (key == "SyncKey") {
      a.sync_key = entry(in, [](JsonScan& in, const std::string& key, Json::Value& out) {
        if (key == "Count") {
          out[key] = scalar(in);
          return true;
        }
        if (key != "List") return false;
        out[key] = first_of_list(in, kMaxSyncPairs, [](JsonScan& p) {
          return scalars(p, {"Key", "Val"});
        });
        return true;
      });
    } else {
      in.skip();
    }
  }
  if (!in.ok()) return std::nullopt;
  return a;
}

bool renew_sync_key(const SyncAnswer& answer) {
  const Json::Value& key = answer.sync_key;
  const Json::Value& list = member(key, "List");
  int n = bounded_count(key, "Count", list, kMaxSyncPairs);
  if (n == 0) return false;
  SyncKey sk;
  for (int i = 0; i < n; ++i) {
    SyncKeyPair p;
    p.Key = std::to_string(json_int(list[i], "Key"));
    p.Val = std::to_string(json_to_int32(member(list[i], "Val")));
    sk.List.push_back(std::move(p));
  }
  sk.Count = n;
  set_sync_key(std::move(sk));
  return true;
}

void apply_sync_answer(const SyncAnswer& answer) {
  TableLock lock;
  auto count = [&answer](const char* key) { return json_int(answer.counts, key, 0, 0, INT32_MAX); };
  std::vector<IncomingMessage> incoming;
  const std::shared_ptr<const LiveSession> session = live_session();
  const std::int64_t past =
      each_entry(answer.add_msgs, count("AddMsgCount"), kMaxSyncMessages, read_message,
                 [&](const Json::Value& m) { decode_message(m, session->own, incoming); });
  if (past > 0) {
    // The service's next sync key is past these too: they are lost, and said so.
    write_log("webwxsync: " + std::to_string(kMaxSyncMessages + past) +
              " messages in one answer, the " + std::to_string(past) + " past the first " +
              std::to_string(kMaxSyncMessages) + " dropped");
  }

  const WelcomeSettings ws = welcome_settings();
  each_entry(answer.mod_contacts, count("ModContactCount"), INT32_MAX, read_contact,
             [&ws](const Json::Value& e) { apply_contact_change(e, ws); });
  each_entry(answer.del_contacts, count("DelContactCount"), INT32_MAX, read_deletion,
             [](const Json::Value& e) { apply_deletion(e); });

  // Handed over once the whole answer is applied: the dispatcher takes none
  // before the contacts they come from (a new friend's first text comes with
  // the friend's entry), and takes them newest first. They are journaled
  // first (flushed by the loop before the sync key is stored or sent back).
  journal_incoming(incoming);
  push_incoming(std::move(incoming));
}

void run_sync_loop() {
  bool ok = false;
  int failures = 0;
  // The last webwxsync answer could not be used: a session that ends now ends
  // because of it, not because the account logged in elsewhere.
  bool answer_trouble = false;
  // A login given up (session_current) ends its loop after whatever call it
  // waits in, without acting on the answer: the values are the next login's.
  while (!stop_requested() && session_current()) {
    if (app().login_stage.load() < 2) {
      pause_ms(kStageWaitMs);
      continue;
    }
    const std::shared_ptr<const LiveSession> session = live_session();
    const SessionCredentials& c = session->credentials;
    std::string t = now_seconds_text();
    std::string url = https_url(
        "webpush." + c.api_host,
        "/cgi-bin/mmwebwx-bin/synccheck?r=" + t +
            "111&skey=" + wide_to_ansi(url_encode_component(ansi_to_wide(c.skey))) +
            "&sid=" + c.wxsid + "&uin=" + c.wxuin + "&deviceid=" + device_id(kDevicePrefixA) +
            "&synckey=" + sync_key_text(current_sync_key()) + "&_=" + t + "223");
    std::string header, answer;
    const bool carried = curl_get(url, header, answer, kSyncAnswerCapacity);
    // Whatever the long poll answered at exit or after its login was given up.
    if (stop_requested() || !session_current()) return;
    if (!carried) {
      if (++failures >= kMaxFailures) return session_over(kNetworkTrouble, "network");
      pause_ms(kFailurePauseMs);
      continue;
    }
    const SynccheckAnswer check = parse_synccheck(answer);
    if (!check.retcode) {
      write_log(A(u"网络出错"));
      pause_ms(kRetryPauseMs);
      continue;
    }
    if (*check.retcode != "0") {
      write_log("synccheck: session ended, retcode " + *check.retcode);
      // The service ended it: a stored copy would only be refused next time.
      if (!while_session_current([] { forget_stored_session(); })) return;
      if (answer_trouble) return session_over(kUnreadableAnswer, "unreadable-answer");
      return ok ? session_over(kElsewhere, "elsewhere") : session_over({}, "refused");
    }
    if (!ok) note_first_poll(true);
    ok = true;
    failures = 0;
    if (!check.selector) {
      pause_ms(kRetryPauseMs);
      continue;
    }
    if (std::strtol(check.selector->c_str(), nullptr, 10) <= 0) continue;
    if (current_sync_key().Count < 1) {
      write_log(A(u"网络出错3"));
      return session_over(kNetworkTrouble, "sync-key");
    }
    header.clear();
    answer.clear();
    curl_post(https_url(c.api_host, "/cgi-bin/mmwebwx-bin/webwxsync?sid=" + c.wxsid + "&skey=" +
                                        c.skey + "&lang=zh_CN&pass_ticket=" + c.pass_ticket),
              sync_body(device_id(kDevicePrefixB)), header, answer, kSyncAnswerCapacity);
    // A whole answer is applied even at exit: the service has moved its sync
    // key past these messages, and the exit path records what is queued.
    if (!session_current()) return;
    const std::optional<SyncAnswer> read = read_sync_answer(answer);
    if (stop_requested() && !read) return;
    if (!read || !renew_sync_key(*read)) {
      write_log("webwxsync: answer unusable (" + std::to_string(answer.size()) + " bytes)");
      answer_trouble = true;
      pause_ms(kRetryPauseMs);
      continue;
    }
    answer_trouble = false;
    apply_sync_answer(*read);
    // Its messages on disk before their sync key is stored or sent back.
    journal_sync();
    while_session_current([] { store_session(); });
  }
}

void start_sync_thread() {
  if (!start_session_thread("sync", run_sync_loop)) write_log("sync thread not started");
}

bool logout() {
  const SessionCredentials c = live_session()->credentials;
  std::string out;
  const int status = https_post(
      u"Accept-Encoding: sdch\r\nConnection: Keep-Alive\r\nContent-Type:application/"
      u"x-www-form-urlencoded\r\nAccept: */*\r\nAccept-Language: zh-CN,zh;q=0.8,en;q=0.6\r\n",
      ansi_to_wide(c.api_host),
      ansi_to_wide("/cgi-bin/mmwebwx-bin/webwxlogout?redirect=1&type=0&skey=" + c.skey),
      ansi_to_wide("sid=" + c.wxsid + "&uin=" + c.wxuin), out, 10000,
      RequestBounds{kLogoutBoundMs, /*ends_on_stop=*/false});
  return status >= 200 && status < 400;
}

}  // namespace mirvo::wechat
