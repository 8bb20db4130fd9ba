#pragma once
// Sign-in to the customer-service platform: proves the site, account and
// password, joins as a "pwechat" interface, starts the link thread and
// remembers site and account in config.txt.
#include <string>
#include <string_view>

namespace mirvo {

struct SignInResult {
  bool ok = false;
  // "登录失败..." (first request), "登录失败.." (second), "登录失败，请重试" (the
  // link thread could not be started)
  std::u16string failure;
  // Why, for an operator (UTF-8, one line): the platform unreachable (host
  // and connection error), its answer not understood, or the site, account
  // or password refused.
  std::string reason;
  // The platform refused the site, account or password (401 or 403): unlike
  // an unreachable platform or an answer not understood, a retry cannot mend it.
  bool refused = false;
};

// Blocks while the two requests run. On success PlatformLink is filled, the
// link thread started and config.txt rewritten (site and account only).
SignInResult platform_sign_in(std::u16string_view site, std::u16string_view account,
                              std::u16string_view password);

struct PlatformLink;

// The answers' fields, in their order: authorization then site_id (wkauth),
// authorization then websocket (jointauth). A value without its closing quote
// or longer than its PlatformLink field counts as missing. False when the
// authorization is missing; a missing second field is left empty.
bool parse_wkauth_answer(std::string_view answer, PlatformLink& link);
// The answer as it may be logged: the value of every "authorization" key left
// out, however the answer spaces it.
std::string without_authorization(std::string_view answer);
bool parse_jointauth_answer(std::string_view answer, PlatformLink& link);

}  // namespace mirvo
