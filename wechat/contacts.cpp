#include "wechat/contacts.h"

#include <malloc.h>

#include <algorithm>

#include "core/app_state.h"
#include "core/clock.h"
#include "core/text_util.h"
#include "core/threads.h"
#include "net/web_request.h"
#include "wechat/journal_entries.h"
#include "wechat/json_scan.h"
#include "wechat/login.h"
#include "wechat/session.h"
#include "wechat/session_store.h"
#include "wechat/sync.h"

namespace mirvo::wechat {

namespace {

constexpr std::size_t kAnswerCapacity = 10000000;
constexpr std::size_t kChatSetCapacity = 1000000;
constexpr std::size_t kChatSetNameWidth = 100;
constexpr std::size_t kBatchSize = 50;
constexpr int kFriendPagePauseMs = 2000;
constexpr int kBatchPauseMs = 1000;
// Pauses between the tries of a resumed session's webwxinit: about a minute.
constexpr std::int64_t kResumeRetryPausesMs[] = {5000, 10000, 20000, 25000};

std::string api(std::string_view path_and_query) {
  return https_url(live_session()->credentials.api_host, path_and_query);
}

std::string post(const std::string& url, const std::string& body) {
  std::string header, answer;
  if (!curl_post(url, body, header, answer, kAnswerCapacity)) return {};
  return answer;
}

std::string get_contact_page(const std::string& url) {
  std::string header, body;
  curl_get(url, header, body, kAnswerCapacity);
  if (body.find("MemberCount") == std::string::npos) {
    header.clear();
    body.clear();
    curl_get(url, header, body, kAnswerCapacity);
  }
  return body;
}

// Moves the per-contact state of a group across a rebuild: by UserName, so a
// group that moved to another index takes its own switches and history along.
void carry_over(GroupRecord& g, GroupRecord& old) {
  g.auto_reply = old.auto_reply;
  g.visitor_info_sent = old.visitor_info_sent;
  g.last_msg = std::move(old.last_msg);
  g.last_reply = std::move(old.last_reply);
  g.last_time = std::move(old.last_time);
  g.history = std::move(old.history);
  g.history_count = old.history_count;
  g.head_img_data = std::move(old.head_img_data);
  g.head_img_state = old.head_img_state;
  g.head_img_index = old.head_img_index;
}

// The local code page form of a UTF-8 text: the text itself when it is ASCII
// (most names, which read the same in both code pages and skip the
// converter), otherwise its conversion, kept in `scratch`.
std::string_view local_view(std::string_view utf8, std::string& scratch) {
  for (char c : utf8) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      scratch = utf8_to_ansi(utf8);
      return scratch;
    }
  }
  return utf8;
}

}  // namespace

void release_answer_memory() {
  // The answers' parse trees were many times the size of what was kept; hand
  // the freed pages back instead of holding them for the whole run.
  malloc_trim(0);
}

std::string to_local(std::string_view utf8) {
  std::string scratch;
  return std::string(local_view(utf8, scratch));
}

std::string local_text(const Json::Value& obj, const char* key) {
  const Json::Value& v = member(obj, key);
  if (!v.isString()) return {};
  const char* begin = nullptr;
  const char* end = nullptr;
  v.getString(&begin, &end);
  return to_local(std::string_view(begin, end - begin));
}

std::string init_body(const std::string& device) {
  const std::shared_ptr<const LiveSession> session = live_session();
  const SessionCredentials& c = session->credentials;
  return "{\"BaseRequest\":{\"Uin\":" + json_quote_utf8(c.wxuin) +
         ", \"Sid\":" + json_quote_utf8(c.wxsid) + ", \"Skey\":" + json_quote_utf8(c.skey) +
         ", \"DeviceID\":" + json_quote_utf8(device) + " } }";
}

std::string status_notify_body(const std::string& device, const std::string& client_msg_id) {
  const std::shared_ptr<const LiveSession> session = live_session();
  const SessionCredentials& c = session->credentials;
  const OwnAccount& own = session->own;
  std::string me = json_quote_utf8(ansi_to_utf8(own.UserName.str()));
  return "{\"BaseRequest\":{\"Uin\":" + json_number_text(own.Uin.str()) +
         ",\"Sid\":" + json_quote_utf8(c.wxsid) + ",\"Skey\":" + json_quote_utf8(c.skey) +
         ",\"DeviceID\":" + json_quote_utf8(device) + "},\"Code\":3,\"FromUserName\":" + me +
         ",\"ToUserName\":" + me + ",\"ClientMsgId\":" + json_quote_utf8(client_msg_id) + "}";
}

