#pragma once
// Outgoing text messages: every text the program sends into WeChat leaves here.
#include <string_view>

namespace mirvo::wechat {

// Posts a webwxsendmsg request for the signed-in account; it is not retried.
// `kind` ("friend", "group" or empty) does not change the request. Texts to
// "weixin" or "filehelper" are not sent; a body that would pass 20,000 bytes in
// UTF-8 is refused with a log line, never sent cut. False when the text did
// not go: refused, no answer, or an answer whose BaseResponse.Ret is not 0
// (logged).
bool send_text(std::u16string_view to_user_name, std::u16string_view kind,
               std::u16string_view text);

}  // namespace mirvo::wechat
