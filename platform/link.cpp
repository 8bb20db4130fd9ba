#include "platform/link.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>

#include "core/app_state.h"
#include "core/clock.h"
#include "core/events.h"
#include "core/metrics.h"
#include "core/text_util.h"
#include "core/threads.h"
#include "net/net_state.h"
#include "net/socket_http.h"
#include "net/websocket.h"

namespace mirvo {

namespace {

// The platform's buffers for a frame: the text and its terminator.
constexpr std::size_t kFrameCapacity = 10240;
constexpr std::size_t kContentCapacity = 10240;
constexpr std::size_t kVisitorCapacity = 300;
constexpr std::size_t kPicUrlCapacity = 1024;
constexpr std::size_t kTypeTextMax = 39;
constexpr std::int64_t kReconnectPauseMs = 6000;
// How long a settled message waits for its answer before it is done without.
constexpr std::int64_t kAnswerWaitMs = 30000;
constexpr int kRetries = 6;
constexpr std::int64_t kFirstRetryPauseMs = 200;
constexpr std::int64_t kMessageRetryPauseMs = 5000;
constexpr std::int64_t kInfoRetryPauseMs = 3000;
// The reader's first look for acknowledgements after a write, and its longest
// wait between looks while frames stay unsettled.
constexpr int kSettleFirstMs = 50;
constexpr int kSettleMaxMs = 3200;

PlatformState& state() { return app().module<PlatformState>(); }

std::shared_ptr<WebSocketClient> current_client() {
  PlatformState& st = state();
  std::lock_guard g(st.mu);
  return st.client;
}

void link_thread() {
  PlatformState& st = state();
  auto client = std::make_shared<WebSocketClient>();
  client->url = st.link.websocket_url.substr(0, kUrlCapacity - 1);
  client->extra_headers = "Authorization: " + st.link.authorization + "\r\n";
  {
    std::lock_guard g(st.mu);
    st.msg_id = net_state().random32();
    st.client = client;
  }
  while (!stop_requested()) {
    int rc = websocket_run(client.get(), platform_frame_handler, &st.msg_id);
    take_back_unsettled(*client);
    if (stop_requested()) break;
    write_log("platform link down (" + std::to_string(rc) + "), reconnecting");
    pause_ms(kReconnectPauseMs);
  }
}

// The JSON text of one frame in the local code page.
std::string message_text(std::string_view visitor, std::string_view escaped, std::uint32_t msg_id,
                         std::uint32_t id, std::int64_t timestamp) {
  return "{\"visitor\":\"" + std::string(visitor) + "\",\"id\":" + std::to_string(id) +
         ",\"timestamp\":" + std::to_string(timestamp) +
         ",\"message\":{\"o_type\":\"message\",\"message_type\":1,\"direction\":1,\"msg_id\":" +
         std::to_string(msg_id) + ",\"content\":\"" + std::string(escaped) + "\"}}";
}

std::string info_text(std::string_view visitor, std::string_view escaped, std::uint32_t id,
                      std::int64_t timestamp) {
  return "{\"visitor\":\"" + std::string(visitor) + "\",\"id\":" + std::to_string(id) +
         ",\"timestamp\":" + std::to_string(timestamp) +
         ",\"message\":{\"o_type\":\"session\",\"o_method\":\"set_visitor_info\",\"nickname\":\"" +
         std::string(escaped) + "\",\"avatar\":\"\",\"gender \":0,\"vip\":0}}";
}

// UTF-8 frame of build(escaped text), or empty when it does not fit.
template <class Build>
std::string fitted(const Build& build, std::string_view text) {
  std::string ansi = build(json_escape_ansi(text));
  if (ansi.size() >= kFrameCapacity) return {};
  std::string utf8 = ansi_to_utf8(ansi);
  if (utf8.size() >= kFrameCapacity) return {};
  return utf8;
}

// The frame with the longest prefix of `text` (cut at a character boundary,
// before escaping, so no escape is split) that fits the frame buffer.
template <class Build>
std::string frame_with_cut(const Build& build, std::string_view visitor, std::string_view text) {
  std::string whole = fitted(build, text);
  if (!whole.empty()) return whole;
  std::size_t lo = 0, hi = text.size();  // prefix of lo bytes fits, of hi bytes does not
  if (fitted(build, {}).empty()) return {};
  while (hi - lo > 1) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (fitted(build, text.substr(0, ansi_prefix(text, mid))).empty())
      hi = mid;
    else
      lo = mid;
  }
  std::size_t keep = ansi_prefix(text, lo);
  write_log("platform message for " + std::string(visitor) + " cut from " +
            std::to_string(text.size()) + " to " + std::to_string(keep) + " bytes");
  return fitted(build, text.substr(0, keep));
}

// Drops the unsettled frames whose every byte the platform's TCP has
// acknowledged. Caller holds send_mu.
void settle(PlatformState& st, WebSocketClient& client) {
  if (st.unsettled.empty()) return;
  const std::uint64_t acked = websocket_acked(client);
  while (!st.unsettled.empty() && st.unsettled.front().end <= acked) {
    KeptFrame& f = st.unsettled.front();
    if (f.journal != 0 && f.answerable) {
      std::lock_guard g(st.awaiting_mu);
      st.awaiting.push_back({f.visitor, f.journal, clock().now_ms()});
    } else {
      journal_done(f.journal);  // an introduction gets no answer
    }
    if (st.settled) st.settled(f);
    st.unsettled.pop_front();
  }
}

// An answer to `visitor` came (empty: none): the visitor's oldest settled
// message is done, and so is every one waited for long enough.
void answers_came(PlatformState& st, std::string_view visitor) {
  const std::int64_t before = clock().now_ms() - kAnswerWaitMs;
  std::lock_guard g(st.awaiting_mu);
  bool answered = visitor.empty();
  std::erase_if(st.awaiting, [&](const PlatformState::AwaitingAnswer& a) {
    const bool its = !answered && a.visitor == visitor;
    if (!its && a.settled_at > before) return false;
    answered = answered || its;
    journal_done(a.journal);
    return true;
  });
}

// A frame was written whole on the client's connection, ending at `end` in its
// stream: it is relayed unless that connection closes before the frame
// settles. Caller holds send_mu.
void written(PlatformState& st, WebSocketClient& client, KeptFrame f, std::uint64_t end) {
  if (!f.event.empty()) {
    emit_event(Event::Relayed, f.event);
    observe_relay(f.taken_us);
  }
  f.event.clear();  // a repeat after a reconnect is not another relay
  f.end = end;
  st.unsettled.push_back(std::move(f));
  settle(st, client);
}

// The pending figure follows the kept frames. Caller holds send_mu.
void kept_changed(const PlatformState& st) {
  metrics().platform_kept = static_cast<std::int64_t>(st.kept.size());
}

// Keeps a frame for after the reconnect. Caller holds send_mu.
void keep(PlatformState& st, KeptFrame f) {
  st.kept.push_back(std::move(f));
  kept_changed(st);
}

// Writes the kept frames, oldest first; 0 when none is left. A failed write
// leaves the frame first; the connection's run ends once it has read what the
// platform sent before (answers waiting there are not dropped), for a
// reconnect. Caller holds send_mu.
int send_kept(PlatformState& st, WebSocketClient& client) {
  while (!st.kept.empty()) {
    std::uint64_t end = 0;
    if (st.write_failed || websocket_send(client, kWsText, st.kept.front().frame, &end) != 0) {
      st.write_failed = true;
      return kNetSocketError;
    }
    KeptFrame f = std::move(st.kept.front());
    st.kept.pop_front();
    kept_changed(st);
    st.room.notify_all();
    written(st, client, std::move(f), end);
  }
  return 0;
}

int send_frame(KeptFrame f, std::int64_t later_pause_ms) {
  if (f.frame.empty()) {
    write_log("platform message for " + f.visitor + " does not fit a frame");
    return -1;
  }
  PlatformState& st = state();
  std::unique_lock order(st.send_mu);
  // A full store holds the sender, as a full queue holds its producer, until
  // the reconnect sends the oldest: no customer's message is dropped. At exit
  // the frame is kept past the bound instead.
  st.room.wait(order, app().stopping.token(), [&st] { return st.kept.size() < kKeptFramesMax; });
  auto client = current_client();
  int rc = -1;
  std::uint64_t end = 0;
  if (websocket_stop_unless_connected(client.get())) {
    // No connection: the frame is kept for the next one.
  } else if (send_kept(st, *client) == 0) {
    rc = websocket_send(*client, kWsText, f.frame, &end);
    // Retries end with the connection: the frame is kept for the next one.
    for (int retry = 1; rc != 0 && retry <= kRetries && client->connected(); ++retry) {
      rc = websocket_send(*client, kWsText, f.frame, &end);
      if (retry == kRetries) break;
      pause_ms(retry == 1 ? kFirstRetryPauseMs : later_pause_ms);
      if (stop_requested()) break;
    }
  }
  if (rc == 0)
    written(st, *client, std::move(f), end);
  else
    keep(st, std::move(f));
  // The reader looks again at what is unsettled or kept, once it can take
  // send_mu.
  order.unlock();
  if (client) websocket_wake(*client);
  return rc;
}

// The frames acknowledged since the last look settled, then the kept frames
// sent, when the link is up and no other send is running (the link thread
// must not wait out a dispatcher's retries).
// Then the reader's next look is set: while frames are unsettled, backing off;
// otherwise none (a send running wakes the reader once done).
void settle_and_send_kept(WebSocketClient& client) {
  PlatformState& st = state();
  std::unique_lock order(st.send_mu, std::try_to_lock);
  client.idle_ms = -1;
  if (!order.owns_lock() || !client.connected()) return;
  settle(st, client);
  send_kept(st, client);
  if (st.unsettled.empty()) return;
  const std::uint64_t end = st.unsettled.back().end;
  if (st.settle_wait_for != end) {
    st.settle_wait_for = end;
    st.settle_wait_ms = kSettleFirstMs;
  } else {
    st.settle_wait_ms = std::min(2 * st.settle_wait_ms, kSettleMaxMs);
  }
  client.idle_ms = st.settle_wait_ms;
}

// How long the oldest settled message still waits for its answer (0: its
// wait is over), or -1 when none waits.
std::int64_t answer_wait_left(PlatformState& st) {
  std::lock_guard g(st.awaiting_mu);
  if (st.awaiting.empty()) return -1;
  const std::int64_t left = st.awaiting.front().settled_at + kAnswerWaitMs - clock().now_ms();
  return std::clamp<std::int64_t>(left, 0, kAnswerWaitMs);
}

// Settles, sends the kept frames and sets the reader's next look; an idle
// look once the oldest answer wait is over ends the waits that are (an idle
// call may come sooner, on a sender's wake-up), and a message still waiting
// brings the next look forward to when its wait ends.
void look_again(WebSocketClient* client, bool idle) {
  PlatformState& st = state();
  if (!client) return;
  settle_and_send_kept(*client);
  if (idle && answer_wait_left(st) == 0) answers_came(st, {});
  if (const std::int64_t left = answer_wait_left(st); left >= 0) {
    const int due = static_cast<int>(left);
    if (client->idle_ms < 0 || due < client->idle_ms) client->idle_ms = due;
  }
  // The look that follows a failed write ends the run.
  if (st.write_failed) client->idle_ms = 0;
}

std::uint32_t fresh_id() { return net_state().random32() & 0x7FFFFFFF; }

}  // namespace

