#pragma once
// The WeChat side of the account's journal: the messages of a webwxsync
// answer, journaled and flushed before the sync key that passes them is
// stored or sent back, and the entries the last run left unfinished, read
// when the session goes live.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/journal.h"
#include "wechat/tables.h"

namespace mirvo::wechat {

std::string incoming_journal_body(const IncomingMessage& m);
// nullopt when the body is not one of a message.
std::optional<IncomingMessage> incoming_from_journal(const JournalEntry& e);

// Journals the messages (each gets its entry's id); journal_sync puts them on disk.
void journal_incoming(std::vector<IncomingMessage>& batch);

// Opens the journal of the session's account ("journal_<instance_index>"
// in the working folder) and keeps what it left unfinished for the engine.
void open_account_journal();
// The unfinished entries of the last run, once (empty afterwards).
std::vector<JournalEntry> take_unfinished_entries();

}  // namespace mirvo::wechat
