#pragma once
// The WebSocket link to the customer-service platform: the link thread that
// keeps it up, the visitor messages relayed to the platform's robot and the
// handler of its answers.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/journal.h"
#include "core/threads.h"
#include "net/websocket.h"

namespace mirvo {

// Filled by the platform sign-in before the link thread starts.
struct PlatformLink {
  std::string authorization;  // at most 199 bytes
  std::string websocket_url;  // at most 199 bytes
  std::string site_id;        // at most 99 bytes
};
inline constexpr std::size_t kAuthorizationMax = 199;
inline constexpr std::size_t kWebsocketUrlMax = 199;
inline constexpr std::size_t kSiteIdMax = 99;

// A visitor message or introduction that found the link down: its frame as
// built then, sent after the reconnect. Also one written on a connection that
// then closed before the platform's TCP acknowledged it: the same frame (same
// id, so the platform can tell a repeat) goes again.
struct KeptFrame {
  std::string visitor;
  std::string frame;      // UTF-8
  std::string event;      // the Relayed event text once written (empty: none)
  std::uint32_t id = 0;   // the frame's "id"
  std::uint64_t end = 0;  // where it ends in the stream of the connection it was last written on
  std::int64_t taken_us = 0;  // when its message was taken (0: none), for the latency
  // The journal entry it relays, held until the frame is settled (0: none).
  std::uint64_t journal = journal_hold_current();
  // A visitor message, which the platform's robot answers (not an introduction).
  bool answerable = false;
};
inline constexpr std::size_t kKeptFramesMax = 1000;

// The link's process-wide state (app().module<PlatformState>()).
struct PlatformState {
  PlatformLink link;     // written once by the sign-in, before the thread starts
  bool started = false;  // the link thread was started
  // How the link thread is started (a test puts a failing one here).
  std::function<bool(const char*, std::function<void()>, std::size_t)> thread_starter =
      start_thread;
  std::mutex mu;                            // guards client and msg_id
  std::shared_ptr<WebSocketClient> client;  // published by the link thread
  std::uint32_t msg_id = 0;                 // drawn once; carried by every message
  // Held while a visitor frame is written or kept, so no send overtakes a kept
  // frame. `kept`: oldest first; a sender that finds kKeptFramesMax waits on
  // `room` (signalled as kept frames go out) until stop. `unsettled`: the
  // frames written on the current connection and not yet settled, oldest
  // first; when the connection closes they go back in front of `kept`.
  // A frame is settled once the platform's TCP has acknowledged its last
  // byte (websocket_acked), looked at after each write, each frame read and
  // each idle call of the reader, and once more as the connection closes; a
  // settled frame is never sent again.
  std::mutex send_mu;
  std::deque<KeptFrame> kept;
  std::condition_variable_any room;
  std::deque<KeptFrame> unsettled;
  // The reader's next look while frames are unsettled (the kernel tells no
  // event when the peer acknowledges): its wait, doubling from look to look,
  // and the unsettled frames' end it was set for (a new frame starts it
  // afresh). Under send_mu.
  int settle_wait_ms = 0;
  std::uint64_t settle_wait_for = 0;
  // Where a text answer of the platform's robot goes (visitor and content,
  // local code page, escapes kept): the floor above installs the sending into
  // WeChat before the sign-in starts the link thread.
  std::function<void(std::string_view visitor, std::string_view answer)> answered;
  // Told of each frame as it settles, oldest first, with send_mu held (so it
  // must not send). Set before the link thread starts.
  std::function<void(const KeptFrame&)> settled;
  // The journal entries of settled messages whose answer has not come yet,
  // oldest first: a crash before the answer reaches the robot loses the
  // answer, and only relaying the message again after the restart brings it
  // back. Each answer to a visitor makes the oldest of that visitor's done
  // (one answer for each message: a later message of the visitor is not
  // answered yet); the platform has kAnswerWaitMs to give one. Taken after
  // send_mu where both are held.
  struct AwaitingAnswer {
    std::string visitor;
    std::uint64_t journal = 0;
    std::int64_t settled_at = 0;
  };
  std::mutex awaiting_mu;
  std::deque<AwaitingAnswer> awaiting;
  // A write of kept frames failed on the current connection: none is tried on
  // it again, and it ends once the frames the platform sent before are read.
  std::atomic<bool> write_failed{false};
};

// A connection to the platform is up.
bool platform_link_up();

// The process's platform link values.
PlatformLink& platform_link();

// Starts the link thread (8 MiB stack); false when it could not be started.
bool start_platform_link();

// Relays one chat text (local code page) for a visitor; 0 when the frame was
// written. Runs on the caller's thread and may wait out its retries while the
// connection lasts. A frame that cannot be written now (no connection, the
// retries failed, or older frames still kept) is kept and sent after the
// reconnect; non-zero then (with kKeptFramesMax kept, it first waits for room).
// A written frame that the closing connection may
// not have delivered is sent again after the reconnect.
int send_visitor_message(std::string_view visitor_id, std::string_view content);
// Introduces a visitor by nickname (local code page); 0 when written, kept
// like a message otherwise.
int send_visitor_info(std::string_view visitor_id, std::string_view nickname);

// The frame handler of the link's WebSocket runs (kind 0 header, 1 frame, 2
// idle). Each frame and idle call while connected also settles the frames
// acknowledged since and sends the kept frames, as the next relayed message
// does ahead of its own, and sets when the reader next looks with nothing
// read: while frames are unsettled, when a settled message has waited out its
// answer, at once after a failed write (that idle call ends the run), and
// otherwise only when a sender wakes it.
int platform_frame_handler(void* user, int kind, const char* bytes, std::size_t length);

// Called by the link thread when a connection of `client` closed: the frames
// written on it that its peer's TCP had not acknowledged go back in front of
// the kept ones, and the next connection is written to afresh.
void take_back_unsettled(WebSocketClient& client);

// Frame texts, exposed for tests.
std::string json_escape_ansi(std::string_view text);
// The value of "key": "…" (escapes kept), or empty when missing or not shorter
// than capacity.
std::string json_string_field(std::string_view key, std::string_view text, std::size_t capacity);
// 1 text answer, 2 picture, 6 voice, 0 when o_type is not "message".
int message_type_of(std::string_view payload);
// The UTF-8 frame of a visitor message or introduction, with its content cut
// at a character boundary when the frame would not fit 10,240 bytes with its
// terminator; empty when even an empty content would not fit.
std::string visitor_message_frame(std::string_view visitor_id, std::string_view content,
                                  std::uint32_t msg_id, std::uint32_t id, std::int64_t timestamp);
std::string visitor_info_frame(std::string_view visitor_id, std::string_view nickname,
                               std::uint32_t id, std::int64_t timestamp);

}  // namespace mirvo
