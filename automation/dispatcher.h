#pragma once
// The dispatcher: the single consumer of the incoming-message stack. Each
// popped message is recorded, then routed in a fixed order: red-packet notice,
// mention filter, announcement of the contact to the platform, reply switches,
// and finally forwarding by the listen rule or relaying to the platform's
// robot (images and voice announced and downloaded first).
#include <string_view>

#include "wechat/tables.h"

namespace mirvo {

// Equal after emoji markup ("<span" … "</span>") is removed from both names;
// each name is cleaned for at most 300 characters.
bool same_display_name(std::string_view a, std::string_view b);

// Handles one popped message on the calling thread.
void dispatch_message(const wechat::IncomingMessage& m);

// Starts the dispatcher thread (newest message first, one at a time); it runs
// until stop_requested(). False when the thread could not be started.
bool start_dispatcher();

}  // namespace mirvo
