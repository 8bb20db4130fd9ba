// The short answers of the WeChat login and the long poll: jslogin, the login
// poll, the credentials XML and synccheck, each cut out by markers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_env.h"
#include "wechat/login.h"
#include "wechat/sync.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mirvo::fuzz::setup();
  const std::string input(mirvo::fuzz::as_text(data, size));
  std::string value;
  mirvo::wechat::parse_jslogin_uuid(input, value);
  mirvo::wechat::parse_poll_code(input, value);
  mirvo::wechat::SessionCredentials c;
  mirvo::wechat::parse_credentials(input, c);
  mirvo::wechat::parse_synccheck(input);
  return 0;
}
