#pragma once
// The account's journal: what the robot holds that the next start must find
// (messages taken from WeChat, answers from the platform, chat-record entries
// not yet in their files), written and flushed before the step that makes the
// other side forget it, and marked done when its own step completes. One file
// per account in the working folder ("journal_<instance_index>", mode 0600),
// append-only: a header, then entries, each checksummed.
//
//   header: "MVJN" u32 version, u32 account length, account bytes, u32 CRC32
//   entry:  u32 length of the rest less the CRC, u32 CRC32, u8 kind, u64 id, body
//
// A done mark is an entry of kind kDone whose id is the finished entry's.
// Numbers are little-endian. The file is rewritten (live entries only) at open
// and whenever done entries make up most of it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvo {

enum class JournalKind : std::uint8_t {
  kIncoming = 1,  // a message as decoded from a webwxsync answer
  kAnswer = 2,    // an answer from the platform, to be sent into WeChat
  kRecord = 3,    // a chat-record entry not yet in its file
  kDone = 4,      // marks the entry of its id finished
};

struct JournalEntry {
  std::uint64_t id = 0;
  JournalKind kind = JournalKind::kIncoming;
  std::string body;
};

inline constexpr std::uint32_t kJournalVersion = 1;
// The file is never let grow past this: done entries go first, then (told)
// the oldest undone.
inline constexpr std::size_t kJournalCap = 64u << 20;
// A body is at most this long; a length field past it is damage.
inline constexpr std::size_t kJournalBodyMax = 1u << 20;

// What a journal file holds, read up to its last whole entry.
struct JournalRead {
  bool header_ok = false;  // false: empty, foreign or damaged header (nothing read)
  std::string account;
  std::vector<JournalEntry> live;  // entries without a done mark, oldest first
  std::uint64_t last_id = 0;       // the largest id seen
  std::size_t whole_bytes = 0;     // the prefix made of whole entries
};
JournalRead read_journal(std::string_view bytes);
// The bytes of a file that holds `account`'s `entries` (tests, the rewrite).
std::string journal_bytes(std::string_view account, const std::vector<JournalEntry>& entries);

// What an open found for the account.
struct JournalOpened {
  std::vector<JournalEntry> pending;  // the file's entries not done, oldest first
  std::string foreign_account;        // another account's journal was set aside
  std::string set_aside;              // where it, or a damaged part, was moved
  bool damaged = false;
};
// Reads `path` (created when missing) for `account` and takes it into use.
// A damaged tail or a foreign version goes to "<path>.bad-<time>"; another
// account's journal is left whole as "<path>.<account>" and taken back when
// that account opens it. Entries journaled before the open (the platform's
// answers come before the login) are written then. Never fails: a file that
// cannot be written leaves the journal in memory, and the user is told.
JournalOpened open_journal(const std::string& path, std::string_view account);
// Writes the pending flushes and closes the file (entries stay as they are).
void close_journal();

// Appends an entry; its id. Not yet flushed: see journal_sync.
std::uint64_t journal_append(JournalKind kind, std::string body);
// Flushes what was appended so far to the disk; a call made while another
// thread flushes waits for that flush when it covers its entries, so one
// fdatasync serves them all (a step that must not go before its entry is on
// disk waits for no pace).
void journal_sync();
// Flushes when something is waiting and the last flush is 50 ms old or more
// (the 1.5-second tick and the busy paths call it; done marks wait for it).
void journal_sync_lazily();

// An entry is done when each of its holds is released; it starts with one
// (its own step). The hold of the entry a thread works for (JournalScope)
// is taken by what that step hands on: a frame kept for the platform.
void journal_done(std::uint64_t id);
void journal_hold(std::uint64_t id);
std::uint64_t journal_hold_current();

// The entry the calling thread works for while it lives.
class JournalScope {
 public:
  explicit JournalScope(std::uint64_t id);
  ~JournalScope();
  JournalScope(const JournalScope&) = delete;
  JournalScope& operator=(const JournalScope&) = delete;

 private:
  std::uint64_t previous_;
};

// True while the entries are on disk as they are appended (open, writes work).
bool journal_durable();
// Bytes the file holds now (the rewrite keeps it bounded).
std::size_t journal_file_bytes();
// Entries not yet done, by kind (what a restart now would take up).
struct JournalUnfinished {
  std::size_t messages = 0;
  std::size_t answers = 0;
  std::size_t records = 0;
};
JournalUnfinished journal_unfinished();

// Bodies: length-prefixed fields.
class JournalFields {
 public:
  JournalFields& text(std::string_view s);
  JournalFields& text(std::u16string_view s);
  JournalFields& number(std::int64_t n);
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};
class JournalFieldReader {
 public:
  explicit JournalFieldReader(std::string_view body) : in_(body) {}
  bool text(std::string& s);
  bool text(std::u16string& s);
  bool number(std::int64_t& n);
  bool at_end() const { return in_.empty(); }

 private:
  std::string_view in_;
};

}  // namespace mirvo
