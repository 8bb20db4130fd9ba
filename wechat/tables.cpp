#include "wechat/tables.h"

#include <chrono>
#include <cstring>

#include "core/app_state.h"
#include "core/text_util.h"
#include "core/threads.h"

namespace mirvo::wechat {

std::size_t fixed_field_length(std::string_view s, std::size_t width) {
  // Without this, width - 1 would wrap around to a huge value and nothing would be cut.
  if (width == 0) return 0;
  std::size_t end = s.find('\0');
  if (end != std::string_view::npos) s = s.substr(0, end);
  // One byte is kept back for the terminator, so a field of width 20 holds at most 19 bytes.
  return ansi_prefix(s, width - 1);
}

int ContactCommon::append_history(HistoryEntry e) {
  // With 1000 entries held, the first 100 are erased, the new entry lands at index 900 and 901 is
  // returned.
  if (history_count >= kHistoryKept) {
    write_log("history of " + NickName.str() + ": oldest entries dropped, none could be written");
    history.erase(history.begin(), history.begin() + kHistorySize);
    history_count -= kHistorySize;
  }
  // The vector can be longer than history_count; a slot past the count is stale and is overwritten
  // instead of growing the vector.
  if (static_cast<std::size_t>(history_count) < history.size()) {
    history[history_count] = std::move(e);
  } else {
    history.push_back(std::move(e));
  }
  return ++history_count;
}

void ContactCommon::clear_history() {
  history_count = 0;
  // Swapping with an empty temporary gives the memory back, which clear() would not do.
  std::vector<HistoryEntry>().swap(history);
}

// Two 4-byte switches, three length bytes and 53 bytes of text make 64 with no padding; changing a
// field means adjusting kInline.
static_assert(sizeof(MemberRecord) == 64);

MemberRecord::MemberRecord(const MemberRecord& o)
    : listen_watch(o.listen_watch), redpacket_notify(o.redpacket_notify) {
  // The lengths are still 0 here, so the release() inside set_names finds nothing to free.
  set_names(o.UserName(), o.NickName(), o.DisplayName());
}

MemberRecord& MemberRecord::operator=(const MemberRecord& o) {
  if (this != &o) {
    set_names(o.UserName(), o.NickName(), o.DisplayName());
    listen_watch = o.listen_watch;
    redpacket_notify = o.redpacket_notify;
  }
  return *this;
}

// Copying text_ takes over either the inline names or the heap address. Zeroing the source's
// lengths makes it an empty inline record, so its destructor does not free the block now owned
// here.
MemberRecord::MemberRecord(MemberRecord&& o) noexcept
    : listen_watch(o.listen_watch),
      redpacket_notify(o.redpacket_notify),
      user_len_(o.user_len_),
      nick_len_(o.nick_len_),
      display_len_(o.display_len_) {
  std::memcpy(text_, o.text_, sizeof text_);
  o.user_len_ = o.nick_len_ = o.display_len_ = 0;
}

MemberRecord& MemberRecord::operator=(MemberRecord&& o) noexcept {
  if (this != &o) {
    // Must come before text_ is overwritten, since text_ may hold the only pointer to this
    // record's heap block.
    release();
    std::memcpy(text_, o.text_, sizeof text_);
    user_len_ = o.user_len_;
    nick_len_ = o.nick_len_;
    display_len_ = o.display_len_;
    o.user_len_ = o.nick_len_ = o.display_len_ = 0;
    listen_watch = o.listen_watch;
    redpacket_notify = o.redpacket_notify;
  }
  return *this;
}

// The total length alone tells where the names are: up to 53 bytes inline, more on the heap.
// Lengths and text_ must therefore always change together.
const char* MemberRecord::names() const {
  if (names_size() <= kInline) return text_;
  const char* heap = nullptr;
  std::memcpy(&heap, text_, sizeof heap);
  return heap;
}

// Needs the old lengths to decide whether there is a block to free, so it runs before new ones are
// stored. Calling it twice is harmless.
void MemberRecord::release() {
  if (names_size() > kInline) delete[] names();
  user_len_ = nick_len_ = display_len_ = 0;
}

void MemberRecord::set_names(std::string_view user, std::string_view nick,
                             std::string_view display) {
  const std::size_t u = fixed_field_length(user, kUserNameWidth);
  const std::size_t n = fixed_field_length(nick, kNickNameWidth);
  const std::size_t d = fixed_field_length(display, kDisplayNameWidth);
  // Written aside first: the texts may be this record's own.
  char inline_text[kInline];
  // Names of 33, 10 and 10 bytes make 53 and stay inline; one byte more moves all three to the
  // heap. If the allocation throws, the record is still unchanged.
  char* heap = u + n + d > kInline ? new char[u + n + d] : nullptr;
  char* to = heap ? heap : inline_text;
  std::memcpy(to, user.data(), u);
  std::memcpy(to + u, nick.data(), n);
  std::memcpy(to + u + n, display.data(), d);
  release();
  if (heap) {
    std::memcpy(text_, &heap, sizeof heap);
  } else {
    std::memcpy(text_, inline_text, u + n + d);
  }
  // The field widths limit the lengths to 99, 199 and 199, so each fits in a byte.
  user_len_ = static_cast<std::uint8_t>(u);
  nick_len_ = static_cast<std::uint8_t>(n);
  display_len_ = static_cast<std::uint8_t>(d);
}

WechatState& wx() { return app().module<WechatState>(); }

std::shared_ptr<const LiveSession> live_session() {
  WechatState& w = wx();
  std::lock_guard g(w.session_mutex);
  return w.session;
}

void change_live_session(const std::function<void(LiveSession&)>& change) {
  WechatState& w = wx();
  std::lock_guard g(w.session_mutex);
  auto next = std::make_shared<LiveSession>(*w.session);
  change(*next);
  w.session = std::move(next);
}

TableLock::TableLock() : hold_(wx().table_mutex) {}
RecordsWriteLock::RecordsWriteLock() : hold_(wx().records_mutex) {}
RecordsReadLock::RecordsReadLock() : hold_(wx().records_mutex) {}
HistoryLock::HistoryLock() : hold_(wx().history_mutex) {}
WelcomeLock::WelcomeLock() : hold_(wx().welcome_mutex) {}

bool is_person_name(std::string_view n) { return n.size() >= 2 && n[0] == '@' && n[1] != '@'; }
bool is_group_name(std::string_view n) { return n.size() >= 2 && n[0] == '@' && n[1] == '@'; }

namespace {
template <class Rec>
int find_in(const std::vector<Rec>& table, std::string_view user_name) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].UserName == user_name) return static_cast<int>(i);
  }
  return -1;
}
}  // namespace

