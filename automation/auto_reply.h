#pragma once
// Answers of the platform's robot: recorded in the contact's history and sent
// into WeChat to the visitor id they carry.
#include <string_view>

#include "core/journal.h"

namespace mirvo {

// Both texts in the local code page; the answer as it stood inside its JSON
// string. Runs on the platform link thread. Until the WeChat session is up the
// answers wait, in order (at most as many as the link keeps frames; past that
// the caller waits), and go once it is. The answer is journaled first and its
// entry done once WeChat took or refused it.
void deliver_reply(std::string_view visitor_id, std::string_view answer);
// Delivers an answer the journal kept from the last run, as it came; false
// when the entry is not one of an answer.
bool replay_answer(const JournalEntry& e);

}  // namespace mirvo