PlatformLink& platform_link() { return state().link; }

bool platform_link_up() {
  auto client = current_client();
  return client && client->connected();
}

bool start_platform_link() {
  PlatformState& st = state();
  if (st.started) return true;
  st.started = st.thread_starter("link", link_thread, kLargeStack);
  return st.started;
}

std::string json_escape_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      // A double-byte character passes whole: its trail byte may equal '\\'.
      out += c;
      if (i + 1 < text.size()) out += text[++i];
    } else if (c == '"' || c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

std::string json_string_field(std::string_view key, std::string_view text, std::size_t capacity) {
  std::size_t pos = 0;
  while (true) {
    pos = text.find(key, pos);
    if (pos == std::string_view::npos || key.empty()) return {};
    pos += key.size();
    if (pos < text.size() && text[pos] == '"') break;
  }
  auto skip_blanks = [&](std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\r' || text[i] == '\n')) ++i;
    return i;
  };
  std::size_t i = skip_blanks(pos + 1);
  if (i >= text.size() || text[i] != ':') return {};
  i = skip_blanks(i + 1);
  if (i >= text.size() || text[i] != '"') return {};
  const std::size_t start = ++i;
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) {
      i += ansi_char_len(text, i) - 1;  // its trail byte may equal '\\' (運 DF 5C)
    } else if (text[i] == '\\') {
      ++i;  // the escaped character, quote or backslash, is part of the value
    } else if (text[i] == '"') {
      std::size_t len = i - start;
      if (len == 0 || len >= capacity) return {};
      return std::string(text.substr(start, len));
    }
  }
  return {};
}

