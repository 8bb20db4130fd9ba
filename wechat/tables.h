#pragma once
// The in-memory model of the signed-in account: credentials and sync key, the
// own identity, the friend and group tables, per-contact history rings and the
// two hand-off stacks. Everything lives in WechatState (wx()), a fresh one per
// process state, and grows with the account instead of being reserved whole.
//
// Locking, always taken in this order:
//   TableLock          the sync thread for one webwxsync answer (and group
//                      loads). Re-entrant. Structural writers of the tables hold it.
//   RecordsWriteLock   held briefly around every change of the tables' shape
//                      or texts (append, remove, rename, member lists, the
//                      swap of a rebuilt group table). It shuts out every
//                      writer of histories and head images.
//   RecordsReadLock    taken by any thread that is not the TableLock holder
//                      and reads or writes records (names, history, head
//                      images): record references stay valid while it is held.
//                      Never take TableLock while holding a records lock.
//   HistoryLock        around every change of a history ring (after a
//                      records lock, never before).
//   WelcomeLock        around the welcome stack.
//   incoming_mutex     around the incoming stack only (push_incoming and the
//                      pops take it); nothing is taken while it is held.
//   session_mutex      around the live session's pointer only (live_session,
//                      change_live_session); nothing is taken while it is held.
//   sync_key_mutex     around the sync key only (current_sync_key,
//                      set_sync_key); nothing is taken while it is held.
// The per-contact switches are atomic ints and need no lock.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mirvo::wechat {

inline constexpr int kMaxFriends = 5000;
inline constexpr int kMaxGroups = 500;
inline constexpr int kMaxMembers = 510;
inline constexpr int kMaxIncoming = 500;
inline constexpr int kMaxWelcome = 510;
inline constexpr int kMaxSyncPairs = 20;
inline constexpr int kMaxChatSetNames = 1000;
inline constexpr int kHistorySize = 100;
inline constexpr int kHistoryKept = 10 * kHistorySize;
inline constexpr std::size_t kFriendHeadImgMax = 350000;
inline constexpr std::size_t kGroupHeadImgMax = 200000;
inline constexpr std::size_t kOwnHeadImgMax = 10000;

// A text held in the local code page and cut, at a character boundary, to the
// field's fixed width (Width bytes with the terminator); it also
// ends at an embedded zero byte, as a fixed field would.
template <std::size_t Width>
class FixedText {
 public:
  static constexpr std::size_t kWidth = Width;
  FixedText() = default;
  FixedText(std::string_view s) { assign(s); }    // NOLINT: implicit on purpose
  FixedText(const char* s) { assign(s); }         // NOLINT
  FixedText(const std::string& s) { assign(s); }  // NOLINT
  FixedText& operator=(std::string_view s) {
    assign(s);
    return *this;
  }
  FixedText& operator=(const char* s) { return *this = std::string_view(s); }
  FixedText& operator=(const std::string& s) { return *this = std::string_view(s); }
  void assign(std::string_view s);
  void clear() { v_.clear(); }
  const std::string& str() const { return v_; }
  const char* c_str() const { return v_.c_str(); }
  std::size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  operator std::string_view() const { return v_; }  // NOLINT
  friend bool operator==(const FixedText& a, std::string_view b) { return a.v_ == b; }

 private:
  std::string v_;
};

// Cut length of `s` for a fixed field of `width` bytes (terminator included).
std::size_t fixed_field_length(std::string_view s, std::size_t width);

template <std::size_t Width>
void FixedText<Width>::assign(std::string_view s) {
  v_.assign(s.data(), fixed_field_length(s, Width));
}

// An int shared between threads without a lock; copyable so records can move.
class SharedInt {
 public:
  SharedInt(int v = 0) : v_(v) {}  // NOLINT
  SharedInt(const SharedInt& o) noexcept : v_(o.load()) {}
  SharedInt& operator=(const SharedInt& o) noexcept {
    v_.store(o.load());
    return *this;
  }
  SharedInt& operator=(int v) noexcept {
    v_.store(v);
    return *this;
  }
  operator int() const { return load(); }  // NOLINT
  int load() const noexcept { return v_.load(); }
  // Sets `to` only when the value is `from`; true when it did.
  bool change(int from, int to) { return v_.compare_exchange_strong(from, to); }

 private:
  std::atomic<int> v_;
};

// The web session's host and credentials.
struct SessionCredentials {
  std::string api_host;       // primary, secondary or international host
  std::string redirect_path;  // path and query of the login redirect
  std::string skey;
  std::string wxsid;
  std::string wxuin;
  std::string pass_ticket;
};

struct SyncKeyPair {
  FixedText<20> Key;  // decimal
  FixedText<20> Val;  // decimal, a 32-bit signed value
};

struct SyncKey {
  int Count = 0;  // == List.size()
  std::vector<SyncKeyPair> List;
};

struct OwnAccount {
  FixedText<50> Uin;
  FixedText<200> UserName;
  FixedText<400> NickName;
  FixedText<300> HeadImgUrl;
};

