#pragma once
// Progress events for a front end that reports them (the headless runner prints
// one line per event). Texts are UTF-8. Emitting without a listener costs a
// lock and a check.
#include <functional>
#include <string>
#include <string_view>

namespace mirvo {

enum class Event {
  SignedIn,         // platform sign-in succeeded
  QrShown,          // a login QR code is ready
  Scanned,          // the phone scanned the code
  LoggedIn,         // contacts loaded
  MessageReceived,  // an incoming message was taken by the dispatcher
  Relayed,          // a message went to the platform's robot
  AnswerDelivered,  // the robot's answer was sent into WeChat
  AnswerNotSent,    // WeChat did not take the robot's answer
  FileAnswered,     // the robot answered with a picture or voice file (saved, not sent)
  Forwarded,        // a listen rule forwarded a message
  MassProgress,     // mass sending advanced
  RedPacket,        // a red-packet notice was sent
  SessionEnded,     // the WeChat session is over
  Replayed,         // what the journal kept from the last run was taken up again
};

const char* event_name(Event e);

using EventSink = std::function<void(Event, const std::string&)>;
void set_event_sink(EventSink sink);
void emit_event(Event e, std::string_view text_utf8);

}  // namespace mirvo