int message_type_of(std::string_view payload) {
  std::string o_type;
  if (!cut_between(payload, "o_type\":\"", "\"", o_type) || o_type.size() > kTypeTextMax ||
      o_type != "message")
    return 0;
  long at = find_after(payload, "message_type\":");
  if (at < 0) return 0;
  std::string_view rest = payload.substr(static_cast<std::size_t>(at));
  std::string number(rest.substr(0, rest.find(',')));
  if (number.size() > kTypeTextMax) return 0;
  return std::atoi(number.c_str());
}

std::string visitor_message_frame(std::string_view visitor_id, std::string_view content,
                                  std::uint32_t msg_id, std::uint32_t id, std::int64_t timestamp) {
  auto build = [&](std::string_view escaped) {
    return message_text(visitor_id, escaped, msg_id, id, timestamp);
  };
  return frame_with_cut(build, visitor_id, content);
}

std::string visitor_info_frame(std::string_view visitor_id, std::string_view nickname,
                               std::uint32_t id, std::int64_t timestamp) {
  auto build = [&](std::string_view escaped) {
    return info_text(visitor_id, escaped, id, timestamp);
  };
  return frame_with_cut(build, visitor_id, nickname);
}

int send_visitor_message(std::string_view visitor_id, std::string_view content) {
  std::uint32_t msg_id;
  {
    PlatformState& st = state();
    std::lock_guard g(st.mu);
    msg_id = st.msg_id;
  }
  const std::uint32_t id = fresh_id();
  KeptFrame f{std::string(visitor_id),
              visitor_message_frame(visitor_id, content, msg_id, id, clock().wall_time()),
              std::string(visitor_id) + " " + ansi_to_utf8(content), id};
  f.taken_us = message_taken_us();
  f.answerable = true;
  return send_frame(std::move(f), kMessageRetryPauseMs);
}