int find_friend(std::string_view user_name) { return find_in(wx().friends, user_name); }
int find_group(std::string_view user_name) { return find_in(wx().groups, user_name); }

int find_member(const GroupRecord& g, std::string_view user_name) {
  for (std::size_t i = 0; i < g.members.size(); ++i) {
    if (g.members[i].UserName() == user_name) return static_cast<int>(i);
  }
  return -1;
}

bool append_friend(FriendRecord f) {
  WechatState& s = wx();
  RecordsWriteLock w;
  if (s.friends.size() >= static_cast<std::size_t>(kMaxFriends)) return false;
  s.friends.push_back(std::move(f));
  return true;
}

bool append_group(GroupRecord g) {
  WechatState& s = wx();
  RecordsWriteLock w;
  if (s.groups.size() >= static_cast<std::size_t>(kMaxGroups)) return false;
  // Members past the limit are cut off the end and the group is still added.
  if (g.members.size() > static_cast<std::size_t>(kMaxMembers)) g.members.resize(kMaxMembers);
  s.groups.push_back(std::move(g));
  return true;
}

namespace {
template <class Rec>
bool remove_at(std::vector<Rec>& table, int i) {
  // The size is read before the records lock is taken, which relies on the caller's TableLock
  // keeping other structural writers out.
  if (i < 0 || static_cast<std::size_t>(i) >= table.size()) return false;
  RecordsWriteLock w;
  table.erase(table.begin() + i);
  return true;
}
}  // namespace

