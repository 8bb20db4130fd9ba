/*
 * Takes one robot answer, turns both byte texts into UTF-16 and undoes the JSON escapes, then
 * records the answer with the matching contact, sends it through the outbox and reports the
 * outcome as an event. Platform markers leave that path at different points. The records lock is
 * held only while recording, so sending runs without it.
 */
#include "automation/auto_reply.h"

#include <string>

#include "automation/chat_records.h"
#include "automation/outbox.h"
#include "core/events.h"
#include "core/text_util.h"
#include "wechat/tables.h"

namespace mirvo {

namespace {

constexpr std::size_t kVisitorMax = 129;
constexpr std::size_t kAnswerMax = 4999;
constexpr std::u16string_view kRobotStopped = u"[vs=robot_stopped]";
constexpr std::u16string_view kHighFrequency = u"[vs=high_freq]";

std::u16string widened(std::string_view ansi, std::size_t max_units) {
  std::u16string w = ansi_to_wide(ansi);
  w.resize(wide_prefix(w, max_units));
  return w;
}

// The answer comes as it stood inside its JSON string; the records and WeChat
// get the text it stands for (send_text escapes it again for its body).
std::u16string json_unescaped(std::u16string_view s) {
  auto hex = [](char16_t c) -> int {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
  };
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != u'\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char16_t c = s[++i];
    switch (c) {
      case u'n':
        out += u'\n';
        break;
      case u'r':
        out += u'\r';
        break;
      case u't':
        out += u'\t';
        break;
      case u'b':
        out += u'\b';
        break;
      case u'f':
        out += u'\f';
        break;
      case u'u': {
        int v = 0;
        std::size_t k = 0;
        for (; k < 4 && i + 1 + k < s.size() && hex(s[i + 1 + k]) >= 0; ++k)
          v = v * 16 + hex(s[i + 1 + k]);
        if (k == 4) {
          out += static_cast<char16_t>(v);
          i += 4;
        } else {
          out += u"\\u";  // not an escape: kept as it came
        }
        break;
      }
      default:
        out += c;  // \" \\ \/ (and anything else) stand for the character itself
    }
  }
  return out;
}

}  // namespace

void deliver_reply(std::string_view visitor_id, std::string_view answer_ansi) {
  using namespace wechat;
  const std::u16string visitor = widened(visitor_id, kVisitorMax);
  const std::u16string answer = json_unescaped(widened(answer_ansi, kAnswerMax));
  WechatState& w = wx();
  w.HistoryChanged = 1;

  // Only the exact stop marker goes unrecorded.
  if (answer != kRobotStopped) {
    const std::string user = wide_to_ansi(visitor);
    RecordsReadLock records;
    if (int f = find_friend(user); f >= 0)
      record_own_message(w.friends[f], ChatKind::kFriend, answer);
    if (int g = find_group(user); g >= 0) record_own_message(w.groups[g], ChatKind::kGroup, answer);
  }

  std::u16string text = answer;
  // Must come before the [vs test, which this marker would also meet. The history keeps the
  // marker; the contact gets the sentence.
  if (answer == kHighFrequency) {
    text = u"你打字太快,哥反应不过来了";
  } else if (answer.find(u"[vs") != std::u16string::npos) {
    return;  // robot stopped, or another platform marker: recorded, not sent
  }
  const bool sent = outbox()->send_text(visitor, u"friend", text);
  emit_event(sent ? Event::AnswerDelivered : Event::AnswerNotSent,
             wide_to_utf8(visitor) + " " + wide_to_utf8(text));
}

}  // namespace mirvo
