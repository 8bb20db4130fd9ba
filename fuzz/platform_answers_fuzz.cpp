// What the platform sends: both sign-in answers and the WebSocket frames the
// link's handler reads (a text answer goes on to the reply delivery; picture
// and voice answers stop at their address, whose download is the transport's).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "automation/outbox.h"
#include "fuzz/fuzz_env.h"
#include "net/socket_http.h"
#include "platform/link.h"
#include "platform/sign_in.h"
#include "wechat/login.h"
#include "wechat/tables.h"

namespace {

// Keeps the answers in the process: what a reply would send is only looked at.
class QuietOutbox : public mirvo::Outbox {
 public:
  bool send_text(std::u16string_view to, std::u16string_view, std::u16string_view text) override {
    sent += to.size() + text.size();
    return true;
  }
  std::size_t sent = 0;
};

void setup_once() {
  static const bool done = [] {
    mirvo::fuzz::setup();
    mirvo::set_outbox(std::make_shared<QuietOutbox>());
    // Answers go out as they come; before a login they would wait for one.
    mirvo::wechat::announce_logged_in();
    // A friend and a group the answers may name, so delivery records them.
    mirvo::wechat::TableLock lock;
    mirvo::wechat::FriendRecord f;
    f.UserName = "@0123456789abcdef0123456789abcdef";
    f.NickName = "friend";
    mirvo::wechat::append_friend(std::move(f));
    mirvo::wechat::GroupRecord g;
    g.UserName = "@@0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    mirvo::wechat::append_group(std::move(g));
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  setup_once();
  const std::string_view input = mirvo::fuzz::as_text(data, size);
  mirvo::PlatformLink link;
  mirvo::parse_wkauth_answer(input, link);
  mirvo::parse_jointauth_answer(input, link);
  for (const char* key : {"content", "visitor", "pic_url", "o_type"})
    for (std::size_t capacity : {std::size_t{1}, std::size_t{300}, std::size_t{10240}})
      mirvo::json_string_field(key, input, capacity);
  const int type = mirvo::message_type_of(input);
  if (type != 2 && type != 6)
    mirvo::platform_frame_handler(nullptr, mirvo::kTransferBody, input.data(), input.size());
  // The history rings fill with delivered answers; start over before they write files.
  mirvo::wechat::HistoryLock lock;
  for (auto& f : mirvo::wechat::wx().friends) f.clear_history();
  for (auto& g : mirvo::wechat::wx().groups) g.clear_history();
  return 0;
}