int send_visitor_info(std::string_view visitor_id, std::string_view nickname) {
  const std::uint32_t id = fresh_id();
  KeptFrame f{std::string(visitor_id),
              visitor_info_frame(visitor_id, nickname, id, clock().wall_time()),
              {},
              id};
  return send_frame(std::move(f), kInfoRetryPauseMs);
}

void take_back_unsettled(WebSocketClient& client) {
  PlatformState& st = state();
  std::lock_guard order(st.send_mu);
  st.write_failed = false;
  settle(st, client);  // by the last look, taken as the connection closed
  if (st.unsettled.empty()) return;
  write_log("platform link closed: " + std::to_string(st.unsettled.size()) +
            " frames its peer had not acknowledged go again after the reconnect");
  st.kept.insert(st.kept.begin(), std::make_move_iterator(st.unsettled.begin()),
                 std::make_move_iterator(st.unsettled.end()));
  st.unsettled.clear();
  kept_changed(st);
}

int platform_frame_handler(void*, int kind, const char* bytes, std::size_t length) {
  if (kind == kTransferHeader) {
    ++metrics().platform_connections;
    write_log("Response Header: \n" + std::string(trim_blanks(std::string_view(bytes, length))));
    return 0;
  }
  if (kind == kTransferIdle) {
    // Nothing left to read on a connection that failed a write: end it.
    if (state().write_failed) return kNetSocketError;
    look_again(current_client().get(), true);
    return 0;
  }
  if (kind != kTransferBody) return 0;
  look_again(current_client().get(), false);
  if (length == 0 || length >= kFrameCapacity) return 0;
  std::string_view payload(bytes, length);
  payload = payload.substr(0, payload.find('\0'));
  const int type = message_type_of(payload);
  switch (type) {
    case 1: {
      std::string content = json_string_field("content", payload, kContentCapacity);
      std::string visitor = json_string_field("visitor", payload, kVisitorCapacity);
      if (const auto& answered = state().answered)
        answered(visitor, content);
      else
        write_log("platform answer for " + visitor + " has no receiver: dropped");
      // Journaled by now: the message it answers is done.
      answers_came(state(), visitor);
      break;
    }
    case 2:
    case 6: {
      const std::string url = json_string_field("pic_url", payload, kPicUrlCapacity);
      const std::string visitor = json_string_field("visitor", payload, kVisitorCapacity);
      const char* what = type == 2 ? "picture" : "voice";
      write_log((type == 2 ? "IMAGE: " : "VOICE: ") + url);
      if (url.empty()) break;
      std::string content_type, saved;
      const int rc = platform_download(url, platform_link().authorization, content_type, &saved);
      // The file stays on disk (it is not passed on to WeChat): say where, so
      // the answer does not look missing.
      emit_event(Event::FileAnswered,
                 ansi_to_utf8(visitor) + " " + what +
                     (saved.empty() ? " could not be saved (" + std::to_string(rc) + ")"
                                    : " saved as " + saved));
      answers_came(state(), visitor);
      break;
    }
    default:
      break;
  }
  return 0;
}

}  // namespace mirvo
