#pragma once
// Answers of the platform's robot: recorded in the contact's history and sent
// into WeChat to the visitor id they carry.
#include <string_view>

namespace mirvo {

// Both texts in the local code page; the answer as it stood inside its JSON
// string. Runs on the platform link thread. Until the WeChat session is up the
// answers wait, in order (at most as many as the link keeps frames; past that
// the caller waits), and go once it is.
void deliver_reply(std::string_view visitor_id, std::string_view answer);

}  // namespace mirvo
