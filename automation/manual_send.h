#pragma once
// Texts the user types into the send window: sent like every other text and
// recorded as the account's own messages, as the robot's replies are.
#include <string_view>

#include "automation/chat_records.h"
#include "wechat/tables.h"

namespace mirvo {

inline constexpr std::u16string_view kEmptyMessageNotice = u"不能发送空消息!";

// Sends a typed text to the friend or group `user_name` through the outbox.
// A friend gets it once per friend record with that UserName (none when the
// friend has left); a group gets it once even when it has left the table.
// Every matching record then holds it as its last reply and HistoryChanged
// is raised. An empty text is not sent: the user is told instead and false
// returned. A text of blanks is not empty.
bool send_typed_message(std::u16string_view user_name, ChatKind kind, std::u16string_view text);

}  // namespace mirvo