bool remove_friend(int i) { return remove_at(wx().friends, i); }
bool remove_group(int i) { return remove_at(wx().groups, i); }

namespace {
// The caller holds incoming_mutex and has checked that the stack is not empty. The notification
// wakes a push waiting for room.
IncomingMessage take_newest(WechatState& s) {
  IncomingMessage m = std::move(s.incoming.back());
  s.incoming.pop_back();
  s.room_cv.notify_one();
  return m;
}
}  // namespace

void push_incoming(IncomingMessage m) {
  std::vector<IncomingMessage> one;
  one.push_back(std::move(m));
  push_incoming(std::move(one));
}

void push_incoming(std::vector<IncomingMessage> batch) {
  WechatState& s = wx();
  {
    std::unique_lock hold(s.incoming_mutex);
    for (IncomingMessage& m : batch) {
      if (s.incoming.size() >= static_cast<std::size_t>(kMaxIncoming)) {
        // The part pushed so far is there to take: a dispatcher that last
        // found the stack empty must not sleep on while we wait.
        s.incoming_cv.notify_one();
        s.room_cv.wait(hold, app().stopping.token(),
                       [&s] { return s.incoming.size() < static_cast<std::size_t>(kMaxIncoming); });
      }
      s.incoming.push_back(std::move(m));
    }
  }
  s.incoming_cv.notify_one();
}

std::optional<IncomingMessage> pop_incoming() {
  WechatState& s = wx();
  std::lock_guard hold(s.incoming_mutex);
  if (s.incoming.empty()) return std::nullopt;
  return take_newest(s);
}

std::optional<IncomingMessage> pop_incoming_wait(int timeout_ms) {
  WechatState& s = wx();
  std::unique_lock hold(s.incoming_mutex);
  auto pushed = [&s] { return !s.incoming.empty(); };
  if (timeout_ms < 0)
    s.incoming_cv.wait(hold, app().stopping.token(), pushed);
  else
    s.incoming_cv.wait_for(hold, app().stopping.token(), std::chrono::milliseconds(timeout_ms),
                           pushed);
  if (s.incoming.empty()) return std::nullopt;
  return take_newest(s);
}

int incoming_count() {
  WechatState& s = wx();
  std::lock_guard hold(s.incoming_mutex);
  return static_cast<int>(s.incoming.size());
}

bool push_welcome(WelcomeRequest r) {
  WechatState& s = wx();
  {
    WelcomeLock l;
    if (s.welcome.size() >= static_cast<std::size_t>(kMaxWelcome)) return false;
    s.welcome.push_back(std::move(r));
  }
  s.welcome_cv.notify_one();
  return true;
}

bool wait_welcome() {
  WechatState& s = wx();
  std::unique_lock hold(s.welcome_mutex);
  s.welcome_cv.wait(hold, app().stopping.token(), [&s] { return !s.welcome.empty(); });
  return !stop_requested();
}

std::optional<WelcomeRequest> pop_welcome() {
  WechatState& s = wx();
  WelcomeLock l;
  if (s.welcome.empty()) return std::nullopt;
  WelcomeRequest r = std::move(s.welcome.back());
  s.welcome.pop_back();
  return r;
}

namespace {
template <class Rec>
bool lacks_head_image(const std::vector<Rec>& table, int i) {
  return i >= 0 && static_cast<std::size_t>(i) < table.size() &&
         table[static_cast<std::size_t>(i)].head_img_state == 0;
}
}  // namespace

