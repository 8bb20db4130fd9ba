#pragma once
// Where the automation's traffic leaves the process: texts and media into
// WeChat, visitor messages to the platform, and the media downloads. The
// default hands everything to the WeChat session and the platform link; a
// test installs its own to watch the decisions without a network.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirvo {

class Outbox {
 public:
  virtual ~Outbox() = default;
  // False when WeChat did not take the text.
  virtual bool send_text(std::u16string_view to, std::u16string_view kind,
                         std::u16string_view text);
  // The raw answer of the upload (the media id is found in it); empty when the
  // file could not be uploaded.
  virtual std::string upload_media(const std::string& file, std::string_view to);
  // `file` empty: an image message; otherwise a file attachment of it.
  virtual void send_media_message(std::string_view media_id, const std::string& file,
                                  std::string_view to);
  // The local file of the picture or voice a placeholder (local code page) names.
  virtual std::optional<std::string> fetch_message_image(std::string_view content);
  virtual std::optional<std::string> fetch_message_voice(std::string_view content);
  virtual int send_visitor_message(std::string_view visitor, std::string_view content);
  virtual int send_visitor_info(std::string_view visitor, std::string_view nickname);
};

// The outbox in use (the default one unless replaced).
std::shared_ptr<Outbox> outbox();
void set_outbox(std::shared_ptr<Outbox> box);

}  // namespace mirvo
