#pragma once
// The sync loop: synccheck long polls and webwxsync, the SyncKey, incoming
// messages for the dispatcher, contact changes and welcome requests; and the
// logout request sent at exit.
#include <json/json.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "wechat/tables.h"

namespace mirvo::wechat {

// Bounds of one webwxsync answer's working storage: messages past the first
// kMaxSyncMessages are dropped (and the log says how many), texts are cut (at
// a character boundary) to kMaxMessageText bytes of the local code page.
inline constexpr int kMaxSyncMessages = 1000;
inline constexpr std::size_t kMaxMessageText = 9999;

// The welcome settings the loop reads as it applies contact changes, and how
// a welcome text takes a contact's nickname. They belong to a higher floor,
// which installs both in the loop's hooks before the login; unset, new
// contacts get no welcome and are not selected.
struct WelcomeSettings {
  bool auto_select_new_friends = false;
  bool welcome_enabled = false;
  std::string friend_text;
  std::string group_text;
};
struct SyncHooks {
  std::function<WelcomeSettings()> welcome;
  std::function<void(std::string& text, std::string_view nickname)> fill_nickname;
};
SyncHooks& sync_hooks();

void start_sync_thread();
// The thread body: cycles until the session ends or stop_requested().
void run_sync_loop();

// A synccheck answer, window.synccheck={retcode:"0",selector:"2"}: each value
// is nullopt when its quoted value is missing.
struct SynccheckAnswer {
  std::optional<std::string> retcode;
  std::optional<std::string> selector;
};
SynccheckAnswer parse_synccheck(std::string_view answer);

// "Key_Val" pairs joined by "%7c".
std::string sync_key_text(const SyncKey& key);
// The webwxsync request body.
std::string sync_body(const std::string& device);

// A webwxsync answer (UTF-8 JSON) read as it stands, never as one parse tree:
// a tree takes tens of times the text of an answer of many tiny values, and an
// answer may be 64 MiB. One pass finds the members the loop uses (a later
// copy replaces an earlier one) and checks the whole text; the lists stay
// text, and each entry is decoded on its own when it is applied, into the
// few members its decoder reads.
struct SyncAnswer {
  Json::Value counts;    // AddMsgCount, ModContactCount, DelContactCount
  Json::Value sync_key;  // SyncKey, with at most kMaxSyncPairs pairs in its List
  std::string_view add_msgs, mod_contacts, del_contacts;  // the lists' text
};
// nullopt when the text is not a JSON object. The answer refers to `text`.
std::optional<SyncAnswer> read_sync_answer(std::string_view text);

// Step 7: replaces the SyncKey with the answer's when its Count is not 0.
bool renew_sync_key(const SyncAnswer& answer);
// Step 8: applies AddMsgList, ModContactList and DelContactList under TableLock.
void apply_sync_answer(const SyncAnswer& answer);

// webwxlogout through the HTTPS request layer, on the exit path (after the
// stop): it takes at most kLogoutBoundMs. True when the service answered it
// (a status below 400); its body is not read.
inline constexpr long kLogoutBoundMs = 5000;
bool logout();

}  // namespace mirvo::wechat
