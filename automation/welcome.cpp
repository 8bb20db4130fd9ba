#include "automation/welcome.h"

#include "automation/outbox.h"
#include "core/clock.h"
#include "core/text_util.h"
#include "core/threads.h"
#include "wechat/tables.h"

namespace mirvo {

bool send_one_welcome() {
  std::optional<wechat::WelcomeRequest> r = wechat::pop_welcome();
  // A popped entry with no user name is dropped and counts as none waiting.
  if (!r || r->UserName.empty()) return false;
  outbox()->send_text(ansi_to_wide(r->UserName), u"", ansi_to_wide(r->Text));
  return true;
}

bool start_welcome_sender() {
  return start_thread("welcome", [] {
    // At most one welcome each 200 ms, and none looked for while none waits.
    while (wechat::wait_welcome()) {
      send_one_welcome();
      pause_ms(200);
    }
  });
}

}  // namespace mirvo
