// The small files the robot reads at start: settings.ini, config.txt and the
// stored web session (session_0.json).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/config_files.h"
#include "core/settings.h"
#include "fuzz/fuzz_env.h"
#include "wechat/session_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool once = [] {
    mirvo::fuzz::setup();
    // A stored session counts only for a configured API host: the seeds' one.
    mirvo::app().settings.primary_host = "wx.localhost";
    return true;
  }();
  (void)once;
  const std::string input(mirvo::fuzz::as_text(data, size));
  std::string error;
  if (std::optional<mirvo::Settings> s = mirvo::parse_settings(input, "settings.ini", error))
    mirvo::split_host_port(s->login_host);
  mirvo::parse_config_txt(input);
  mirvo::wechat::StoredSession session;
  mirvo::wechat::parse_session_text(input, session);
  return 0;
}
