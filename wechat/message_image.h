#pragma once
// The picture of a received image message, fetched into memory for showing.
#include <string>
#include <string_view>

namespace mirvo::wechat {

// The answer of webwxgetmsgimg for message `media_id` with the session's skey:
// the picture's bytes as sent, or empty when nothing arrived or the answer
// passed kMediaLimit (5,000,000 bytes). Whether the bytes are a picture is for
// the caller to find out.
std::string fetch_message_image_bytes(std::string_view media_id);

}  // namespace mirvo::wechat
