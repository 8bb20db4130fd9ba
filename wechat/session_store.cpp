#include "wechat/session_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/app_state.h"
#include "core/config_files.h"
#include "core/text_util.h"
#include "wechat/session.h"

namespace mirvo::wechat {

namespace {

constexpr const char* kKind = "mirvo-wechat-session";
constexpr int kVersion = 1;
// Far above any real session; a larger file is not ours.
constexpr std::size_t kFileLimit = 65536;
constexpr std::size_t kValueMax = 1000;

// The mutex guards device and failing as well as the file.
struct StoreState {
  std::mutex mu;  // one writer of the file at a time
  std::string device;
  bool failing = false;  // the last write of the live session failed
};

StoreState& store_state() { return app().module<StoreState>(); }

// Session values travel in addresses and headers: printable ASCII, no blanks.
bool plain_value(const std::string& v) {
  if (v.empty() || v.size() > kValueMax) return false;
  for (char c : v)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

// Requests carry the credentials to api_host, so a file naming a host outside the settings is
// refused. Unset hosts are skipped, or an empty api_host would match one.
bool known_api_host(const std::string& host) {
  for (const std::string* h : {&primary_host(), &secondary_host(), &international_host()})
    if (!h->empty() && *h == host) return true;
  return false;
}

}  // namespace

std::string session_file_name() {
  return "session_" + std::to_string(app().instance_index) + ".json";
}

bool keep_session() { return app().settings.session_keep; }

std::string session_text(const StoredSession& s) {
  Json::Value v(Json::objectValue);
  v["kind"] = kKind;
  v["version"] = kVersion;
  v["api_host"] = s.credentials.api_host;
  v["skey"] = s.credentials.skey;
  v["wxsid"] = s.credentials.wxsid;
  v["wxuin"] = s.credentials.wxuin;
  v["pass_ticket"] = s.credentials.pass_ticket;
  v["device_id"] = s.device_id;
  Json::Value list(Json::arrayValue);
  for (const SyncKeyPair& p : s.sync_key.List) {
    Json::Value pair(Json::objectValue);
    // The tables hold both as decimal text; they are written as numbers because parse_session_text
    // accepts only integers here.
    pair["Key"] = static_cast<Json::Int64>(std::strtoll(p.Key.c_str(), nullptr, 10));
    pair["Val"] = static_cast<Json::Int64>(std::strtoll(p.Val.c_str(), nullptr, 10));
    list.append(pair);
  }
  v["sync_key"] = list;
  v["user_name"] = ansi_to_utf8(s.own_user_name);
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return Json::writeString(w, v) + "\n";
}

bool parse_session_text(std::string_view text, StoredSession& out) {
  std::optional<Json::Value> root = parse_json(text);
  if (!root || json_string(*root, "kind") != kKind || json_int(*root, "version", -1) != kVersion)
    return false;
  // Filled apart and moved to `out` at the very end, so a refused text leaves `out` as it was.
  StoredSession s;
  SessionCredentials& c = s.credentials;
  c.api_host = json_string(*root, "api_host");
  c.skey = json_string(*root, "skey");
  c.wxsid = json_string(*root, "wxsid");
  c.wxuin = json_string(*root, "wxuin");
  c.pass_ticket = json_string(*root, "pass_ticket");
  s.device_id = json_string(*root, "device_id");
  if (!known_api_host(c.api_host) || !plain_value(c.skey) || !plain_value(c.wxsid) ||
      !plain_value(c.pass_ticket) || !all_digits(c.wxuin) || c.wxuin.size() > 49)
    return false;
  // The length is checked first, which makes reading character 0 valid. 16 is an 11-character
  // prefix plus the five digits device_id() adds.
  if (s.device_id.size() != 16 || s.device_id[0] != 'e' ||
      !all_digits(std::string_view(s.device_id).substr(1)))
    return false;
  const Json::Value& list = member(*root, "sync_key");
  // An empty list is no use: the sync loop ends a session whose key has no pairs.
  if (!list.isArray() || list.empty() || list.size() > static_cast<unsigned>(kMaxSyncPairs))
    return false;
  for (const Json::Value& pair : list) {
    const Json::Value& key = member(pair, "Key");
    const Json::Value& val = member(pair, "Val");
    // An entry that is no object has null members and fails here too. Val keeps to 32 bits, as
    // renew_sync_key produces it.
    if (!key.isInt64() || !val.isInt64() || val.asInt64() < INT32_MIN || val.asInt64() > INT32_MAX)
      return false;
    SyncKeyPair p;
    p.Key = std::to_string(key.asInt64());
    p.Val = std::to_string(val.asInt64());
    s.sync_key.List.push_back(std::move(p));
  }
  // Count is not in the file; it is taken from the pairs read, so the two agree.
  s.sync_key.Count = static_cast<int>(s.sync_key.List.size());
  const std::string user = utf8_to_ansi(json_string(*root, "user_name"));
  // The name must be shorter than the field's width; one of exactly kWidth bytes is refused.
  if (!is_person_name(user) || user.size() >= decltype(OwnAccount::UserName)::kWidth) return false;
  s.own_user_name = user;
  out = std::move(s);
  return true;
}

StoredLoad load_stored_session(StoredSession& out) {
  const std::string path = session_file_name();
  // O_NOFOLLOW makes a symbolic link at this path fail to open. That counts as unusable, and the
  // removal below takes the link, not its target.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // Only a missing file means no session; any other failure to open leads to the deletion below.
  if (fd < 0 && errno == ENOENT) return StoredLoad::kNone;
  std::string text;
  bool readable = fd >= 0;
  if (readable) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) readable = false;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      // Checked after each block, so `text` holds at most 4,096 bytes more than the limit. A file
      // of exactly 65,536 bytes is still read.
      if (text.size() > kFileLimit) {
        readable = false;
        break;
      }
    }
    ::close(fd);
  }
  if (readable && parse_session_text(text, out)) return StoredLoad::kLoaded;
  write_log("stored WeChat session unusable, deleted: " + path);
  forget_stored_session();
  return StoredLoad::kUnusable;
}