std::string batch_body(const std::vector<std::string>& names, std::size_t start, std::size_t count,
                       const std::string& device) {
  const std::shared_ptr<const LiveSession> session = live_session();
  const SessionCredentials& c = session->credentials;
  std::string body = "{\"BaseRequest\":{\"Uin\": " + json_number_text(c.wxuin) +
                     ", \"Sid\": " + json_quote_utf8(c.wxsid) +
                     ", \"Skey\": " + json_quote_utf8(c.skey) +
                     ", \"DeviceID\": " + json_quote_utf8(device) +
                     " },\"Count\":" + std::to_string(count) + ",\"List\":[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) body += ',';
    body += "{\"UserName\":" + json_quote_utf8(names[start + i]) + ",\"EncryChatRoomId\":\"\"}";
  }
  body += "]}";
  return body;
}

bool apply_init_answer(std::string_view answer, std::string& chat_set, int* ret) {
  std::optional<Json::Value> root = parse_json(answer);
  if (!root) return false;
  if (ret)
    *ret =
        static_cast<int>(json_int(member(*root, "BaseResponse"), "Ret", 0, INT32_MIN, INT32_MAX));
  const Json::Value& key = member(*root, "SyncKey");
  const Json::Value& list = member(key, "List");
  SyncKey sk;
  int n = bounded_count(key, "Count", list, kMaxSyncPairs);
  for (int i = 0; i < n; ++i) {
    const Json::Value& pair = list[i];
    SyncKeyPair p;
    p.Key = std::to_string(json_int(pair, "Key"));
    p.Val = std::to_string(json_to_int32(member(pair, "Val")));
    sk.List.push_back(std::move(p));
  }
  sk.Count = static_cast<int>(sk.List.size());
  set_sync_key(std::move(sk));

  const Json::Value& user = member(*root, "User");
  OwnAccount own;
  if (member(user, "Uin").isNumeric()) own.Uin = std::to_string(json_int(user, "Uin"));
  own.UserName = local_text(user, "UserName");
  own.NickName = local_text(user, "NickName");
  own.HeadImgUrl = local_text(user, "HeadImgUrl");
  change_live_session([&own](LiveSession& s) { s.own = std::move(own); });

  std::string cs = json_string(*root, "ChatSet");
  cs.resize(utf8_prefix(cs, kChatSetCapacity - 1));
  chat_set = std::move(cs);
  return true;
}

int apply_contact_page(const Json::Value& page) {
  const Json::Value& list = member(page, "MemberList");
  int n = bounded_count(page, "MemberCount", list, INT32_MAX);
  int stored = 0;
  for (int i = 0; i < n; ++i) {
    const Json::Value& e = list[i];
    std::string user = local_text(e, "UserName");
    if (!is_person_name(user)) continue;
    std::int64_t flag = json_int(e, "VerifyFlag", 0, INT32_MIN, INT32_MAX);
    if (flag > 0) continue;
    FriendRecord f;
    f.UserName = user;
    f.NickName = local_text(e, "NickName");
    f.HeadImgUrl = local_text(e, "HeadImgUrl");
    f.VerifyFlag = static_cast<int>(flag);
    if (!append_friend(std::move(f))) break;  // full
    ++stored;
  }
  return stored;
}

int load_friends() {
  const std::string skey = live_session()->credentials.skey;
  const std::string t = now_seconds_text();
  auto page_url = [&](const std::string& seq) {
    return api("/cgi-bin/mmwebwx-bin/webwxgetcontact?seq=" + seq + "&skey=" + skey + "&r=" + t +
               "111");
  };
  std::optional<Json::Value> page = parse_json(get_contact_page(page_url("0")));
  if (!session_current()) return 0;
  if (!page) {
    write_log("webwxgetcontact: first page unusable");
    return 0;
  }
  int stored;
  {
    TableLock lock;
    stored = apply_contact_page(*page);
  }
  std::int64_t seq = json_int(*page, "Seq");
  while (seq != 0 && !stop_requested()) {
    page = parse_json(get_contact_page(page_url(std::to_string(seq))));
    if (!session_current()) break;
    if (page) {
      TableLock lock;
      stored += apply_contact_page(*page);
      seq = json_int(*page, "Seq");
    }
    sleep_ms(kFriendPagePauseMs);
  }
  return stored;
}

