#include "automation/auto_reply.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "automation/chat_records.h"
#include "automation/outbox.h"
#include "core/app_state.h"
#include "core/clock.h"
#include "core/events.h"
#include "core/fault_point.h"
#include "core/journal.h"
#include "core/text_util.h"
#include "core/threads.h"
#include "platform/link.h"
#include "wechat/login.h"
#include "wechat/tables.h"

namespace mirvo {

namespace {

constexpr std::size_t kVisitorMax = 129;
constexpr std::size_t kAnswerMax = 4999;
constexpr std::u16string_view kRobotStopped = u"[vs=robot_stopped]";
constexpr std::u16string_view kHighFrequency = u"[vs=high_freq]";
// Answers kept while the session comes up: as many as the link keeps frames.
constexpr std::size_t kWaitingAnswersMax = kKeptFramesMax;

// Answers that came while the WeChat session was not up (the platform link
// runs from the sign-in, before the login), sent in order once it is. The
// first stays in front while it is sent, so a later answer queues behind it
// instead of overtaking it.
struct WaitingAnswer {
  std::u16string visitor, text;
  std::uint64_t entry = 0;  // its journal entry
};
struct WaitingAnswers {
  std::mutex mu;
  std::condition_variable_any room;  // an answer left the queue
  std::deque<WaitingAnswer> answers;
  bool sender = false;  // a thread sends them
};

WaitingAnswers& waiting() { return app().module<WaitingAnswers>(); }

// Taken or refused by WeChat, the answer's entry is done.
void send_answer(const WaitingAnswer& a) {
  fault_point("before-answer-sent");  // journaled and recorded, not yet sent
  const bool sent = outbox()->send_text(a.visitor, u"friend", a.text);
  journal_done(a.entry);
  emit_event(sent ? Event::AnswerDelivered : Event::AnswerNotSent,
             wide_to_utf8(a.visitor) + " " + wide_to_utf8(a.text));
}

// The waiting answers' thread: it ends once none is left.
void send_waiting_answers() {
  WaitingAnswers& q = waiting();
  std::unique_lock hold(q.mu);
  while (!q.answers.empty()) {
    hold.unlock();
    const bool up = wechat::wait_session_up();
    hold.lock();
    const WaitingAnswer a = q.answers.front();
    hold.unlock();
    if (up) {
      send_answer(a);
      journal_sync();  // its done mark on disk: a power cut would have it sent again
    } else {
      // The process ends before any session came up: said, not silently lost
      // (its journal entry is sent by the next start).
      write_log("answer for " + wide_to_utf8(a.visitor) + " not sent: no WeChat session");
      emit_event(Event::AnswerNotSent, wide_to_utf8(a.visitor) + " " + wide_to_utf8(a.text));
    }
    hold.lock();
    q.answers.pop_front();
    q.room.notify_all();
  }
  q.sender = false;
}

// Sends now when the session is up and nothing waits; otherwise the answer
// waits its turn (the caller waits for room when the queue is full).
void send_in_order(WaitingAnswer a) {
  WaitingAnswers& q = waiting();
  std::unique_lock hold(q.mu);
  if (q.answers.empty() && wechat::session_up()) {
    hold.unlock();
    send_answer(a);
    return;
  }
  q.room.wait(hold, app().stopping.token(), [&q] { return q.answers.size() < kWaitingAnswersMax; });
  q.answers.push_back(std::move(a));
  if (q.sender) return;
  q.sender = true;
  if (start_thread("answers", send_waiting_answers)) return;
  // Without a thread of their own this one sends them, held as a full queue holds it.
  write_log("answer sender not started: the link thread sends the waiting answers");
  hold.unlock();
  send_waiting_answers();
}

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

namespace {

// `at`: when the answer came (its record's stamp); `replayed`: taken up again
// from the journal, its record left out when the file holds it.
void deliver_journaled(std::string_view visitor_id, std::string_view answer_ansi,
                       std::uint64_t entry, std::time_t at, bool replayed) {
  using namespace wechat;
  const std::u16string visitor = widened(visitor_id, kVisitorMax);
  const std::u16string answer = json_unescaped(widened(answer_ansi, kAnswerMax));
  WechatState& w = wx();
  w.HistoryChanged = 1;

  if (answer != kRobotStopped) {
    const std::string user = wide_to_ansi(visitor);
    RecordsReadLock records;
    if (int f = find_friend(user); f >= 0)
      record_own_message(w.friends[f], ChatKind::kFriend, answer, at, replayed);
    if (int g = find_group(user); g >= 0)
      record_own_message(w.groups[g], ChatKind::kGroup, answer, at, replayed);
  }

  std::u16string text = answer;
  if (answer == kHighFrequency) {
    text = u"你打字太快,哥反应不过来了";
  } else if (answer.find(u"[vs") != std::u16string::npos) {
    journal_done(entry);
    return;  // robot stopped, or another platform marker: recorded, not sent
  }
  send_in_order({visitor, std::move(text), entry});
}

}  // namespace

void deliver_reply(std::string_view visitor_id, std::string_view answer_ansi) {
  // In the journal before WeChat is asked to send it: the platform will not
  // send it again. A crash of the process keeps what was written; the flush
  // against a power cut follows at the journal's pace, off the answer's way.
  const std::time_t at = clock().wall_time();
  const std::uint64_t entry = journal_append(
      JournalKind::kAnswer, JournalFields().text(visitor_id).text(answer_ansi).number(at).take());
  deliver_journaled(visitor_id, answer_ansi, entry, at, false);
  journal_sync_lazily();
}

bool replay_answer(const JournalEntry& e) {
  JournalFieldReader r(e.body);
  std::string visitor, answer;
  std::int64_t at = 0;
  if (e.kind != JournalKind::kAnswer || !r.text(visitor) || !r.text(answer) || !r.number(at) ||
      !r.at_end())
    return false;
  deliver_journaled(visitor, answer, e.id, static_cast<std::time_t>(at), true);
  return true;
}

}  // namespace mirvo