void remember_session_device(std::string device) {
  StoreState& st = store_state();
  std::lock_guard g(st.mu);
  st.device = std::move(device);
}

bool store_session() {
  if (!keep_session()) return true;
  StoreState& st = store_state();
  std::lock_guard g(st.mu);
  const std::shared_ptr<const LiveSession> live = live_session();
  StoredSession s;
  s.credentials = live->credentials;
  s.credentials.redirect_path.clear();
  s.device_id = st.device;
  s.sync_key = current_sync_key();
  s.own_user_name = live->own.UserName.str();
  if (replace_file(session_file_name(), session_text(s), 0600)) {
    st.failing = false;
    return true;
  }
  write_log("the WeChat session could not be stored in " + session_file_name() + ": " +
            std::strerror(errno));
  // Every new sync key tries again; the user is told once per run of failures.
  if (!std::exchange(st.failing, true)) post_main_notice(kSessionNotStored);
  return false;
}

// Also true before the first write, since the flag starts out false.
bool session_stored() {
  StoreState& st = store_state();
  std::lock_guard g(st.mu);
  return !st.failing;
}

void forget_stored_session() {
  StoreState& st = store_state();
  std::lock_guard g(st.mu);
  // With the file given up, an earlier failed write no longer matters, and the next failure is
  // told to the user again. The remembered device id stays.
  st.failing = false;
  const std::string path = session_file_name();
  // A file that was not there is the wanted result, so ENOENT is not logged.
  if (std::remove(path.c_str()) != 0 && errno != ENOENT)
    write_log("the stored WeChat session could not be deleted: " + path);
}

}  // namespace mirvo::wechat