std::vector<std::string> split_chatset(std::string_view text) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (names.size() < static_cast<std::size_t>(kMaxChatSetNames)) {
    std::size_t at = text.find("@@", pos);
    if (at == std::string_view::npos) break;
    std::size_t comma = text.find(',', at);
    std::string_view name =
        text.substr(at, comma == std::string_view::npos ? text.npos : comma - at);
    names.push_back(cut_ansi(name, kChatSetNameWidth - 1));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return names;
}

std::vector<MemberRecord> decode_members(const Json::Value& entry) {
  const Json::Value& list = member(entry, "MemberList");
  int n = bounded_count(entry, "MemberCount", list, kMaxMembers);
  std::vector<MemberRecord> members;
  members.reserve(n);
  for (int i = 0; i < n; ++i) {
    const Json::Value& m = list[i];
    members.emplace_back(local_text(m, "UserName"), local_text(m, "NickName"),
                         local_text(m, "DisplayName"));
  }
  return members;
}

namespace {

// A group entry as read, before its counts cut it down.
struct ScannedGroup {
  GroupRecord g;
  std::string nick;               // NickName as sent (empty unless a string)
  std::int64_t member_count = 0;  // MemberCount as a count
  std::size_t list_size = 0;      // elements of MemberList
  std::string first_nicks[2];     // NickName of MemberList elements 0 and 1, as sent
};

// Texts of one member, reused from member to member: decoding a quarter of a
// million members leaves no scattered temporaries between the kept records.
struct MemberTexts {
  std::string user, nick, display;
  std::string local_user, local_nick, local_display;
};

// One MemberList element (anything but an object gives empty names).
bool scan_member(JsonScan& in, MemberRecord& m, std::string* nick_utf8, MemberTexts& t) {
  if (in.peek() != '{') return in.skip();
  in.begin_object();
  t.user.clear();
  t.nick.clear();
  t.display.clear();
  std::string key;
  while (in.next_key(key)) {
    std::string* slot = key == "UserName"      ? &t.user
                        : key == "NickName"    ? &t.nick
                        : key == "DisplayName" ? &t.display
                                               : nullptr;
    if (slot) {
      in.read_string(*slot);
    } else {
      in.skip();
    }
  }
  if (!in.ok()) return false;
  m.set_names(local_view(t.user, t.local_user), local_view(t.nick, t.local_nick),
              local_view(t.display, t.local_display));
  if (nick_utf8) *nick_utf8 = t.nick;
  return true;
}

// One ContactList element; a later copy of a key replaces an earlier one.
bool scan_group(JsonScan& in, ScannedGroup& s, MemberTexts& t) {
  if (in.peek() != '{') return in.skip();
  in.begin_object();
  std::string key, text;
  while (in.next_key(key)) {
    if (key == "UserName") {
      in.read_string(text);
      s.g.UserName = to_local(text);
    } else if (key == "HeadImgUrl") {
      in.read_string(text);
      s.g.HeadImgUrl = to_local(text);
    } else if (key == "NickName") {
      in.read_string(s.nick);
    } else if (key == "MemberCount") {
      JsonScan::Number n;
      s.member_count = in.read_number(n) ? count_of(n) : 0;
    } else if (key == "MemberList") {
      s.g.members.clear();
      s.list_size = 0;
      s.first_nicks[0].clear();
      s.first_nicks[1].clear();
      if (in.peek() != '[') {
        in.skip();
        continue;
      }
      in.begin_array();
      // The count usually comes first; the list then takes its room at once.
      s.g.members.reserve(
          static_cast<std::size_t>(std::min<std::int64_t>(s.member_count, kMaxMembers)));
      while (in.has_item()) {
        std::size_t k = s.list_size++;
        if (s.g.members.size() >= static_cast<std::size_t>(kMaxMembers)) {
          in.skip();
          continue;
        }
        MemberRecord m;
        if (!scan_member(in, m, k < 2 ? &s.first_nicks[k] : nullptr, t)) return false;
        s.g.members.push_back(std::move(m));
      }
    } else {
      in.skip();
    }
  }
  return in.ok();
}

}  // namespace

