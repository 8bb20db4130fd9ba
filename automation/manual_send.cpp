#include "automation/manual_send.h"

#include <string>

#include "automation/outbox.h"
#include "core/text_util.h"

namespace mirvo {

namespace {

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
