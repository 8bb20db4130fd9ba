#include "automation/dispatcher.h"

#include <optional>
#include <string>

#include "automation/behaviour.h"
#include "automation/chat_records.h"
#include "automation/listen_rules.h"
#include "automation/outbox.h"
#include "automation/red_packets.h"
#include "core/events.h"
#include "core/fault_point.h"
#include "core/journal.h"
#include "core/metrics.h"
#include "core/text_util.h"
#include "core/threads.h"

namespace mirvo {

namespace {

constexpr std::size_t kSameNameSteps = 300;
// Texts are bounded as the platform and red-packet paths take them.
constexpr std::size_t kVisitorIdMax = 14999;
constexpr std::size_t kRedPacketContentMax = 9999;
constexpr std::size_t kContentMax = 10239;

// Works in steps, not bytes: a whole span, a double-byte character or a single byte each use up
// one of the kSameNameSteps. "Al<span></span>" takes three steps and gives "Al".
std::string clean_name(std::string_view s) {
  static constexpr std::string_view kOpen = "<span", kClose = "</span>";
  std::string out;
  std::size_t i = 0;
  for (std::size_t step = 0; step < kSameNameSteps && i < s.size(); ++step) {
    if (s.substr(i, kOpen.size()) == kOpen) {
      std::size_t close = s.find(kClose, i);
      // An unclosed span runs to the end of the name.
      i = close == std::string_view::npos ? s.size() : close + kClose.size();
      continue;
    }
    // A byte from 0x80 up is copied with the byte after it, so the step limit cannot split a
    // double-byte character; at the end of the name it is copied alone.
    std::size_t n = static_cast<unsigned char>(s[i]) >= 0x80 && i + 1 < s.size() ? 2 : 1;
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// The account's name in the group `group_user`, or nullopt when the group or
// the account's membership is unknown.
std::optional<std::string> own_name_in_group(std::string_view group_user) {
  const std::shared_ptr<const wechat::LiveSession> session = wechat::live_session();
  wechat::RecordsReadLock lock;
  auto& w = wechat::wx();
  int g = wechat::find_group(group_user);
  if (g < 0) return std::nullopt;
  const auto& group = w.groups[g];
  int m = wechat::find_member(group, session->own.UserName);
  if (m < 0) return std::nullopt;
  const auto& member = group.members[m];
  return std::string(member.DisplayName().empty() ? member.NickName() : member.DisplayName());
}

bool passes_mention_filter(const wechat::IncomingMessage& m, std::string_view sender) {
  if (behaviour().group_mention_only != 1) return true;
  if (m.addressed == 0) return false;
  if (m.mention_name.empty()) return true;
  std::optional<std::string> own = own_name_in_group(sender);
  // An unknown group or membership gives no name, and the message is dropped.
  return own && same_display_name(m.mention_name, *own);
}

// Announces the contact to the platform once and gives its reply switch
// (0 when the sender is in neither table).
int announce_and_reply_switch(std::string_view sender, std::string_view visitor) {
  std::optional<std::string> announce;
  int reply = 0;
  {
    wechat::RecordsReadLock lock;
    auto& w = wechat::wx();
    wechat::ContactCommon* c = nullptr;
    if (int f = wechat::find_friend(sender); f >= 0) {
      c = &w.friends[f];
    } else if (int g = wechat::find_group(sender); g >= 0) {
      c = &w.groups[g];
    }
    if (!c) return 0;
    if (c->visitor_info_sent.change(0, 1)) announce = c->NickName.str();
    reply = c->auto_reply;
  }
  // Sent after the lock's block has closed, so the request does not hold up table changes.
  if (announce) outbox()->send_visitor_info(visitor, *announce);
  return reply;
}

}  // namespace

bool same_display_name(std::string_view a, std::string_view b) {
  return clean_name(a) == clean_name(b);
}

void dispatch_message(const wechat::IncomingMessage& m) {
  const MessageTaken taken;
  std::string visitor = wide_to_utf8(m.FromUserName);
  visitor.resize(utf8_prefix(visitor, kVisitorIdMax));
  std::string sender = wide_to_ansi(m.FromUserName);

  record_history(m.Content, m.FromUserName, m.CreateTime, m.replayed);
  emit_event(Event::MessageReceived,
             visitor + " " + std::to_string(m.MsgType) + " " + wide_to_utf8(m.Content));

  if (m.MsgType == 10000) {
    notify_red_packet(cut_ansi(wide_to_ansi(m.Content), kRedPacketContentMax), sender);
    return;
  }
  if (!passes_mention_filter(m, sender)) return;
  if (announce_and_reply_switch(sender, visitor) == 0) return;
  if (behaviour().reply_paused != 0) return;

  auto box = outbox();
  std::string content = cut_ansi(wide_to_ansi(m.Content), kContentMax);
  const bool image = content.find(A(u"[图片ID:")) != std::string::npos;
  const bool voice = !image && content.find(A(u"[声音ID:")) != std::string::npos;
  auto listening = [] { return listen_state().listening_enabled == 1; };

  if (!image && !voice) {
    if (!listening() || !forward_message(sender, m.sender_user_name, content)) {
      box->send_visitor_message(visitor, content);
    }
    return;
  }
  box->send_visitor_message(
      visitor, image ? A(u"收到图片，请您在手机上查看") : A(u"收到语音，请您在手机上查看"));
  std::optional<std::string> file =
      image ? box->fetch_message_image(content) : box->fetch_message_voice(content);
  if (!file || !listening()) return;
  if (!forward_message(sender, m.sender_user_name, image ? MediaKind::kImage : MediaKind::kVoice,
                       *file)) {
    box->send_visitor_message(visitor, content);
  }
}

bool start_dispatcher() {
  return start_thread("dispatch", [] {
    while (!stop_requested()) {
      // Woken by the sync loop's push, or by the stop.
      std::optional<wechat::IncomingMessage> m = wechat::pop_incoming_wait(-1);
      if (!m) continue;
      fault_point("before-dispatch");  // journaled, not yet dispatched
      {
        // A frame it hands to the link holds its entry until settled there.
        JournalScope scope(m->journal_id);
        dispatch_message(*m);
      }
      journal_done(m->journal_id);
    }
  });
}

}  // namespace mirvo
