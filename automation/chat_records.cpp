#include "automation/chat_records.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/app_state.h"
#include "core/settings.h"
#include "core/text_util.h"

namespace mirvo {

namespace {

constexpr std::string_view kNewDate = "1970-12-12";
constexpr std::string_view kNewTime = "11:21:21";
constexpr std::size_t kDateBytes = 10;
constexpr std::size_t kTimeBytes = 8;

struct ChatRecordState {
  bool failure_noticed = false;  // the user hears about an unwritable folder once
};

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

void report_failure(const std::string& what, const std::string& path) {
  write_log("chat record: cannot " + what + " " + path);
  auto& st = app().module<ChatRecordState>();
  if (st.failure_noticed) return;
  st.failure_noticed = true;
  post_main_notice(u"无法创建聊天记录文件，请检查程序目录是否可写");
}

bool valid_wxuin(std::string_view wxuin) {
  if (wxuin.empty()) return false;
  for (char c : wxuin)
    if (c < '0' || c > '9') return false;
  return true;
}

std::u16string format_time(std::time_t t, const char* format) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return ansi_to_wide(std::string_view(buf, n));
}

}  // namespace

bool directory_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

std::array<std::string, 3> split_header(std::string_view file_text) {
  std::array<std::string, 3> lines;
  std::size_t pos = 0;
  for (auto& line : lines) {
    std::size_t end = file_text.find("\r\n", pos);
    if (end == std::string_view::npos) break;
    line.assign(file_text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

std::pair<std::u16string, std::u16string> split_time(std::u16string_view stamp) {
  std::size_t blank = stamp.find(u' ');
  if (blank == std::u16string_view::npos) return {std::u16string(stamp), std::u16string()};
  return {std::u16string(stamp.substr(0, blank)), std::u16string(stamp.substr(blank + 1))};
}

std::string nickname_hash(std::string_view nickname) {
  std::string hex = md5_hex(nickname);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

std::string chat_record_folder(std::string_view wxuin) {
  return program_dir(app().settings) + std::string(wxuin);
}

std::string chat_record_path(std::string_view nickname, ChatKind kind, std::string_view wxuin) {
  return chat_record_folder(wxuin) + "/" + (kind == ChatKind::kGroup ? "group_" : "") +
         nickname_hash(nickname) + ".txt";
}

void write_chat_record(std::string_view nickname, std::span<const wechat::HistoryEntry> entries,
                       ChatKind kind, std::string_view wxuin) {
  if (entries.empty()) return;
  // The account number names a folder: anything but digits could leave it.
  if (!valid_wxuin(wxuin)) {
    write_log("chat record: refused account number " + std::string(wxuin));
    return;
  }
  const std::string folder = chat_record_folder(wxuin);
  const std::string path = chat_record_path(nickname, kind, wxuin);

  if (!directory_exists(folder)) {
    std::error_code ec;
    std::filesystem::create_directory(folder, ec);
    if (ec && !directory_exists(folder)) return report_failure("create folder", folder);
  }

  // Existing content: only its size and header matter.
  bool is_new = true;
  std::string name_line(nickname);
  std::u16string last_date = u"   ";
  bool header_rewritable = true;
  File f(std::fopen(path.c_str(), "r+b"));
  if (f) {
    std::string head(kChatRecordFull, '\0');
    std::size_t got = std::fread(head.data(), 1, head.size(), f.get());
    if (got == kChatRecordFull) {
      post_main_notice(u"聊天记录已满，请备份或者删除记录文件");
      return;
    }
    if (got > 0) {  // an empty file (an earlier batch failed) starts over as new
      is_new = false;
      head.resize(got);
      auto lines = split_header(head);
      name_line = lines[0];
      last_date = ansi_to_wide(lines[1]);
      // The header is rewritten in place; a damaged one would spill into the entries.
      header_rewritable = lines[1].size() == kDateBytes && lines[2].size() == kTimeBytes &&
                          head.size() >= name_line.size() + 2 + kDateBytes + 2 + kTimeBytes + 2;
    }
    std::fseek(f.get(), 0, SEEK_END);
  } else {
    f.reset(std::fopen(path.c_str(), "wb"));
    if (!f) return report_failure("create file", path);
  }

  // A new file opens with its header; the placeholders keep the widths of the
  // real values, which replace them once the batch is on disk.
  std::string bytes;
  if (is_new)
    bytes = name_line + "\r\n" + std::string(kNewDate) + "\r\n" + std::string(kNewTime) + "\r\n";
  std::u16string batch;
  std::u16string date, time;
  for (const wechat::HistoryEntry& e : entries) {
    std::tie(date, time) = split_time(e.time);
    if (date != last_date) {
      batch += u"\r\n@[@ " + date + u" @]@\r\n";
      last_date = date;
    }
    batch += u"#[#" + e.sender + u" (" + time + u")\r\n" + e.text + u"#]#\r\n\r\n";
  }
  bytes += wide_to_ansi(batch);
  // Entries first, header last: a crash midway leaves the old content intact.
  if (std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size() ||
      std::fflush(f.get()) != 0) {
    write_log("chat record: write failed " + path);
    return;
  }
  const std::string last_date_ansi = wide_to_ansi(date), last_time_ansi = wide_to_ansi(time);
  if (!header_rewritable || last_date_ansi.size() != kDateBytes ||
      last_time_ansi.size() != kTimeBytes) {
    write_log("chat record: header of " + path + " left as it was");
    return;
  }
  const std::string stamp = last_date_ansi + "\r\n" + last_time_ansi + "\r\n";
  if (std::fseek(f.get(), static_cast<long>(name_line.size() + 2), SEEK_SET) != 0 ||
      std::fwrite(stamp.data(), 1, stamp.size(), f.get()) != stamp.size()) {
    write_log("chat record: header update failed " + path);
  }
}

void write_chat_record(const wechat::ContactCommon& contact, ChatKind kind,
                       std::string_view wxuin) {
  std::size_t n = std::min(contact.history.size(),
                           static_cast<std::size_t>(std::max(contact.history_count, 0)));
  write_chat_record(contact.NickName, std::span(contact.history).first(n), kind, wxuin);
}

int record_history(std::u16string_view text, std::u16string_view from_user_name,
                   std::int64_t create_time) {
  using namespace wechat;
  WechatState& w = wx();
  const std::u16string short_time = format_time(create_time, "%H:%M:%S");
  const std::u16string long_time = format_time(create_time, "%Y-%m-%d %H:%M:%S");
  const std::string user = wide_to_ansi(from_user_name);
  RecordsReadLock records;
  ContactCommon* contact = nullptr;
  ChatKind kind = ChatKind::kFriend;
  int index = find_friend(user);
  if (index >= 0) {
    contact = &w.friends[index];
  } else if ((index = find_group(user)) >= 0) {
    contact = &w.groups[index];
    kind = ChatKind::kGroup;
  } else {
    return -1;
  }
  {
    HistoryLock history;
    HistoryEntry e{std::u16string(text), long_time, ansi_to_wide(contact->NickName)};
    if (contact->append_history(std::move(e)) >= kHistorySize) {
      write_chat_record(*contact, kind, w.credentials.wxuin);
      contact->history_count = 0;
    }
    // Also under HistoryLock, so a reader holding it sees them consistent.
    contact->last_msg = text;
    contact->last_time = short_time;
    contact->last_reply.clear();
  }
  w.HistoryChanged = 1;
  return index;
}

}  // namespace mirvo
