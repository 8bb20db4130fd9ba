/*
 * Signs in to the platform with two requests in a fixed order: the first answer gives an
 * authorization and a site id, the site id goes into the body of the second, and the second answer
 * gives the authorization and WebSocket address the link thread connects with. Both answers are
 * parsed into a local PlatformLink, which is published only when both have been accepted and
 * before the link thread is started. A failure at any step becomes a SignInResult with a window
 * text and an operator's reason, and only a 401 or 403 marks it as refused.
 */
#include "platform/sign_in.h"

#include <algorithm>
#include <optional>

#include "core/app_state.h"
#include "core/config_files.h"
#include "core/text_util.h"
#include "net/https_request.h"
#include "platform/link.h"

namespace mirvo {

namespace {

constexpr std::u16string_view kHeaders =
    u"Accept:application/json, text/plain, */*\r\nAccept-Encoding: deflate,gzip";
constexpr std::size_t kAnswerCapacity = 110000;
constexpr std::size_t kJointAccountCapacity = 100;
// The key ends with the value's opening quote, so field() takes the value from right after it; a
// blank around the colon makes the key not match.
constexpr std::string_view kAuthorizationKey = "authorization\":\"";
// The longest platform message quoted in a failure reason.
constexpr std::size_t kMessageMax = 200;

// A field's value after `key`, searched from `from`; `next` is just past its
// closing quote. A value without one, or longer than `max`, counts as missing.
std::optional<std::string> field(std::string_view text, std::size_t from, std::string_view key,
                                 std::size_t max, std::size_t& next) {
  if (from > text.size()) return std::nullopt;
  long at = find_after(text.substr(from), key);
  if (at < 0) return std::nullopt;
  // `at` counts from `from`, so it is added back to index the whole text. In
  // {"authorization":"abc"} the value starts at 18, its closing quote is at 21 and `next` becomes
  // 22.
  std::size_t start = from + static_cast<std::size_t>(at);
  std::size_t end = text.find('"', start);
  if (end == std::string_view::npos || end - start > max) return std::nullopt;
  next = end + 1;
  return std::string(text.substr(start, end - start));
}

void convert_answer_to_ansi(std::string& answer) {
  // Up to its first zero byte, as the text it is.
  answer = utf8_to_ansi(std::string_view(answer).substr(0, answer.find('\0')));
}

SignInResult failed(std::u16string_view text, std::string reason) {
  return SignInResult{false, std::u16string(text), std::move(reason)};
}

std::string status_text(long status) { return "HTTP " + std::to_string(status); }

SignInResult unreachable(std::u16string_view text, const std::string& host,
                         const RequestOutcome& o) {
  return failed(text, "the platform at " + host + " is unreachable: " +
                          (o.error.empty() ? std::string("no answer") : o.error));
}

// An answer without an authorization: a refusal when the platform says so
// (401 or 403, with its "msg" when there is one), otherwise not understood.
// `answer` is UTF-8; `refused_what` names what the request proved.
SignInResult not_taken(std::u16string_view text, const std::string& host, long status,
                       std::string_view answer, std::string_view refused_what) {
  if (status != 401 && status != 403)
    return failed(text, "the platform at " + host +
                            " answered, but the answer was not understood (" + status_text(status) +
                            ", " + std::to_string(answer.size()) +
                            " bytes without an authorization)");
  std::string why = status_text(status);
  std::string msg = json_string_field("msg", answer, kAnswerCapacity);
  if (!msg.empty()) {
    // Outside text: cut, made valid UTF-8 and kept on one line.
    msg = wide_to_utf8(utf8_to_wide(msg.substr(0, utf8_prefix(msg, kMessageMax))));
    // The cast keeps the bytes of multi-byte characters, 0x80 and up, from comparing as negative
    // and being blanked where char is signed.
    for (char& c : msg)
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    why += ": " + msg;
  }
  SignInResult r =
      failed(text, "the platform refused " + std::string(refused_what) + " (" + why + ")");
  r.refused = true;
  return r;
}

// Authorization, then the second field searched after it.
bool parse_answer(std::string_view answer, std::string_view second_key, std::size_t second_max,
                  std::string& authorization, std::string& second) {
  std::size_t next = 0;
  auto auth = field(answer, 0, kAuthorizationKey, kAuthorizationMax, next);
  if (!auth) return false;
  authorization = *auth;
  std::size_t ignored = 0;
  // Searching from the end of the authorization enforces the order of the fields: a second field
  // that stands only before it counts as missing and is left empty, while the result stays true.
  second = field(answer, next, second_key, second_max, ignored).value_or("");
  return true;
}

}  // namespace

std::string without_authorization(std::string_view answer) {
  constexpr std::string_view kKey = "\"authorization\"";
  auto blanks = [&](std::size_t i) {
    return std::min(answer.find_first_not_of(" \t\n\v\f\r", i), answer.size());
  };
  // The text is copied in stretches with the values left out between them: {"authorization" :
  // "abc","n":1} comes out as {"authorization" : "","n":1}. `pos` is the first byte not yet copied
  // or dropped.
  std::string out;
  std::size_t pos = 0;
  for (std::size_t key = answer.find(kKey); key != std::string_view::npos;
       key = answer.find(kKey, pos)) {
    const std::size_t colon = blanks(key + kKey.size());
    const bool has_colon = colon < answer.size() && answer[colon] == ':';
    const std::size_t value = has_colon ? blanks(colon + 1) : colon;
    if (!has_colon || value >= answer.size() || answer[value] != '"') {
      out.append(answer.substr(pos, value - pos));  // the word, not a key with a text value
      pos = value;
      continue;
    }
    out.append(answer.substr(pos, value + 1 - pos));
    std::size_t end = answer.find('"', value + 1);
    // A quote right after a backslash is taken as part of the value, so the search goes on to the
    // next one.
    while (end != std::string_view::npos && answer[end - 1] == '\\')
      end = answer.find('"', end + 1);
    // A value that is never closed has no known end, so the rest of the answer is left out with
    // it.
    if (end == std::string_view::npos) return out;
    pos = end;
  }
  out.append(answer.substr(pos));
  return out;
}

bool parse_wkauth_answer(std::string_view answer, PlatformLink& link) {
  return parse_answer(answer, "site_id\":\"", kSiteIdMax, link.authorization, link.site_id);
}

bool parse_jointauth_answer(std::string_view answer, PlatformLink& link) {
  return parse_answer(answer, "websocket\":\"", kWebsocketUrlMax, link.authorization,
                      link.websocket_url);
}

SignInResult platform_sign_in(std::u16string_view site, std::u16string_view account,
                              std::u16string_view password) {
  AppState& s = app();
  s.instance_index = 0;
  apply_settings_to_process();

  // The digest is taken over the password's bytes in the local code page, so this conversion comes
  // before md5_hex. The hex digits need no URL encoding in the path below.
  const std::string password_ansi = wide_to_ansi(password);
  const std::u16string sign = ansi_to_wide(md5_hex(password_ansi));
  const std::u16string host = ansi_to_wide(s.settings.chat_host);
  const std::u16string path = u"/public/wkauth?sitename=" + url_encode_component(site) +
                              u"&username=" + url_encode_component(account) + u"&sign=" + sign;

  std::string answer;
  RequestOutcome outcome;
  if (http_get(0, kHeaders, host, path, answer, kAnswerCapacity, &outcome) != 1) {
    write_log("platform sign-in: no answer to wkauth: " + outcome.error);
    return unreachable(u"登录失败...", s.settings.chat_host, outcome);
  }
  // not_taken quotes the platform's message from UTF-8, and the conversion that follows overwrites
  // `answer` with the local code page.
  const std::string raw_answer = answer;
  convert_answer_to_ansi(answer);
  write_log(without_authorization(answer));

  PlatformLink link;
  if (!parse_wkauth_answer(answer, link))
    return not_taken(u"登录失败...", s.settings.chat_host, outcome.status,
                     std::string_view(raw_answer).substr(0, raw_answer.find('\0')),
                     "the site, account or password");

  std::string joint_account;
  if (link.site_id == "10000") {
    joint_account = s.settings.joint_account_10000;
  } else {
    joint_account = wide_to_ansi(site);
    std::string utf8 = ansi_to_utf8(joint_account);
    // The capacity counts a terminator: 33 characters of three bytes make 99 and fit, 34 make 102
    // and the local code page form stays.
    if (utf8.size() + 1 <= kJointAccountCapacity) joint_account = utf8;
  }
  const std::string body = "{\"site\":" + link.site_id + ",\"account\":\"" + joint_account +
                           "\",\"interface\":\"pwechat\",\"expires\":600000}";
  write_log(body);

  std::string joint;
  if (http_post(kHeaders, host, u"/public/jointauth/v1", body, joint, kAnswerCapacity, &outcome) <
      0) {
    write_log("platform sign-in: no answer to jointauth: " + outcome.error);
    return unreachable(u"登录失败..", s.settings.chat_host, outcome);
  }
  write_log(without_authorization(joint));
  // On success the second answer's authorization replaces the first one's in `link`, while the
  // site_id of the first stays.
  if (!parse_jointauth_answer(joint, link))
    return not_taken(u"登录失败..", s.settings.chat_host, outcome.status, joint,
                     "the site's joint sign-in");

  // link_thread reads the address and the authorization without a lock as it starts, so both must
  // be in place before the start below.
  platform_link() = link;
  if (!start_platform_link()) {
    // Without the link nothing would reach the platform: not signed in.
    write_log("platform sign-in: the link thread did not start");
    return failed(u"登录失败，请重试", "the platform link thread could not be started");
  }
  write_config_txt(s.config_txt_path, wide_to_ansi(site), wide_to_ansi(account));
  write_log("start qq_login");
  return SignInResult{true, {}, {}};
}

}  // namespace mirvo
