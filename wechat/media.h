#pragma once
// Media on the web-chat side: downloads of received pictures and voices to the
// "temp_received.*" files, uploads of local files, image and file messages,
// and the head images of the listed contacts and of the own account.
#include <optional>
#include <string>
#include <string_view>

namespace mirvo::wechat {

// Downloads and uploads larger than this are refused.
inline constexpr std::size_t kMediaLimit = 5000000;

// The picture named by an "[图片ID:...,点击显示]" placeholder, written to
// "temp_received.jpg", ".png" or ".bmp" by the answer's content type; the file
// name, or nullopt (nothing written) for a bad placeholder, an unknown type or
// an answer over kMediaLimit.
std::optional<std::string> fetch_message_image(std::u16string_view content);
// The voice of an "[声音ID:...,请注意]" placeholder, always "temp_received.mp3".
std::optional<std::string> fetch_message_voice(std::u16string_view content);

// The UploadMediaRequest JSON text (members sorted by name, compact).
std::string build_upload_request(std::string_view own_user_name, std::string_view to_user_name,
                                 std::string_view bytes);
// Uploads the file (at most kMediaLimit bytes) for `to_user_name`; the answer
// text, or nullopt when the file cannot be read or is too large.
std::optional<std::string> upload_media(const std::string& path, std::string_view to_user_name);
// The media id in an upload answer: from "@crypt" up to the next double quote
// (empty when there is none).
std::string media_id_of(std::string_view upload_answer);

// Sends an uploaded file: with `file_path` as an mp3 file attachment of that
// file's size, without one as an image message. False when nothing was sent
// (unreadable file, body over 20,000 bytes).
bool send_media_message(std::string_view media_id, const std::optional<std::string>& file_path,
                        std::string_view to_user_name);
// The two bodies, exposed for the tests.
std::string image_message_body(std::string_view media_id, std::string_view to_user_name,
                               const std::string& id, const std::string& device);
std::string file_message_body(std::string_view media_id, std::string_view file_name, long long size,
                              std::string_view to_user_name, const std::string& id,
                              const std::string& device);

// The head-image thread: the own head image once, then a pass over the visible
// rows (once GroupsReloaded reached 2) whenever they lack an image, at most
// every 2,000 ms.
void start_head_image_thread();
void fetch_own_head_image();
// One pass over VisibleRows; true when at least one image was taken up.
bool head_image_pass();

}  // namespace mirvo::wechat
