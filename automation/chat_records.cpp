#include "automation/chat_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "core/app_state.h"
#include "core/fault_point.h"
#include "core/journal.h"
#include "core/metrics.h"
#include "core/settings.h"
#include "core/text_util.h"

namespace mirvo {

namespace {

constexpr std::string_view kNewDate = "1970-12-12";
constexpr std::string_view kNewTime = "11:21:21";
constexpr std::size_t kDateBytes = 10;
constexpr std::size_t kTimeBytes = 8;

struct ChatRecordState {
  std::set<std::u16string> told;  // each kind of trouble is told once per run
};

void tell_once(std::u16string_view notice) {
  auto& st = app().module<ChatRecordState>();
  if (st.told.emplace(notice).second) post_main_notice(notice);
}

constexpr std::u16string_view kCannotCreate = u"无法创建聊天记录文件，请检查程序目录是否可写";
constexpr std::u16string_view kCannotRead = u"聊天记录文件无法读取，新的记录未写入，请检查文件权限";
constexpr std::u16string_view kWriteFailed =
    u"聊天记录写入失败（磁盘已满或出错），记录暂存在内存中，稍后重试";
constexpr std::u16string_view kFull = u"聊天记录已满，请备份或者删除记录文件";

bool report_failure(const std::string& what, const std::string& path, std::u16string_view notice) {
  write_log("chat record: cannot " + what + " " + path + ": " + std::strerror(errno));
  tell_once(notice);
  return false;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Reads up to `limit` bytes from the start of the file. The room grows with
// what arrives: a reply waits for this write, and clearing the whole limit's
// worth of memory for a small file would cost it milliseconds.
bool read_head(int fd, std::string& out, std::size_t limit) {
  constexpr std::size_t kStep = 65536;
  std::size_t got = 0;
  out.clear();
  while (got < limit) {
    out.resize(std::min(limit, got + kStep));
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return true;
}

bool write_at(int fd, std::string_view bytes, off_t at) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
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
  // The account number comes from the login answer and names a folder:
  // anything but digits could leave the program's.
  if (!all_digits(wxuin)) return {};
  return program_dir(app().settings) + std::string(wxuin);
}

std::string chat_record_path(std::string_view nickname, ChatKind kind, std::string_view wxuin) {
  const std::string folder = chat_record_folder(wxuin);
  if (folder.empty()) return {};
  return folder + "/" + (kind == ChatKind::kGroup ? "group_" : "") + nickname_hash(nickname) +
         ".txt";
}

namespace {

bool append_entries(std::string_view nickname, std::span<const wechat::HistoryEntry> entries,
                    ChatKind kind, std::string_view wxuin) {
  const std::string folder = chat_record_folder(wxuin);
  if (folder.empty()) {
    write_log("chat record: refused account number " + std::string(wxuin));
    return false;
  }
  const std::string path = chat_record_path(nickname, kind, wxuin);

  if (!directory_exists(folder)) {
    std::error_code ec;
    std::filesystem::create_directory(folder, ec);
    if (ec && !directory_exists(folder)) {
      errno = ec.value();
      return report_failure("create folder", folder, kCannotCreate);
    }
  }

  // Existing content: only its size and header matter.
  bool created = false;
  bool is_new = true;
  std::string name_line(nickname);
  std::u16string last_date = u"   ";
  bool header_rewritable = true;
  Fd f(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!f && errno == ENOENT) {
    // Only a file that is not there is made; one that cannot be opened is
    // never replaced, whatever it holds.
    f.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!f) return report_failure("create file", path, kCannotCreate);
    created = true;
  } else if (!f) {
    return report_failure("open", path, kCannotRead);
  }
  std::string head;
  if (!created && !read_head(f.get(), head, kChatRecordFull))
    return report_failure("read", path, kCannotRead);
  if (head.size() == kChatRecordFull) {
    write_log("chat record: full " + path);
    tell_once(kFull);
    return false;
  }
  const off_t before = static_cast<off_t>(head.size());
  if (!head.empty()) {  // an empty file (an earlier batch failed) starts over as new
    is_new = false;
    auto lines = split_header(head);
    name_line = lines[0];
    last_date = ansi_to_wide(lines[1]);
    // The header is rewritten in place; a damaged one would spill into the entries.
    header_rewritable = lines[1].size() == kDateBytes && lines[2].size() == kTimeBytes &&
                        head.size() >= name_line.size() + 2 + kDateBytes + 2 + kTimeBytes + 2;
  }
  head = std::string();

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
  const std::string last_date_ansi = wide_to_ansi(date), last_time_ansi = wide_to_ansi(time);
  const bool stamp_fits = header_rewritable && last_date_ansi.size() == kDateBytes &&
                          last_time_ansi.size() == kTimeBytes;
  // Entries first, header last. A write that fails (disk full, I/O error)
  // leaves the file as it was: cut back to its old length, or gone when it was
  // made here; the caller keeps the entries for the next try.
  const bool written =
      write_at(f.get(), bytes, before) &&
      (!stamp_fits || write_at(f.get(), last_date_ansi + "\r\n" + last_time_ansi + "\r\n",
                               static_cast<off_t>(name_line.size() + 2)));
  if (!written) {
    int error = errno;
    if (created) {
      ::unlink(path.c_str());
    } else if (::ftruncate(f.get(), before) != 0) {
      write_log("chat record: cannot cut back " + path + ": " + std::strerror(errno));
    }
    errno = error;
    return report_failure("write", path, kWriteFailed);
  }
  if (!stamp_fits) write_log("chat record: header of " + path + " left as it was");
  return true;
}

}  // namespace

bool write_chat_record(std::string_view nickname, std::span<const wechat::HistoryEntry> entries,
                       ChatKind kind, std::string_view wxuin) {
  if (entries.empty()) return true;
  if (append_entries(nickname, entries, kind, wxuin)) {
    fault_point("record-written");  // in the file, not yet marked done
    return true;
  }
  ++metrics().chat_record_write_failures;
  return false;
}

bool write_chat_record(const wechat::ContactCommon& contact, ChatKind kind,
                       std::string_view wxuin) {
  std::size_t n = std::min(contact.history.size(),
                           static_cast<std::size_t>(std::max(contact.history_count, 0)));
  const auto entries = std::span(contact.history).first(n);
  if (!write_chat_record(contact.NickName, entries, kind, wxuin)) return false;
  for (const wechat::HistoryEntry& e : entries) journal_done(e.journal);
  return true;
}

namespace {

std::string record_journal_body(std::string_view nickname, ChatKind kind,
                                const wechat::HistoryEntry& e) {
  return JournalFields()
      .text(nickname)
      .number(kind == ChatKind::kGroup ? 1 : 0)
      .text(e.text)
      .text(e.time)
      .text(e.sender)
      .take();
}

// The entry's bytes as write_chat_record puts them in the file.
std::string record_block(const wechat::HistoryEntry& e) {
  return wide_to_ansi(u"#[#" + e.sender + u" (" + split_time(e.time).second + u")\r\n" + e.text +
                      u"#]#\r\n");
}

std::string file_text(const std::string& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (f && !read_head(f.get(), text, kChatRecordFull)) text.clear();
  return text;
}

}  // namespace

bool chat_record_holds(std::string_view nickname, ChatKind kind, std::string_view wxuin,
                       const wechat::HistoryEntry& entry) {
  const std::string path = chat_record_path(nickname, kind, wxuin);
  return !path.empty() && file_text(path).find(record_block(entry)) != std::string::npos;
}

int replay_record_entries(const std::vector<JournalEntry>& entries, std::string_view wxuin) {
  // Per file, in the order they were made; each file read once.
  std::map<std::pair<std::string, ChatKind>, std::vector<wechat::HistoryEntry>> missing;
  std::map<std::pair<std::string, ChatKind>, std::string> held;
  for (const JournalEntry& e : entries) {
    JournalFieldReader r(e.body);
    std::string nickname;
    std::int64_t group = 0;
    wechat::HistoryEntry h;
    if (e.kind != JournalKind::kRecord || !r.text(nickname) || !r.number(group) ||
        !r.text(h.text) || !r.text(h.time) || !r.text(h.sender) || !r.at_end()) {
      write_log("journal: chat-record entry " + std::to_string(e.id) + " unreadable, dropped");
      journal_done(e.id);
      continue;
    }
    const auto key = std::make_pair(nickname, group ? ChatKind::kGroup : ChatKind::kFriend);
    auto [at, fresh] = held.try_emplace(key);
    if (fresh) at->second = file_text(chat_record_path(key.first, key.second, wxuin));
    if (at->second.find(record_block(h)) != std::string::npos) {
      journal_done(e.id);
      continue;
    }
    h.journal = e.id;
    missing[key].push_back(std::move(h));
  }
  int appended = 0;
  for (const auto& [key, list] : missing) {
    // One that cannot be written stays journaled for the next start.
    if (!write_chat_record(key.first, list, key.second, wxuin)) continue;
    for (const wechat::HistoryEntry& h : list) journal_done(h.journal);
    appended += static_cast<int>(list.size());
  }
  return appended;
}

void add_to_history(wechat::ContactCommon& contact, ChatKind kind, wechat::HistoryEntry entry,
                    bool unless_on_file) {
  const std::string wxuin = wechat::live_session()->credentials.wxuin;
  if (unless_on_file && chat_record_holds(contact.NickName, kind, wxuin, entry)) return;
  entry.journal =
      journal_append(JournalKind::kRecord, record_journal_body(contact.NickName, kind, entry));
  // Every kHistorySize entries the ring goes to its file; a ring whose write
  // failed stays (and grows) until a later try succeeds.
  if (contact.append_history(std::move(entry)) % wechat::kHistorySize == 0 &&
      write_chat_record(contact, kind, wxuin)) {
    contact.history_count = 0;
  }
}

void record_own_message(wechat::ContactCommon& contact, ChatKind kind, std::u16string_view text,
                        std::time_t at, bool unless_on_file) {
  wechat::HistoryEntry entry{std::u16string(text),
                             format_time(at ? at : clock().wall_time(), "%Y-%m-%d %H:%M:%S"),
                             ansi_to_wide(wechat::live_session()->own.NickName)};
  wechat::HistoryLock history;
  add_to_history(contact, kind, std::move(entry), unless_on_file);
  contact.last_reply = text;
}

int record_history(std::u16string_view text, std::u16string_view from_user_name,
                   std::int64_t create_time, bool unless_on_file) {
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
    add_to_history(*contact, kind,
                   HistoryEntry{std::u16string(text), long_time, ansi_to_wide(contact->NickName)},
                   unless_on_file);
    // Also under HistoryLock, so a reader holding it sees them consistent.
    contact->last_msg = text;
    contact->last_time = short_time;
    contact->last_reply.clear();
  }
  w.HistoryChanged = 1;
  return index;
}

}  // namespace mirvo
