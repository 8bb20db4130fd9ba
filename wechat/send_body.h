#pragma once
// Request bodies of the send operations, exposed for the tests.
#include <optional>
#include <string>
#include <string_view>

namespace mirvo::wechat {

// A send body in UTF-8 fits this many bytes with its terminator.
inline constexpr std::size_t kSendBodyCapacity = 20000;

// The current time in seconds followed by "2224444".
std::string client_msg_id();

// The webwxsendmsg body, or nullopt when it would not fit kSendBodyCapacity.
std::optional<std::string> send_text_body(std::u16string_view to_user_name,
                                          std::u16string_view text, const std::string& id,
                                          const std::string& device);

}  // namespace mirvo::wechat