bool decode_batch(std::string_view answer, std::vector<GroupRecord>& out) {
  // Read as it stands rather than as a parse tree: a batch of 50 full groups
  // is megabytes of text whose tree would be many times that.
  JsonScan in(answer);
  if (in.peek() != '{') return false;
  in.begin_object();
  std::vector<ScannedGroup> groups;
  MemberTexts texts;
  std::size_t list_size = 0;
  std::int64_t count = 0;
  std::string key;
  while (in.next_key(key)) {
    if (key == "Count") {
      JsonScan::Number n;
      count = in.read_number(n) ? count_of(n) : 0;
    } else if (key == "ContactList") {
      groups.clear();
      list_size = 0;
      if (in.peek() != '[') {
        in.skip();
        continue;
      }
      in.begin_array();
      while (in.has_item()) {
        ++list_size;
        if (groups.size() >= static_cast<std::size_t>(kMaxGroups)) {
          in.skip();
          continue;
        }
        ScannedGroup s;
        if (!scan_group(in, s, texts)) break;
        groups.push_back(std::move(s));
      }
    } else {
      in.skip();
    }
  }
  if (!in.ok()) return false;
  const std::size_t n = std::min({static_cast<std::size_t>(count), list_size, groups.size()});
  for (std::size_t i = 0; i < n; ++i) {
    ScannedGroup& s = groups[i];
    const std::size_t members =
        std::min({static_cast<std::size_t>(s.member_count), s.list_size, s.g.members.size()});
    s.g.members.erase(s.g.members.begin() + static_cast<std::ptrdiff_t>(members),
                      s.g.members.end());
    std::string name = std::move(s.nick);
    if (name.empty()) {
      // A group without a name is called after its first two members.
      if (members < 2) write_log("batch member nums error\r\n");
      name = s.first_nicks[0] + "," + (members < 2 ? std::string() : s.first_nicks[1]) + "...";
    }
    s.g.NickName = utf8_to_ansi(name);
    s.g.members.shrink_to_fit();
    out.push_back(std::move(s.g));
  }
  return true;
}

int load_groups(const std::vector<std::string>& names, LoadMode mode,
                std::vector<GroupRecord>* rebuilt) {
  if (rebuilt) rebuilt->clear();
  int written = 0;
  const std::string url =
      api("/cgi-bin/mmwebwx-bin/webwxbatchgetcontact?type=ex&lang=zh_CN&pass_ticket=" +
          live_session()->credentials.pass_ticket + "&r=" + now_seconds_text() + "111");
  std::size_t start = 0;
  while (start < names.size()) {
    std::size_t count = std::min(kBatchSize, names.size() - start);
    std::vector<GroupRecord> batch;
    // Rebuild batches get the login's room too: 50 full groups pass 5 MB.
    std::string answer = post(url, batch_body(names, start, count, device_id(kDevicePrefixB)));
    if (!session_current()) break;
    if (answer.empty() || !decode_batch(answer, batch)) {
      write_log("webwxbatchgetcontact: batch failed");
      break;
    }
    for (GroupRecord& g : batch) {
      if (mode == LoadMode::kAppend) {
        TableLock lock;
        // A rebuild or a contact change may have brought the group in while
        // the batch was on its way: it is listed once.
        if (find_group(g.UserName) >= 0) continue;
        if (!append_group(std::move(g))) break;
      } else {
        if (!rebuilt || rebuilt->size() >= static_cast<std::size_t>(kMaxGroups)) break;
        rebuilt->push_back(std::move(g));
      }
      ++written;
    }
    start += count;
    if (start < names.size()) {
      if (stop_requested()) break;
      sleep_ms(kBatchPauseMs);
    }
  }
  return written;
}

