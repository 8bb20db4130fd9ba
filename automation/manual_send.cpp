#include "automation/manual_send.h"

#include <ctime>
#include <string>

#include "automation/outbox.h"
#include "core/clock.h"
#include "core/text_util.h"

namespace mirvo {

namespace {

std::u16string now_stamp() {
  std::tm now = local_now();
  char buf[32];
  return ansi_to_wide(
      std::string_view(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &now)));
}

// Runs `fn` on every record of `table` whose UserName is `user`; the number of them.
template <class Records, class Fn>
int each_named(Records& table, std::string_view user, Fn&& fn) {
  int n = 0;
  for (auto& record : table) {
    if (record.UserName == user) {
      fn(record);
      ++n;
    }
  }
  return n;
}

}  // namespace

void record_own_message(wechat::ContactCommon& contact, ChatKind kind, std::u16string_view text) {
  using namespace wechat;
  WechatState& w = wx();
  HistoryEntry entry{std::u16string(text), now_stamp(), ansi_to_wide(w.own.NickName)};
  HistoryLock history;
  if (contact.append_history(std::move(entry)) >= kHistorySize) {
    write_chat_record(contact, kind, w.credentials.wxuin);
    contact.history_count = 0;
  }
  contact.last_reply = text;
}

bool send_typed_message(std::u16string_view user_name, ChatKind kind, std::u16string_view text) {
  using namespace wechat;
  if (text.empty()) {
    post_main_notice(kEmptyMessageNotice);
    return false;
  }
  WechatState& w = wx();
  const std::string user = wide_to_ansi(user_name);
  const bool group = kind == ChatKind::kGroup;
  int sends = 1;
  if (!group) {
    RecordsReadLock records;
    sends = each_named(w.friends, user, [](FriendRecord&) {});
  }
  // Sent outside the records lock: a slow request must not hold up the sync
  // thread's table changes.
  for (int i = 0; i < sends; ++i)
    outbox()->send_text(user_name, group ? u"group" : u"friend", text);
  {
    RecordsReadLock records;
    auto record = [&](ContactCommon& c) { record_own_message(c, kind, text); };
    if (group) {
      each_named(w.groups, user, record);
    } else {
      each_named(w.friends, user, record);
    }
  }
  w.HistoryChanged = 1;
  return true;
}

}  // namespace mirvo
