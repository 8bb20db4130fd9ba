#pragma once
// Chat-record files: each contact's history ring is appended, 100 entries at a
// time, to a plain-text file per contact under program_dir/<wxuin>/, named after
// the MD5 of the contact's nickname so it survives the per-login UserName.
#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

namespace mirvo {

enum class ChatKind { kFriend, kGroup };

inline constexpr std::size_t kChatRecordFull = 4000000;

// The fields of a friend or group record that a chat-record write reads.
struct HistoryView {
  std::string_view nickname;  // local code page bytes of the NickName field
  const std::u16string* text = nullptr;
  const std::u16string* time = nullptr;  // "%Y-%m-%d %H:%M:%S"
  const std::u16string* sender = nullptr;
  int count = 0;
};

// Appends entries 0..count-1 to the contact's file. The caller holds HistoryLock
// and resets the ring afterwards whatever happened here. A full file (4,000,000
// bytes or more) gets nothing and the user a notice; a folder or file that
// cannot be made is logged and reported to the user once per run.
void write_chat_record(const HistoryView& history, ChatKind kind, std::u16string_view wxuin);

// Any record type of the contact tables (FriendRecord, GroupRecord).
template <class Record>
void write_chat_record(const Record& r, ChatKind kind, std::u16string_view wxuin) {
  write_chat_record(
      HistoryView{std::string_view(std::data(r.NickName)), std::data(r.history_text),
                  std::data(r.history_time), std::data(r.history_sender), r.history_count},
      kind, wxuin);
}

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
std::string chat_record_folder(std::u16string_view wxuin);
std::string chat_record_path(std::string_view nickname, ChatKind kind, std::u16string_view wxuin);

}  // namespace mirvo