void publish_visible_rows(VisibleRows rows) {
  WechatState& s = wx();
  if (rows.rows.size() > 12) rows.rows.resize(12);
  bool lacking = false;
  {
    RecordsReadLock read;
    for (int i : rows.rows)
      lacking =
          lacking || (rows.groups ? lacks_head_image(s.groups, i) : lacks_head_image(s.friends, i));
  }
  {
    std::lock_guard g(s.visible_mutex);
    s.visible = std::move(rows);
    if (!lacking) return;
    s.head_images_wanted = true;
  }
  s.visible_cv.notify_all();
}

bool wait_head_images_wanted() {
  WechatState& s = wx();
  std::unique_lock hold(s.visible_mutex);
  s.visible_cv.wait(hold, app().stopping.token(), [&s] { return s.head_images_wanted; });
  s.head_images_wanted = false;
  return !stop_requested();
}

VisibleRows visible_rows() {
  WechatState& s = wx();
  std::lock_guard g(s.visible_mutex);
  return s.visible;
}

namespace {
// The special space after an @-name: "?" where the code page lost it, or
// U+2005 in GB18030.
constexpr std::string_view kLostSpace = "?";
constexpr std::string_view kSpecialSpace = "\x81\x36\xA4\x31";
constexpr std::size_t kMentionWalkLimit = 100;

// Finds what ends the @-name by stepping whole characters, so a match starts at a character
// boundary. "@Tom?hi" gives "?"; a plain space is returned when neither mark turns up or the walk
// passes byte 100.
std::string_view mention_delimiter(std::string_view rest) {
  for (std::size_t i = 0; i < rest.size(); i += ansi_char_len(rest, i)) {
    if (i > kMentionWalkLimit) {
      write_log("nick too long");
      return " ";
    }
    if (rest.substr(i, 1) == kLostSpace) return kLostSpace;
    if (rest.substr(i, kSpecialSpace.size()) == kSpecialSpace) return kSpecialSpace;
  }
  return " ";
}
}  // namespace

int split_group_message(std::string& content, FixedText<150>& sender_user_name,
                        FixedText<200>& mention_name) {
  // Empty content returns before either output is cleared, so both keep their earlier values.
  if (content.empty()) return 0;
  sender_user_name.clear();
  if (content[0] != '@') {
    mention_name.clear();
    return 1;
  }
  constexpr std::string_view kBr = "<br/>";
  std::size_t br = content.find(kBr);
  std::size_t colon = content.find(':');
  // A name starting with "@@" is a group's, so no sender is recorded, though the text before the
  // break is still removed.
  if ((content.size() < 2 || content[1] != '@') && br != std::string::npos &&
      colon != std::string::npos) {
    sender_user_name = std::string_view(content).substr(0, colon);
  }
  std::string rest = br == std::string::npos ? std::string() : content.substr(br + kBr.size());

  // "@abc:<br/>@Tom?hi" gives sender "@abc", mention "Tom", content "hi" and returns 1.
  if (!rest.empty() && rest[0] == '@') {
    std::string_view delim = mention_delimiter(rest);
    std::string_view r = rest;
    std::size_t i = 1;
    while (i < r.size()) {
      if (r.compare(i, 5, "<span") == 0) {
        // An emoji inside the name is taken over whole.
        std::size_t end = r.find("</span>", i);
        // 7 is the length of "</span>"; an unclosed span makes the rest of the text part of the
        // name.
        i = end == std::string_view::npos ? r.size() : end + 7;
        continue;
      }
      if (r.compare(i, delim.size(), delim) == 0) break;
      i += ansi_char_len(r, i);
    }
    // The last character step may pass the end of the text, hence the min; the 1 taken off is for
    // the leading "@".
    mention_name = r.substr(1, std::min(i, r.size()) - 1);
    content = i < r.size() ? std::string(r.substr(i + delim.size())) : std::string();
    return 1;
  }
  mention_name.clear();
  // "@abc:<br/>hello" becomes "hello" and returns 0; without a break the content stays as it was
  // and 1 is returned.
  if (br != std::string::npos) {
    content = std::move(rest);
    return 0;
  }
  return 1;
}

}  // namespace mirvo::wechat