// The live session's identity. Published whole (live_session): the login
// writes it while the link thread may already send an answer with it.
struct LiveSession {
  SessionCredentials credentials;
  OwnAccount own;
};

struct HistoryEntry {
  std::u16string text;
  std::u16string time;        // "%Y-%m-%d %H:%M:%S"
  std::u16string sender;      // sender name
  std::uint64_t journal = 0;  // its journal entry while not on file
};

// What friends and groups share: last message, history ring, head image and
// the switches.
struct ContactCommon {
  FixedText<300> NickName;
  FixedText<200> UserName;
  FixedText<300> HeadImgUrl;

  std::u16string last_msg;
  std::u16string last_reply;
  std::u16string last_time;  // "%H:%M:%S"

  // The history ring: entries 0..history_count-1 are valid; it grows on use.
  std::vector<HistoryEntry> history;
  int history_count = 0;
  // Appends at history_count (under HistoryLock); returns the new count. The
  // ring is written out at each multiple of kHistorySize; while writes fail it
  // keeps growing, up to kHistoryKept entries, past which the oldest
  // kHistorySize entries go.
  int append_history(HistoryEntry e);
  // history_count := 0 and the entries are released.
  void clear_history();

  SharedInt head_img_state;  // 0 to fetch, 1 fetched, 2 shown
  std::vector<unsigned char> head_img_data;
  int head_img_size() const { return static_cast<int>(head_img_data.size()); }
  int head_img_index = 0;

  SharedInt auto_reply;
  SharedInt visitor_info_sent;
  SharedInt listen_watch;
  SharedInt forward_target;
};

struct FriendRecord : ContactCommon {
  int VerifyFlag = 0;
};

// A group member, packed: most accounts have many of these (a quarter of a
// million at full capacity), so the names of a usual member live in the record
// itself, and only longer ones in one heap block of their own.
class MemberRecord {
 public:
  static constexpr std::size_t kUserNameWidth = 100;
  static constexpr std::size_t kNickNameWidth = 200;
  static constexpr std::size_t kDisplayNameWidth = 200;

  MemberRecord() = default;
  MemberRecord(std::string_view user, std::string_view nick, std::string_view display) {
    set_names(user, nick, display);
  }
  MemberRecord(const MemberRecord& o);
  MemberRecord& operator=(const MemberRecord& o);
  MemberRecord(MemberRecord&& o) noexcept;
  MemberRecord& operator=(MemberRecord&& o) noexcept;
  ~MemberRecord() { release(); }

  // Each text is cut to its field width.
  void set_names(std::string_view user, std::string_view nick, std::string_view display);
  std::string_view UserName() const { return {names(), user_len_}; }
  std::string_view NickName() const { return {names() + user_len_, nick_len_}; }
  std::string_view DisplayName() const { return {names() + user_len_ + nick_len_, display_len_}; }

  SharedInt listen_watch;
  SharedInt redpacket_notify;

 private:
  // Names of up to kInline bytes together fill `text_`; longer ones are on the
  // heap and `text_` holds their address. Sized for a 64-byte record: a
  // 33-byte user name with a nick and group nick of a few characters fit.
  static constexpr std::size_t kInline = 53;
  std::size_t names_size() const { return std::size_t{user_len_} + nick_len_ + display_len_; }
  const char* names() const;
  void release();

  std::uint8_t user_len_ = 0;
  std::uint8_t nick_len_ = 0;
  std::uint8_t display_len_ = 0;
  char text_[kInline];
};

struct GroupRecord : ContactCommon {
  std::vector<MemberRecord> members;  // server order, at most kMaxMembers
  int member_count() const { return static_cast<int>(members.size()); }
  SharedInt redpacket_enabled;
};

struct IncomingMessage {
  int MsgType = 0;  // 1, 3, 34 or 10000
  std::u16string FromUserName;
  std::u16string Content;
  std::int64_t CreateTime = 0;
  FixedText<150> sender_user_name;
  FixedText<200> mention_name;
  int addressed = 1;
  std::uint64_t journal_id = 0;  // its journal entry (0: none)
  bool replayed = false;         // taken up again from the last run's journal
};

struct WelcomeRequest {
  FixedText<150> UserName;
  FixedText<2000> Text;
};

// Rows of the active list of the main window, published by the front end and
// read by the head-image thread.
struct VisibleRows {
  bool groups = false;
  std::vector<int> rows;  // table indexes, at most 12, in row order
};

struct WechatState {
  std::recursive_mutex table_mutex;
  std::shared_mutex records_mutex;
  std::mutex history_mutex;
  std::mutex welcome_mutex;
  std::mutex incoming_mutex;
  std::condition_variable_any incoming_cv;  // a push happened
  std::condition_variable_any room_cv;      // a pop made room
  std::condition_variable_any welcome_cv;   // a welcome was pushed

