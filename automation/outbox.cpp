/*
 * Passes each send or download on to the WeChat session or the platform link, converting arguments
 * and results where the two sides differ. The instance in use sits in one mutex-guarded slot;
 * callers get their own shared_ptr to it, so a replacement cannot destroy an outbox that a caller
 * is still using.
 */
#include "automation/outbox.h"

#include <mutex>

#include "core/app_state.h"
#include "core/text_util.h"
#include "platform/link.h"
#include "wechat/media.h"
#include "wechat/send.h"

namespace mirvo {

namespace {
struct OutboxSlot {
  std::mutex mu;
  std::shared_ptr<Outbox> box = std::make_shared<Outbox>();
};
OutboxSlot& slot() { return app().module<OutboxSlot>(); }
}  // namespace

bool Outbox::send_text(std::u16string_view to, std::u16string_view kind, std::u16string_view text) {
  return wechat::send_text(to, kind, text);
}

std::string Outbox::upload_media(const std::string& file, std::string_view to) {
  return wechat::upload_media(file, to).value_or(std::string());
}

void Outbox::send_media_message(std::string_view media_id, const std::string& file,
                                std::string_view to) {
  wechat::send_media_message(media_id,
                             file.empty() ? std::nullopt : std::optional<std::string>(file), to);
}

std::optional<std::string> Outbox::fetch_message_image(std::string_view content) {
  return wechat::fetch_message_image(ansi_to_wide(content));
}

std::optional<std::string> Outbox::fetch_message_voice(std::string_view content) {
  return wechat::fetch_message_voice(ansi_to_wide(content));
}

int Outbox::send_visitor_message(std::string_view visitor, std::string_view content) {
  // The qualifier is needed: unqualified, the name would find this member and recurse.
  return mirvo::send_visitor_message(visitor, content);
}

int Outbox::send_visitor_info(std::string_view visitor, std::string_view nickname) {
  return mirvo::send_visitor_info(visitor, nickname);
}

std::shared_ptr<Outbox> outbox() {
  std::lock_guard g(slot().mu);
  return slot().box;
}

void set_outbox(std::shared_ptr<Outbox> box) {
  std::lock_guard g(slot().mu);
  // Null installs a fresh default, so outbox() never returns null and callers need no check.
  slot().box = box ? std::move(box) : std::make_shared<Outbox>();
}

}  // namespace mirvo
