#include "wechat/send.h"

#include "core/text_util.h"
#include "net/web_request.h"
#include "wechat/send_body.h"
#include "wechat/session.h"
#include "wechat/tables.h"

namespace mirvo::wechat {

namespace {
constexpr std::size_t kSendAnswerCapacity = 5000000;
}  // namespace

// At second 1700000000 this gives "17000000002224444".
std::string client_msg_id() { return now_seconds_text() + "2224444"; }

namespace {
std::optional<std::string> text_body(const LiveSession& session, std::u16string_view to_user_name,
                                     std::u16string_view text, const std::string& id,
                                     const std::string& device) {
  const SessionCredentials& c = session.credentials;
  // Through the local code page first: characters it lacks arrive as "?".
  auto wire = [](std::u16string_view s) { return json_quote_utf8(ansi_to_utf8(wide_to_ansi(s))); };
  std::string body =
      "{\"BaseRequest\":{\"Uin\":" + json_number_text(c.wxuin) +
      ",\"Sid\":" + json_quote_utf8(c.wxsid) + ",\"Skey\":" + json_quote_utf8(c.skey) +
      ",\"DeviceID\":" + json_quote_utf8(device) +
      "},\"Msg\":{\"Type\":1,\"Content\":" + wire(text) +
      ",\"FromUserName\":" + json_quote_utf8(ansi_to_utf8(session.own.UserName.str())) +
      ",\"ToUserName\":" + wire(to_user_name) + ",\"LocalID\":" + json_quote_utf8(id) +
      ",\"ClientMsgId\":" + json_quote_utf8(id) + "},\"Scene\":0}";
  if (body.size() + 1 > kSendBodyCapacity) return std::nullopt;
  return body;
}
}  // namespace

std::optional<std::string> send_text_body(std::u16string_view to_user_name,
                                          std::u16string_view text, const std::string& id,
                                          const std::string& device) {
  return text_body(*live_session(), to_user_name, text, id, device);
}

bool send_text(std::u16string_view to_user_name, std::u16string_view /*kind*/,
               std::u16string_view text) {
  if (to_user_name == u"weixin" || to_user_name == u"filehelper") return true;
  // One copy for the body and the address: a login meanwhile cannot mix them.
  const std::shared_ptr<const LiveSession> session = live_session();
  std::optional<std::string> body =
      text_body(*session, to_user_name, text, client_msg_id(), device_id(kDevicePrefixA));
  if (!body) {
    write_log("webwxsendmsg: text too long, not sent");
    return false;
  }
  const SessionCredentials& c = session->credentials;
  std::string header, answer;
  curl_post(https_url(c.api_host,
                      "/cgi-bin/mmwebwx-bin/webwxsendmsg?lang=zh_CN&pass_ticket=" + c.pass_ticket),
            *body, header, answer, kSendAnswerCapacity);
  std::optional<Json::Value> root = parse_json(answer);
  const std::int64_t ret =
      root ? json_int(member(*root, "BaseResponse"), "Ret", -1, INT32_MIN, INT32_MAX) : -1;
  if (ret == 0) return true;
  write_log("webwxsendmsg: not taken (" +
            (root ? "Ret " + std::to_string(ret) : std::string("no answer understood")) + ")");
  return false;
}

}  // namespace mirvo::wechat
