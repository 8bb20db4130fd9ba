#include "wechat/message_image.h"

#include "core/text_util.h"
#include "net/web_request.h"
#include "wechat/media.h"
#include "wechat/session.h"
#include "wechat/tables.h"

namespace mirvo::wechat {

std::string fetch_message_image_bytes(std::string_view media_id) {
  const std::shared_ptr<const LiveSession> session = live_session();
  const SessionCredentials& c = session->credentials;
  // The id comes from a received text: encoded, it stays one query value.
  const std::string id = wide_to_ansi(url_encode_component(ansi_to_wide(media_id)));
  std::string header, body;
  // Two bytes over the limit: one the cut keeps, one that shows the answer was longer.
  if (!curl_get(https_url(c.api_host,
                          "/cgi-bin/mmwebwx-bin/webwxgetmsgimg?&MsgID=" + id + "&skey=" + c.skey),
                header, body, kMediaLimit + 2))
    return {};
  if (body.size() > kMediaLimit) {
    write_log("message image over 5,000,000 bytes, not shown");
    return {};
  }
  return body;
}

}  // namespace mirvo::wechat
