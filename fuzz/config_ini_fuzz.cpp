// config.ini as the feature readers load it: the listen rules (and their rule
// texts against a small account), the mass tasks, the red-packet rules and
// the behaviour settings, all through the profile reader.
#include <stdio.h>

#include <cstddef>
#include <cstdint>

#include "automation/behaviour.h"
#include "automation/listen_rules.h"
#include "automation/mass_tasks.h"
#include "automation/red_packets.h"
#include "core/profile.h"
#include "fuzz/fuzz_env.h"
#include "wechat/tables.h"

namespace {

void setup_once() {
  static const bool done = [] {
    using namespace mirvo::wechat;
    mirvo::fuzz::setup();
    // Names the rules may pick: a friend and a group with members.
    TableLock lock;
    FriendRecord f;
    f.UserName = "@0123456789abcdef0123456789abcdef";
    f.NickName = "friend";
    append_friend(std::move(f));
    GroupRecord g;
    g.UserName = "@@0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    g.NickName = "group";
    g.members.emplace_back("@0123456789abcdef0123456789abcdef", "friend", "");
    g.members.emplace_back("@ffffffffffffffffffffffffffffffff", "member", "shown");
    append_group(std::move(g));
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  setup_once();
  FILE* f = fopen(mirvo::kConfigIni, "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);

  mirvo::load_rules();
  const mirvo::ListenRuleTable& rules = mirvo::listen_state().table;
  for (int i = 0; i < rules.count; ++i) mirvo::parse_rule_text(rules.rules[i]);
  mirvo::load_tasks();
  mirvo::load_redpacket_rules();
  mirvo::load_settings();
  return 0;
}
