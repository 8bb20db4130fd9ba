// Session start and contact loading: the webwxinit answer with its ChatSet,
// a webwxgetcontact page and a webwxbatchgetcontact answer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_env.h"
#include "wechat/contacts.h"
#include "wechat/session.h"
#include "wechat/tables.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirvo::wechat;
  mirvo::fuzz::setup();
  const std::string_view input = mirvo::fuzz::as_text(data, size);
  std::string chat_set;
  int ret = 0;
  if (apply_init_answer(input, chat_set, &ret)) split_chatset(chat_set);
  split_chatset(input);

  std::vector<GroupRecord> groups;
  decode_batch(input, groups);

  if (std::optional<Json::Value> page = parse_json(input)) {
    TableLock lock;
    apply_contact_page(*page);
    WechatState& w = wx();
    while (!w.friends.empty()) remove_friend(static_cast<int>(w.friends.size()) - 1);
  }
  return 0;
}