void install_rebuilt_groups(std::vector<GroupRecord> rebuilt) {
  WechatState& w = wx();
  // The live records' state is taken over only now, with every writer of
  // histories and head images shut out, so nothing written during the
  // batches is lost or left behind in the old table to be written twice.
  RecordsWriteLock write;
  for (GroupRecord& g : rebuilt) {
    if (int old = find_group(g.UserName); old >= 0) carry_over(g, w.groups[old]);
  }
  w.groups = std::move(rebuilt);
}

bool initialise_session(const StoredSession* resumed) {
  // Batch answers are megabytes each. Mapped on their own, an answer's pages go
  // back as soon as it is freed; left to itself, malloc raises its threshold
  // after the first one and puts the later ones in this thread's heap, where
  // the freed top stays resident (malloc_trim returns only its inner pages).
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  WechatState& w = wx();
  const std::string init_url =
      api("/cgi-bin/mmwebwx-bin/webwxinit?lang=zh_CN&r=" + nine_digit_random() +
          "&pass_ticket=" + live_session()->credentials.pass_ticket);
  const std::string device = resumed ? resumed->device_id : device_id(kDevicePrefixA);
  const std::string body = init_body(device);
  std::string chat_set;
  int ret = 0;
  bool usable = false;
  // A kept session is worth a few tries: only the service's own refusal (a
  // Ret) ends it, not a lost request or a broken answer.
  for (std::size_t attempt = 0;; ++attempt) {
    std::string answer = post(init_url, body);
    // A login given up meanwhile: the tables and values belong to the next one.
    if (!session_current()) return false;
    if (attempt == 0) {
      std::string header, ignored;
      curl_post_nowait(init_url, body, header, ignored);
    }
    usable = apply_init_answer(answer, chat_set, &ret);
    if (usable || !resumed) break;
    const std::string why = answer.empty() ? "no answer" : "answer unusable";
    if (attempt == std::size(kResumeRetryPausesMs) || stop_requested()) {
      write_log("webwxinit: " + why + ", the stored session is kept for the next start");
      return false;
    }
    write_log("webwxinit: " + why + ", trying again in " +
              std::to_string(kResumeRetryPausesMs[attempt] / 1000) + " s");
    pause_ms(kResumeRetryPausesMs[attempt]);
    if (!session_current()) return false;
  }
  if (!usable) write_log("webwxinit: answer unusable");
  if (resumed) {
    if (ret != 0) {
      write_log("webwxinit: the stored session was refused (Ret " + std::to_string(ret) + ")");
      // A stored copy would only be refused again at the next start.
      while_session_current([] { forget_stored_session(); });
      return false;
    }
    // The service's answer wins; what it left out is taken from the store.
    if (current_sync_key().Count < 1) set_sync_key(resumed->sync_key);
    change_live_session([resumed](LiveSession& s) {
      if (s.own.UserName.empty()) s.own.UserName = resumed->own_user_name;
    });
  }
  if (usable && ret == 0 && current_sync_key().Count > 0) {
    remember_session_device(device);
    while_session_current([] { store_session(); });
  }
  {
    TableLock lock;
    RecordsWriteLock write;
    w.friends.clear();
    w.groups.clear();
  }
  // The ping carries the identifiers of a QR fetch; a resumed session made none.
  if (!resumed) second_analytics_ping();
  post(api("/cgi-bin/mmwebwx-bin/webwxstatusnotify?lang=zh_CN&pass_ticket=" +
           live_session()->credentials.pass_ticket),
       status_notify_body(device_id(kDevicePrefixA), now_seconds_text() + "111"));
  if (!session_current()) return false;
  load_friends();
  if (!session_current()) return false;
  open_account_journal();
  start_sync_thread();
  app().login_stage = 2;

  std::vector<std::string> groups = split_chatset(chat_set);
  if (!groups.empty()) {
    bool empty;
    {
      TableLock lock;
      empty = w.groups.empty();
    }
    if (empty) load_groups(groups, LoadMode::kAppend);
  }
  release_answer_memory();
  if (!session_current()) return false;
  // Told before the stage moves, so a front end waiting for it reports the
  // login before what follows.
  announce_logged_in();
  app().login_stage = 10;
  return true;
}

}  // namespace mirvo::wechat
