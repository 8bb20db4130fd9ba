#pragma once
// Chat-record files: each contact's history ring is appended, 100 entries at a
// time, to a plain-text file per contact under program_dir/<wxuin>/, named after
// the MD5 of the contact's nickname so it survives the per-login UserName.
#include <array>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/journal.h"
#include "wechat/tables.h"

namespace mirvo {

enum class ChatKind { kFriend, kGroup };

inline constexpr std::size_t kChatRecordFull = 4000000;

// Appends entries 0..count-1 of a history ring to the contact's file; true
// when they are on disk. The caller holds HistoryLock and empties the ring
// only on success. Nothing is written to a full file (4,000,000 bytes or
// more), to one that exists but cannot be read, or to a folder that cannot be
// made; a failed write leaves the file as it was. Each kind of trouble is
// logged and told to the user once per run. `wxuin` must be the account's
// decimal number.
bool write_chat_record(std::string_view nickname, std::span<const wechat::HistoryEntry> entries,
                       ChatKind kind, std::string_view wxuin);
// A friend's or group's ring (its NickName and its first history_count
// entries); once written, their journal entries are done.
bool write_chat_record(const wechat::ContactCommon& contact, ChatKind kind, std::string_view wxuin);

// Appends one entry to a contact's ring (HistoryLock and a records lock held),
// journaled until its file holds it, and writes the ring out each time it
// holds another kHistorySize entries, emptying it when the write succeeded.
// With `unless_on_file` an entry the file already holds is left out (a
// replay after a crash between the file's write and the journal's mark).
void add_to_history(wechat::ContactCommon& contact, ChatKind kind, wechat::HistoryEntry entry,
                    bool unless_on_file = false);

// Appends `text`, stamped `at` (now when 0) and signed with the own NickName,
// to the contact's ring (taking HistoryLock; the caller holds a records lock)
// and makes it the contact's last reply: the account's own messages, typed or
// answered by the robot.
void record_own_message(wechat::ContactCommon& contact, ChatKind kind, std::u16string_view text,
                        std::time_t at = 0, bool unless_on_file = false);

// Stores one received message in its contact's history ring (friend first, then
// group), flushing the ring to the file at 100 entries; sets last_msg,
// last_time, clears last_reply and raises HistoryChanged. Returns the record's
// index, or -1 when the sender is in neither table.
int record_history(std::u16string_view text, std::u16string_view from_user_name,
                   std::int64_t create_time, bool unless_on_file = false);

// True when the contact's file already holds the entry (its sender, time of
// day and text).
bool chat_record_holds(std::string_view nickname, ChatKind kind, std::string_view wxuin,
                       const wechat::HistoryEntry& entry);
// Appends the journal's chat-record entries that their files do not hold yet,
// each once, and marks them done; how many were appended.
int replay_record_entries(const std::vector<JournalEntry>& entries, std::string_view wxuin);

bool directory_exists(const std::string& path);

// The texts before the first three CR LF pairs; missing lines are empty.
std::array<std::string, 3> split_header(std::string_view file_text);

// "%Y-%m-%d %H:%M:%S" → date and time, split at the first blank.
std::pair<std::u16string, std::u16string> split_time(std::u16string_view stamp);

// 32 upper-case hex digits of the MD5 of the nickname's bytes.
std::string nickname_hash(std::string_view nickname);

// The file a contact's records go to (folder and name), for the viewer and
// tests; both empty for an account number that is not all digits.
std::string chat_record_folder(std::string_view wxuin);
std::string chat_record_path(std::string_view nickname, ChatKind kind, std::string_view wxuin);

}  // namespace mirvo