  std::mutex session_mutex;
  std::shared_ptr<const LiveSession> session = std::make_shared<const LiveSession>();
  std::mutex sync_key_mutex;
  SyncKey sync_key;  // written by the login and the sync thread, copied by the store

  std::vector<FriendRecord> friends;  // dense, at most kMaxFriends
  std::vector<GroupRecord> groups;    // dense, at most kMaxGroups

  std::vector<IncomingMessage> incoming;  // LIFO, at most kMaxIncoming
  std::vector<WelcomeRequest> welcome;    // LIFO, at most kMaxWelcome

  // Change marks shared with the main window.
  SharedInt ContactsChanged{1};
  SharedInt GroupsReloaded{1};
  SharedInt HistoryChanged{0};
  SharedInt HeadImagesChanged{0};

  // The own head image (at most kOwnHeadImgMax bytes) and its state for the
  // main window: 1 fetched and to be drawn, 2 drawn.
  std::vector<unsigned char> own_head_img;
  SharedInt own_avatar_state{0};

  std::mutex visible_mutex;
  VisibleRows visible;
  // Visible rows lack their head images (or are new): the head-image thread
  // has work. Under visible_mutex.
  bool head_images_wanted = false;
  std::condition_variable_any visible_cv;
};

// This process state's WeChat model.
WechatState& wx();

// The sync key, read and written under sync_key_mutex.
inline SyncKey current_sync_key() {
  WechatState& w = wx();
  std::lock_guard g(w.sync_key_mutex);
  return w.sync_key;
}
inline void set_sync_key(SyncKey key) {
  WechatState& w = wx();
  std::lock_guard g(w.sync_key_mutex);
  w.sync_key = std::move(key);
}

// A consistent copy of the live session's credentials and own account, as
// last published (never null).
std::shared_ptr<const LiveSession> live_session();
// Publishes a changed copy: `change` edits a copy of the current value under
// session_mutex (it must take no lock and do no I/O), and readers see either
// the whole result or the value before.
void change_live_session(const std::function<void(LiveSession&)>& change);

class TableLock {
 public:
  TableLock();

 private:
  std::unique_lock<std::recursive_mutex> hold_;
};

class RecordsWriteLock {
 public:
  RecordsWriteLock();

 private:
  std::unique_lock<std::shared_mutex> hold_;
};

class RecordsReadLock {
 public:
  RecordsReadLock();

 private:
  std::shared_lock<std::shared_mutex> hold_;
};

class HistoryLock {
 public:
  HistoryLock();

 private:
  std::unique_lock<std::mutex> hold_;
};

class WelcomeLock {
 public:
  WelcomeLock();

 private:
  std::unique_lock<std::mutex> hold_;
};

// "@" and a second character other than "@".
bool is_person_name(std::string_view user_name);
// "@@".
bool is_group_name(std::string_view user_name);

// Index of the first record whose UserName equals `user_name` exactly, or -1.
int find_friend(std::string_view user_name);
int find_group(std::string_view user_name);
int find_member(const GroupRecord& g, std::string_view user_name);

// Table changes (the caller holds TableLock; each takes RecordsWriteLock).
// Appends return false, changing nothing, at the capacity.
bool append_friend(FriendRecord f);
bool append_group(GroupRecord g);
// Removes record i; later records move down by one. False for a bad index.
bool remove_friend(int i);
bool remove_group(int i);

// The incoming stack (kMaxIncoming entries, newest popped first). A push that
// finds it full waits for a pop, so no message is dropped; once stop is asked
// it no longer waits and the stack may pass its bound (the exit path records
// what was never taken). May be called with TableLock held: the pops do not
// need it.
void push_incoming(IncomingMessage m);
// Pushes the messages in order with no pop between them (so the newest is
// popped first), unless the stack fills midway: then it waits as above.
void push_incoming(std::vector<IncomingMessage> batch);
std::optional<IncomingMessage> pop_incoming();
// As pop_incoming, but waits up to timeout_ms (real time; < 0: no bound) for
// a push when the stack is empty; returns at once when the process stops.
std::optional<IncomingMessage> pop_incoming_wait(int timeout_ms);
int incoming_count();

// The welcome stack, under WelcomeLock (taken here). A push that finds
// kMaxWelcome entries waiting is dropped (false).
bool push_welcome(WelcomeRequest r);
std::optional<WelcomeRequest> pop_welcome();
// Waits until a welcome waits on the stack (true) or the process stops (false).
bool wait_welcome();

// Publishing rows of which one lacks its head image (head_img_state 0) tells
// the head-image thread, which waits for that (true) or a stop (false).
void publish_visible_rows(VisibleRows rows);
VisibleRows visible_rows();
bool wait_head_images_wanted();

// Splits a group message in place (local code page). Returns `addressed`: 0 for
// "@member:<br/>text", 1 for everything else (0 for empty content).
int split_group_message(std::string& content, FixedText<150>& sender_user_name,
                        FixedText<200>& mention_name);

}  // namespace mirvo::wechat
