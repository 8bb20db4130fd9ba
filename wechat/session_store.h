#pragma once
// The web session kept on disk between runs, so that a restarted robot goes on
// without a new QR scan: credentials, API host, the device id of its
// webwxinit, the sync key and the own UserName, in session_<n>.json in the
// working directory (mode 0600, like the cookie jar). It is a credential: its
// values are never logged or printed.
#include <string>
#include <string_view>

#include "wechat/tables.h"

namespace mirvo::wechat {

// The one line a front end shows when a stored session could not be used.
inline constexpr const char* kStoredSessionExpired =
    "stored WeChat session expired, scan the QR code";
// Its line when the service never answered the resume in time (no refusal:
// the next start tries the same session again).
inline constexpr const char* kStoredSessionUnanswered =
    "stored WeChat session not answered, kept for the next start; scan the QR code";

struct StoredSession {
  SessionCredentials credentials;  // redirect_path is not kept
  std::string device_id;           // "e" and 15 digits
  SyncKey sync_key;
  std::string own_user_name;  // local code page
};

// "session_<instance_index>.json", relative to the working directory.
std::string session_file_name();

// The [session] keep setting: the session outlives the process.
bool keep_session();

enum class StoredLoad {
  kNone,      // no stored session
  kLoaded,    // `out` holds it
  kUnusable,  // damaged or foreign: the file was deleted
};
StoredLoad load_stored_session(StoredSession& out);

// Writes the live session when keep_session() (after the login's webwxinit
// and at every new sync key); true when written or not to be kept. The
// device id is the one remember_session_device() was last given.
bool store_session();
// The notice of a write that failed, and whether the file holds the live
// session as of its last write (false from a failed write until one succeeds
// or the file is deleted).
inline constexpr std::u16string_view kSessionNotStored =
    u"微信会话未能保存，下次启动可能需要重新扫码，请检查程序目录是否可写";
bool session_stored();
void remember_session_device(std::string device);

// Deletes the stored session (a refused or ended session, a fresh login, an
// exit with logout).
void forget_stored_session();

// The file's text and its reading, exposed for tests. parse_session_text is
// false for anything but a complete session of this program that belongs to
// one of the configured API hosts.
std::string session_text(const StoredSession& s);
bool parse_session_text(std::string_view text, StoredSession& out);

}  // namespace mirvo::wechat
