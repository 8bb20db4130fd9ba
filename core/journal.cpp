#include "core/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "core/app_state.h"
#include "core/clock.h"
#include "core/config_files.h"
#include "core/text_util.h"

namespace mirvo {

namespace {

constexpr std::string_view kMagic = "MVJN";
constexpr std::size_t kAccountMax = 256;
constexpr std::size_t kEntryHead = 4 + 4 + 1 + 8;  // length, CRC, kind, id
// The file is rewritten when it is past this and done entries make up most of it.
constexpr std::size_t kRewriteFrom = 1u << 20;
// Marks that nothing waits for are flushed at this pace (the disk's, so real
// time, not the program's clock).
using Steady = std::chrono::steady_clock;
constexpr auto kFlushSpacing = std::chrono::milliseconds(50);
// A journal that cannot be written is tried again this often.
constexpr std::int64_t kRetryMs = 1000;

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
std::uint64_t get(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
  return v;
}
std::uint32_t crc_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::string header_bytes(std::string_view account) {
  std::string out(kMagic);
  put32(out, kJournalVersion);
  put32(out, static_cast<std::uint32_t>(account.size()));
  out += account;
  put32(out, crc_of(out));
  return out;
}

std::string entry_bytes(JournalKind kind, std::uint64_t id, std::string_view body) {
  std::string rest;
  rest += static_cast<char>(kind);
  put64(rest, id);
  rest += body;
  std::string out;
  put32(out, static_cast<std::uint32_t>(rest.size()));
  put32(out, crc_of(rest));
  return out + rest;
}

bool known_kind(unsigned char k) { return k >= 1 && k <= 4; }

struct Live {
  JournalKind kind;
  std::string body;
  int holds = 1;
};

struct JournalState {
  std::mutex mu;
  std::condition_variable synced;
  std::string path;
  std::string account;
  bool open = false;
  int fd = -1;
  std::map<std::uint64_t, Live> live;
  std::uint64_t next_id = 1;
  std::size_t file_bytes = 0;
  std::size_t live_bytes = 0;  // as the live entries would be written
  std::uint64_t written = 0;   // appends made to the file
  std::uint64_t flushed = 0;   // of those, on the disk
  bool flushing = false;
  Steady::time_point last_flush;
  bool failing = false;  // the file is behind memory until a rewrite works
  std::int64_t failed_at_ms = 0;
  bool cap_told = false;
};

JournalState& state() { return app().module<JournalState>(); }

thread_local std::uint64_t current_entry = 0;

std::size_t written_size(const Live& l) { return kEntryHead + l.body.size(); }

// Notices are posted once the journal's lock is let go.
struct Told {
  std::u16string notice;
  void post() {
    if (!notice.empty()) post_main_notice(notice);
  }
};

void close_fd(JournalState& s) {
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
}

void writes_failed(JournalState& s, std::string_view what, Told& told) {
  const int error = errno;
  s.failed_at_ms = clock().now_ms();
  if (s.failing) return;
  s.failing = true;
  close_fd(s);
  write_log("journal " + s.path + ": " + std::string(what) + " failed (" + std::strerror(error) +
            "); messages are kept in memory until it can be written again");
  told.notice =
      u"消息日志文件写不进去(磁盘已满或只读)：机器人照常工作，但在写入恢复前，"
      u"崩溃或重启会丢失尚未处理完的消息";
}

// Rewrites the file with the live entries only. Caller holds mu, no flush runs.
bool rewrite(JournalState& s, Told& told) {
  std::string bytes = header_bytes(s.account);
  for (const auto& [id, l] : s.live) bytes += entry_bytes(l.kind, id, l.body);
  if (!replace_file(s.path, bytes, 0600)) {
    writes_failed(s, "rewrite", told);
    return false;
  }
  close_fd(s);
  s.fd = ::open(s.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (s.fd < 0) {
    writes_failed(s, "open", told);
    return false;
  }
  if (s.failing) write_log("journal " + s.path + " is written again");
  s.failing = false;
  s.file_bytes = bytes.size();
  s.flushed = s.written;  // replace_file flushed it
  return true;
}

// Keeps the live entries under the cap: the oldest go, and the user is told.
void enforce_cap(JournalState& s, Told& told) {
  std::size_t dropped = 0;
  while (s.live_bytes + header_bytes(s.account).size() > kJournalCap && !s.live.empty()) {
    s.live_bytes -= written_size(s.live.begin()->second);
    s.live.erase(s.live.begin());
    ++dropped;
  }
  if (dropped == 0) return;
  write_log("journal past " + std::to_string(kJournalCap) + " bytes: the " +
            std::to_string(dropped) + " oldest unfinished entries dropped");
  if (!s.cap_told) {
    s.cap_told = true;
    told.notice = u"消息日志已满：最早的未处理完的消息不再保留，重启后不会补发";
  }
}

// After an append or a done mark: bounds the file. Caller holds mu.
void keep_bounded(JournalState& s, Told& told) {
  enforce_cap(s, told);
  if (!s.open || s.flushing) return;
  if (s.failing) {
    if (clock().now_ms() - s.failed_at_ms >= kRetryMs && !rewrite(s, told))
      s.failed_at_ms = clock().now_ms();
    return;
  }
  const bool mostly_done = s.file_bytes > 2 * s.live_bytes + kRewriteFrom;
  if (mostly_done || s.file_bytes > kJournalCap) rewrite(s, told);
}

void append_bytes(JournalState& s, const std::string& bytes, Told& told) {
  if (!s.open || s.failing) return;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(s.fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      // A torn entry may stand at the end: only a rewrite puts the file right.
      writes_failed(s, "write", told);
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  s.file_bytes += bytes.size();
  ++s.written;
}

std::string stamp() {
  std::tm t = local_now();
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &t);
  return buf;
}

std::string read_file_bytes(const std::string& path, bool& exists) {
  std::ifstream in(path, std::ios::binary);
  exists = static_cast<bool>(in);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_aside(const std::string& to, std::string_view bytes) {
  return replace_file(to, bytes, 0600);
}

}  // namespace

JournalRead read_journal(std::string_view in) {
  JournalRead r;
  if (in.size() < 16 || in.substr(0, 4) != kMagic || get(in, 4, 4) != kJournalVersion) return r;
  const std::size_t account_size = get(in, 8, 4);
  if (account_size > kAccountMax || in.size() < 16 + account_size) return r;
  const std::size_t header_end = 12 + account_size;
  if (get(in, header_end, 4) != crc_of(in.substr(0, header_end))) return r;
  r.header_ok = true;
  r.account = std::string(in.substr(12, account_size));
  std::size_t at = header_end + 4;
  r.whole_bytes = at;
  std::map<std::uint64_t, JournalEntry> live;
  while (in.size() - at >= kEntryHead) {
    const std::size_t length = get(in, at, 4);
    if (length < 9 || length > 9 + kJournalBodyMax || in.size() - at - 8 < length) break;
    const std::string_view rest = in.substr(at + 8, length);
    if (get(in, at + 4, 4) != crc_of(rest)) break;
    const auto kind = static_cast<unsigned char>(rest[0]);
    if (!known_kind(kind)) break;
    const std::uint64_t id = get(rest, 1, 8);
    if (kind == static_cast<unsigned char>(JournalKind::kDone)) {
      live.erase(id);
    } else {
      live[id] = JournalEntry{id, static_cast<JournalKind>(kind), std::string(rest.substr(9))};
    }
    r.last_id = std::max(r.last_id, id);
    at += 8 + length;
    r.whole_bytes = at;
  }
  for (auto& [id, e] : live) r.live.push_back(std::move(e));
  return r;
}

std::string journal_bytes(std::string_view account, const std::vector<JournalEntry>& entries) {
  std::string out = header_bytes(account.substr(0, std::min(account.size(), kAccountMax)));
  for (const JournalEntry& e : entries) out += entry_bytes(e.kind, e.id, e.body);
  return out;
}

namespace {
// Another account's name as part of a file name.
std::string file_safe(std::string_view account) {
  std::string out;
  for (char c : account)
    out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
  return out;
}
}  // namespace

JournalOpened open_journal(const std::string& path, std::string_view account_in) {
  JournalState& s = state();
  Told told;
  JournalOpened out;
  {
    std::unique_lock g(s.mu);
    s.synced.wait(g, [&s] { return !s.flushing; });
    close_fd(s);
    s.open = false;
    s.path = path;
    s.account = std::string(account_in.substr(0, std::min(account_in.size(), kAccountMax)));
    bool exists = false;
    const std::string bytes = read_file_bytes(path, exists);
    JournalRead r = read_journal(bytes);
    std::string own_aside = path + "." + file_safe(s.account);
    bool took_aside = false;
    if (!bytes.empty() && !r.header_ok) {
      out.damaged = true;
      out.set_aside = path + ".bad-" + stamp();
      write_aside(out.set_aside, bytes);
      write_log("journal " + path + ": not a journal of this version (" +
                std::to_string(bytes.size()) + " bytes), moved to " + out.set_aside);
    } else if (r.header_ok && r.account != s.account) {
      out.foreign_account = r.account;
      out.set_aside = path + "." + file_safe(r.account);
      if (std::rename(path.c_str(), out.set_aside.c_str()) != 0) out.set_aside.clear();
      write_log("journal " + path + " belongs to account " + r.account + " (" +
                std::to_string(r.live.size()) + " entries unfinished), left as " +
                (out.set_aside.empty() ? std::string("it was") : out.set_aside));
      r = JournalRead{};
    } else if (r.header_ok && r.whole_bytes < bytes.size()) {
      out.damaged = true;
      out.set_aside = path + ".bad-" + stamp();
      write_aside(out.set_aside, std::string_view(bytes).substr(r.whole_bytes));
      write_log("journal " + path + ": " + std::to_string(bytes.size() - r.whole_bytes) +
                " bytes after its last whole entry moved to " + out.set_aside);
    }
    if (!r.header_ok) {
      // The account's journal, set aside while another account used the file.
      bool aside_exists = false;
      JournalRead a = read_journal(read_file_bytes(own_aside, aside_exists));
      if (aside_exists && a.header_ok && a.account == s.account) {
        r = std::move(a);
        took_aside = true;
      }
    }
    // Entries of this run (made before the open) keep their ids; one from
    // the file that would share an id (a clock set back) takes a fresh one.
    s.next_id = std::max(s.next_id, r.last_id + 1);
    for (JournalEntry& e : r.live) {
      if (s.live.count(e.id)) e.id = s.next_id++;
      Live l{e.kind, e.body};
      s.live_bytes += written_size(l);
      s.live.emplace(e.id, std::move(l));
    }
    out.pending = std::move(r.live);
    s.open = true;
    enforce_cap(s, told);
    if (rewrite(s, told) && took_aside) std::remove(own_aside.c_str());
  }
  told.post();
  return out;
}

void close_journal() {
  journal_sync();
  JournalState& s = state();
  std::unique_lock g(s.mu);
  s.synced.wait(g, [&s] { return !s.flushing; });
  close_fd(s);
  s.open = false;
}

std::uint64_t journal_append(JournalKind kind, std::string body) {
  JournalState& s = state();
  Told told;
  std::uint64_t id;
  {
    std::lock_guard g(s.mu);
    if (s.next_id == 1) {
      // Ids of a run start past any earlier run's (microseconds of the wall
      // clock), so an entry made before the open cannot meet one of the file.
      s.next_id = static_cast<std::uint64_t>(clock().wall_time()) * 1000000u + 1;
    }
    id = s.next_id++;
    if (body.size() > kJournalBodyMax) body.resize(kJournalBodyMax);
    const std::string bytes = entry_bytes(kind, id, body);
    Live l{kind, std::move(body)};
    s.live_bytes += written_size(l);
    s.live.emplace(id, std::move(l));
    append_bytes(s, bytes, told);
    keep_bounded(s, told);
  }
  told.post();
  return id;
}

void journal_sync() {
  JournalState& s = state();
  Told told;
  {
    std::unique_lock g(s.mu);
    const std::uint64_t target = s.written;
    while (s.open && !s.failing && s.flushed < target) {
      if (s.flushing) {
        s.synced.wait(g);
        continue;
      }
      s.flushing = true;
      const std::uint64_t upto = s.written;
      const int fd = s.fd;
      g.unlock();
      const int rc = ::fdatasync(fd);
      const int error = errno;
      g.lock();
      s.flushing = false;
      s.last_flush = Steady::now();
      if (rc == 0) {
        s.flushed = std::max(s.flushed, upto);
      } else {
        errno = error;
        writes_failed(s, "flush", told);
      }
      s.synced.notify_all();
    }
    keep_bounded(s, told);
  }
  told.post();
}

void journal_sync_lazily() {
  JournalState& s = state();
  {
    std::lock_guard g(s.mu);
    if (s.flushed >= s.written || Steady::now() < s.last_flush + kFlushSpacing) return;
  }
  journal_sync();
}

void journal_hold(std::uint64_t id) {
  JournalState& s = state();
  std::lock_guard g(s.mu);
  if (auto it = s.live.find(id); it != s.live.end()) ++it->second.holds;
}

void journal_done(std::uint64_t id) {
  if (id == 0) return;
  JournalState& s = state();
  Told told;
  {
    std::lock_guard g(s.mu);
    auto it = s.live.find(id);
    if (it == s.live.end() || --it->second.holds > 0) return;
    s.live_bytes -= written_size(it->second);
    s.live.erase(it);
    append_bytes(s, entry_bytes(JournalKind::kDone, id, {}), told);
    keep_bounded(s, told);
  }
  told.post();
}

std::uint64_t journal_hold_current() {
  if (current_entry != 0) journal_hold(current_entry);
  return current_entry;
}

JournalScope::JournalScope(std::uint64_t id) : previous_(current_entry) { current_entry = id; }
JournalScope::~JournalScope() { current_entry = previous_; }

bool journal_durable() {
  JournalState& s = state();
  std::lock_guard g(s.mu);
  return s.open && !s.failing;
}

std::size_t journal_file_bytes() {
  JournalState& s = state();
  std::lock_guard g(s.mu);
  return s.file_bytes;
}

JournalUnfinished journal_unfinished() {
  JournalState& s = state();
  std::lock_guard g(s.mu);
  JournalUnfinished n;
  for (const auto& [id, l] : s.live) {
    if (l.kind == JournalKind::kIncoming) ++n.messages;
    if (l.kind == JournalKind::kAnswer) ++n.answers;
    if (l.kind == JournalKind::kRecord) ++n.records;
  }
  return n;
}

JournalFields& JournalFields::text(std::string_view t) {
  put32(out_, static_cast<std::uint32_t>(t.size()));
  out_ += t;
  return *this;
}

JournalFields& JournalFields::text(std::u16string_view t) {
  put32(out_, static_cast<std::uint32_t>(t.size()));
  for (char16_t c : t) {
    out_ += static_cast<char>(c & 0xFF);
    out_ += static_cast<char>(c >> 8);
  }
  return *this;
}

JournalFields& JournalFields::number(std::int64_t n) {
  put64(out_, static_cast<std::uint64_t>(n));
  return *this;
}

bool JournalFieldReader::text(std::string& t) {
  if (in_.size() < 4) return false;
  const std::size_t n = get(in_, 0, 4);
  if (in_.size() - 4 < n) return false;
  t.assign(in_.substr(4, n));
  in_.remove_prefix(4 + n);
  return true;
}

bool JournalFieldReader::text(std::u16string& t) {
  if (in_.size() < 4) return false;
  const std::size_t n = get(in_, 0, 4);
  if ((in_.size() - 4) / 2 < n) return false;
  t.resize(n);
  for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<char16_t>(get(in_, 4 + 2 * i, 2));
  in_.remove_prefix(4 + 2 * n);
  return true;
}

bool JournalFieldReader::number(std::int64_t& n) {
  if (in_.size() < 8) return false;
  n = static_cast<std::int64_t>(get(in_, 0, 8));
  in_.remove_prefix(8);
  return true;
}

}  // namespace mirvo
