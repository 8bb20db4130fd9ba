#pragma once
// What every harness needs once per process: a working folder of its own (the
// parsers that read files find them there), a clock whose pauses return at
// once, no console diagnostics and no log file growing run after run.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "core/app_state.h"
#include "core/clock.h"
#include "net/net_state.h"

namespace mirvo::fuzz {

class InstantClock : public Clock {
 public:
  std::int64_t now_ms() override { return ms_.load(); }
  std::time_t wall_time() override { return 1700000000 + ms_.load() / 1000; }
  void sleep_ms(std::int64_t ms) override { ms_ += ms > 0 ? ms : 0; }
  void pause_ms(std::int64_t ms, const StopSignal&) override { sleep_ms(ms); }

 private:
  std::atomic<std::int64_t> ms_{0};
};

// The folder the harness runs in (with a trailing slash).
inline const std::string& setup() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/mirvo-fuzz-XXXXXX";
    std::string d = mkdtemp(tmpl);
    if (chdir(d.c_str()) != 0) abort();
    AppState& s = app();
    s.clock = std::make_shared<InstantClock>();
    s.log_file_name = "/dev/null";
    s.settings.program_dir = d;
    s.settings.download_dir = d + "/downloads";
    net_state().diag = nullptr;
    return d + "/";
  }();
  return dir;
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace mirvo::fuzz
