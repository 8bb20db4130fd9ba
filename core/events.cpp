#include "core/events.h"

#include <mutex>

#include "core/app_state.h"
#include "core/metrics.h"

namespace mirvo {

namespace {
struct EventState {
  std::mutex mu;
  EventSink sink;
};
}  // namespace

const char* event_name(Event e) {
  switch (e) {
    case Event::SignedIn:
      return "signed-in";
    case Event::QrShown:
      return "qr-shown";
    case Event::Scanned:
      return "scanned";
    case Event::LoggedIn:
      return "logged-in";
    case Event::MessageReceived:
      return "received";
    case Event::Relayed:
      return "relayed";
    case Event::AnswerDelivered:
      return "answered";
    case Event::AnswerNotSent:
      return "answer-not-sent";
    case Event::FileAnswered:
      return "answered-file";
    case Event::Forwarded:
      return "forwarded";
    case Event::MassProgress:
      return "mass";
    case Event::RedPacket:
      return "red-packet";
    case Event::SessionEnded:
      return "session-ended";
    case Event::Replayed:
      return "replayed";
  }
  return "event";
}

void set_event_sink(EventSink sink) {
  auto& s = app().module<EventState>();
  std::lock_guard g(s.mu);
  s.sink = std::move(sink);
}

void emit_event(Event e, std::string_view text_utf8) {
  // Counted whether a front end shows it or not, so the figures agree with its lines.
  count_event(e);
  auto& s = app().module<EventState>();
  EventSink sink;
  {
    std::lock_guard g(s.mu);
    sink = s.sink;
  }
  if (sink) sink(e, std::string(text_utf8));
}

}  // namespace mirvo
