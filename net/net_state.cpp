#include "net/net_state.h"

#include <curl/curl.h>

#include "core/app_state.h"

namespace mirvo {

NetState::NetState() : rng_(std::random_device{}()) {
  // Counted by libcurl; the exit path does the matching cleanup.
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

std::uint32_t NetState::random32() {
  std::lock_guard g(rng_lock_);
  return static_cast<std::uint32_t>(rng_());
}

NetState& net_state() { return app().module<NetState>(); }

}  // namespace mirvo
