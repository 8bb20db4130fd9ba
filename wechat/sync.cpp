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
void decode_message(const Json::Value& m, std::vector<IncomingMessage>& out) {
  WechatState& w = wx();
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
      if (local_text(m, "FromUserName") == w.own.UserName &&
          local_text(m, "ToUserName") == w.own.UserName && json_int(m, "StatusNotifyCode") == 4) {
        rebuild_groups(m);
      }
      return;
    default:
      return;  // 42, 10002 and everything else
  }
  // UTF-8 on the wire, the local code page in the tables it is looked up in.
  std::string from = local_text(m, "FromUserName");
  from.resize(fixed_field_length(from, kFromUserNameWidth));
  if (from == w.own.UserName) return;  // sent by the account itself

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
  const WechatState& w = wx();
  const SessionCredentials& c = w.credentials;
  std::string body =
      "{\"BaseRequest\":{\"Uin\":" + json_number_text(c.wxuin) +
      ",\"Sid\":" + json_quote_utf8(c.wxsid) + ",\"Skey\":" + json_quote_utf8(c.skey) +
      ",\"DeviceID\":" + json_quote_utf8(device) +
      "},\"SyncKey\":{\"Count\":" + std::to_string(w.sync_key.List.size()) + ",\"List\":[";
  for (std::size_t i = 0; i < w.sync_key.List.size(); ++i) {
    if (i) body += ',';
    body += "{\"Key\":" + w.sync_key.List[i].Key.str() +
            ",\"Val\":" + w.sync_key.List[i].Val.str() + "}";
  }
  auto now = static_cast<std::uint32_t>(clock().wall_time());
  body += "]},\"rr\":" + std::to_string(static_cast<std::int32_t>(~now)) + "}";
  return body;
}

bool renew_sync_key(const Json::Value& answer) {
  const Json::Value& key = member(answer, "SyncKey");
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
  wx().sync_key = std::move(sk);
  return true;
}

void apply_sync_answer(const Json::Value& answer) {
  TableLock lock;
  const Json::Value& msgs = member(answer, "AddMsgList");
  int n = bounded_count(answer, "AddMsgCount", msgs, kMaxSyncMessages);
  std::vector<IncomingMessage> incoming;
  for (int i = 0; i < n; ++i) decode_message(msgs[i], incoming);

  const WelcomeSettings ws = welcome_settings();
  const Json::Value& mods = member(answer, "ModContactList");
  n = bounded_count(answer, "ModContactCount", mods, INT32_MAX);
  for (int i = 0; i < n; ++i) apply_contact_change(mods[i], ws);

  const Json::Value& dels = member(answer, "DelContactList");
  n = bounded_count(answer, "DelContactCount", dels, INT32_MAX);
  for (int i = 0; i < n; ++i) apply_deletion(dels[i]);

  // Handed over once the whole answer is applied: the dispatcher takes none
  // before the contacts they come from (a new friend's first text comes with
  // the friend's entry), and takes them newest first.
  push_incoming(std::move(incoming));
}

void run_sync_loop() {
  WechatState& w = wx();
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
    const SessionCredentials& c = w.credentials;
    std::string t = now_seconds_text();
    std::string url = https_url(
        "webpush." + c.api_host,
        "/cgi-bin/mmwebwx-bin/synccheck?r=" + t +
            "111&skey=" + wide_to_ansi(url_encode_component(ansi_to_wide(c.skey))) +
            "&sid=" + c.wxsid + "&uin=" + c.wxuin + "&deviceid=" + device_id(kDevicePrefixA) +
            "&synckey=" + sync_key_text(w.sync_key) + "&_=" + t + "223");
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
    if (w.sync_key.Count < 1) {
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
    std::optional<Json::Value> root = parse_json(answer);
    if (stop_requested() && !root) return;
    if (!root || !renew_sync_key(*root)) {
      write_log("webwxsync: answer unusable (" + std::to_string(answer.size()) + " bytes)");
      answer_trouble = true;
      pause_ms(kRetryPauseMs);
      continue;
    }
    answer_trouble = false;
    apply_sync_answer(*root);
    while_session_current([] { store_session(); });
  }
}

void start_sync_thread() {
  if (!start_session_thread(run_sync_loop)) write_log("sync thread not started");
}

bool logout() {
  const SessionCredentials& c = wx().credentials;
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
