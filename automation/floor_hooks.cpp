#include "automation/floor_hooks.h"

#include "automation/auto_reply.h"
#include "automation/behaviour.h"
#include "core/app_state.h"
#include "platform/link.h"
#include "wechat/sync.h"

namespace mirvo {

void install_automation_hooks() {
  app().module<PlatformState>().answered = deliver_reply;
  wechat::sync_hooks().welcome = [] {
    BehaviourSettings& b = behaviour();
    return wechat::WelcomeSettings{b.auto_select_new_friends.load() != 0,
                                   b.welcome_enabled.load() != 0, b.friend_welcome_text(),
                                   b.group_welcome_text()};
  };
  wechat::sync_hooks().fill_nickname = fill_nickname;
}

}  // namespace mirvo
