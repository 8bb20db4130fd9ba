#pragma once
// Session initialisation and contact loading: webwxinit, the status notify,
// the friend pages and the batched group requests that fill the tables.
#include <json/json.h>

#include <string>
#include <string_view>
#include <vector>

#include "wechat/tables.h"

namespace mirvo::wechat {

struct StoredSession;

// The login thread after the credentials: webwxinit, ping, status notify,
// friends, the sync thread (LoginStage 2), the groups of the ChatSet
// (LoginStage 10). With `resumed` (a stored session whose credentials are in
// place) the webwxinit carries its device id, and a refused or unusable answer
// ends the thread at once with false, nothing loaded. A login given up
// meanwhile (session_current) ends with false at its next step, acting on
// nothing it read.
bool initialise_session(const StoredSession* resumed = nullptr);

// Applies a webwxinit answer (UTF-8 JSON): SyncKey, OwnAccount; returns the
// ChatSet text (at most 1,000,000 bytes) and, when asked, BaseResponse.Ret
// (0 when absent). False when the answer is unusable (nothing changes then).
bool apply_init_answer(std::string_view answer, std::string& chat_set, int* ret = nullptr);

// Loads every friend page; returns the number of friends stored.
int load_friends();
// Appends the persons of one contact page to the friend table (TableLock held
// or no sync thread yet); returns how many were stored.
int apply_contact_page(const Json::Value& page);

// The group names ("@@...") of a comma-separated chat list, at most
// kMaxChatSetNames, each cut to 99 bytes.
std::vector<std::string> split_chatset(std::string_view text);

enum class LoadMode { kAppend, kRebuild };
// Batched webwxbatchgetcontact requests (50 names each, 1,000 ms apart).
// kAppend adds each group not yet in the table under TableLock; kRebuild returns the
// groups in `rebuilt` for the caller (which holds TableLock) to install.
// Returns the number of groups written; a failed batch ends the load.
int load_groups(const std::vector<std::string>& names, LoadMode mode,
                std::vector<GroupRecord>* rebuilt = nullptr);

// Installs a rebuilt group table, taking over each surviving group's switches,
// history, last messages and head image from the live record at swap time
// (under RecordsWriteLock; the caller holds TableLock).
void install_rebuilt_groups(std::vector<GroupRecord> rebuilt);

// Decodes one batch answer into group records (appended to out); false when
// it is not a JSON object.
bool decode_batch(std::string_view answer, std::vector<GroupRecord>& out);
// Members from an entry's MemberList (the first MemberCount, at most 510),
// texts converted to the local code page.
std::vector<MemberRecord> decode_members(const Json::Value& entry);
// A text of an answer in the local code page (UserNames too, so that every
// table field and every lookup key share one encoding).
std::string local_text(const Json::Value& obj, const char* key);
// The same for a UTF-8 text.
std::string to_local(std::string_view utf8);

// Returns memory freed after a large load to the system.
void release_answer_memory();

// Request bodies, exactly as sent.
std::string init_body(const std::string& device);
std::string status_notify_body(const std::string& device, const std::string& client_msg_id);
std::string batch_body(const std::vector<std::string>& names, std::size_t start, std::size_t count,
                       const std::string& device);

}  // namespace mirvo::wechat
