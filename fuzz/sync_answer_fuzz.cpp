// webwxsync answers: the new SyncKey, the AddMsgList entries decoded into the
// incoming stack, ModContactList and DelContactList applied to the tables.
// Each run starts from the same small account.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "automation/behaviour.h"
#include "automation/floor_hooks.h"
#include "fuzz/fuzz_env.h"
#include "wechat/sync.h"
#include "wechat/tables.h"

namespace {

using namespace mirvo::wechat;

void reset_account() {
  WechatState& w = wx();
  TableLock lock;
  while (!w.friends.empty()) remove_friend(static_cast<int>(w.friends.size()) - 1);
  while (!w.groups.empty()) remove_group(static_cast<int>(w.groups.size()) - 1);
  change_live_session(
      [&](LiveSession& l) { l.own.UserName = "@ffffffffffffffffffffffffffffffff"; });
  FriendRecord f;
  f.UserName = "@0123456789abcdef0123456789abcdef";
  f.NickName = "friend";
  append_friend(std::move(f));
  GroupRecord g;
  g.UserName = "@@0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  g.members.emplace_back("@0123456789abcdef0123456789abcdef", "friend", "");
  g.members.emplace_back("@ffffffffffffffffffffffffffffffff", "self", "me");
  append_group(std::move(g));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool once = [] {
    mirvo::fuzz::setup();
    // Pushes never wait for a dispatcher, and a group rebuild the answer asks
    // for stops before any request.
    mirvo::app().stopping = true;
    mirvo::install_automation_hooks();
    mirvo::BehaviourSettings& b = mirvo::behaviour();
    b.welcome_enabled = 1;
    b.set_friend_welcome_text("%$, welcome");
    b.set_group_welcome_text("%$, welcome to the group");
    return true;
  }();
  (void)once;
  reset_account();
  std::optional<SyncAnswer> answer = read_sync_answer(mirvo::fuzz::as_text(data, size));
  if (!answer) return 0;
  renew_sync_key(*answer);
  apply_sync_answer(*answer);
  while (pop_incoming()) {
  }
  while (pop_welcome()) {
  }
  return 0;
}
