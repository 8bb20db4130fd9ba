#include "wechat/journal_entries.h"

#include <mutex>
#include <utility>

#include "core/app_state.h"
#include "core/text_util.h"
#include "wechat/session.h"

namespace mirvo::wechat {

namespace {

struct Unfinished {
  std::mutex mu;
  std::vector<JournalEntry> entries;
};

}  // namespace

std::string incoming_journal_body(const IncomingMessage& m) {
  return JournalFields()
      .number(m.MsgType)
      .text(m.FromUserName)
      .text(m.Content)
      .number(m.CreateTime)
      .text(m.sender_user_name.str())
      .text(m.mention_name.str())
      .number(m.addressed)
      .take();
}

std::optional<IncomingMessage> incoming_from_journal(const JournalEntry& e) {
  if (e.kind != JournalKind::kIncoming) return std::nullopt;
  JournalFieldReader r(e.body);
  IncomingMessage m;
  std::int64_t type = 0, addressed = 0;
  std::string sender, mention;
  if (!r.number(type) || !r.text(m.FromUserName) || !r.text(m.Content) || !r.number(m.CreateTime) ||
      !r.text(sender) || !r.text(mention) || !r.number(addressed) || !r.at_end())
    return std::nullopt;
  m.MsgType = static_cast<int>(type);
  m.sender_user_name = sender;
  m.mention_name = mention;
  m.addressed = static_cast<int>(addressed);
  m.journal_id = e.id;
  m.replayed = true;
  return m;
}

void journal_incoming(std::vector<IncomingMessage>& batch) {
  if (batch.empty()) return;
  for (IncomingMessage& m : batch)
    m.journal_id = journal_append(JournalKind::kIncoming, incoming_journal_body(m));
}

void open_account_journal() {
  const std::string account = live_session()->credentials.wxuin;
  JournalOpened o = open_journal("journal_" + std::to_string(app().instance_index), account);
  if (!o.foreign_account.empty()) {
    post_main_notice(u"消息日志属于另一个微信账号(" + ansi_to_wide(o.foreign_account) +
                     u")，已原样保留，待该账号登录时补发");
  }
  Unfinished& u = app().module<Unfinished>();
  std::lock_guard g(u.mu);
  u.entries = std::move(o.pending);
}

std::vector<JournalEntry> take_unfinished_entries() {
  Unfinished& u = app().module<Unfinished>();
  std::lock_guard g(u.mu);
  return std::exchange(u.entries, {});
}

}  // namespace mirvo::wechat
