#pragma once
// Chat-record files: each contact's history ring is appended, 100 entries at a
// time, to a plain-text file per contact under program_dir/<wxuin>/, named after
// the MD5 of the contact's nickname so it survives the per-login UserName.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "wechat/tables.h"

namespace mirvo {

enum class ChatKind { kFriend, kGroup };

inline constexpr std::size_t kChatRecordFull = 4000000;

// Appends entries 0..count-1 of a history ring to the contact's file. The
// caller holds HistoryLock and resets the ring afterwards whatever happened
// here. A full file (4,000,000 bytes or more) gets nothing and the user a
// notice; a folder or file that cannot be made is logged and reported to the
// user once per run. `wxuin` must be the account's decimal number.
void write_chat_record(std::string_view nickname, std::span<const wechat::HistoryEntry> entries,
                       ChatKind kind, std::string_view wxuin);
// A friend's or group's ring (its NickName and its first history_count entries).
void write_chat_record(const wechat::ContactCommon& contact, ChatKind kind, std::string_view wxuin);

// Stores one received message in its contact's history ring (friend first, then
// group), flushing the ring to the file at 100 entries; sets last_msg,
// last_time, clears last_reply and raises HistoryChanged. Returns the record's
// index, or -1 when the sender is in neither table.
int record_history(std::u16string_view text, std::u16string_view from_user_name,
                   std::int64_t create_time);

bool directory_exists(const std::string& path);

// The texts before the first three CR LF pairs; missing lines are empty.
std::array<std::string, 3> split_header(std::string_view file_text);

// "%Y-%m-%d %H:%M:%S" → date and time, split at the first blank.
std::pair<std::u16string, std::u16string> split_time(std::u16string_view stamp);

// 32 upper-case hex digits of the MD5 of the nickname's bytes.
std::string nickname_hash(std::string_view nickname);

// The file a contact's records go to (folder and name), for the viewer and tests.
std::string chat_record_folder(std::string_view wxuin);
std::string chat_record_path(std::string_view nickname, ChatKind kind, std::string_view wxuin);

}  // namespace mirvo
