#pragma once
// Connections kept open between the requests of the libcurl layers. Each idle
// multi handle holds the connections it opened; a transfer borrows one (the one
// that last served its origin, or a new one), so it is used by one thread at a
// time and a long poll keeps its connection to itself. TLS sessions and
// resolved names are shared by all of them under locks. Request bytes do not
// depend on the connection they travel on.
#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mirvo::net_detail {

enum class Reuse {
  kKept,   // a kept connection to the origin when there is one; kept afterwards
  kFresh,  // a new connection, closed afterwards
};

// Runs the easy handle's transfer to `url`. With stop_aware the transfer ends
// at once when the process stops, and the result is false then.
// *code, when given, gets the transfer's own result.
bool perform(CURL* h, std::string_view url, Reuse reuse, bool stop_aware, CURLcode* code = nullptr);

// An easy handle kept between transfers. curl_easy_reset clears its options
// but keeps its cookies: they are `cookies`, taken from the jar copy
// `jar_generation` (0: from none), so an unchanged jar is not handed over again.
struct KeptHandle {
  CURL* h = nullptr;
  std::uint64_t jar_generation = 0;
  std::vector<std::string> cookies;
};
// An idle kept handle or a new one (h null when none can be made); for
// transfers with Reuse::kKept, which set it up again from the defaults.
KeptHandle take_handle();
// Clears the handle's options (the pointers they hold may go) and keeps it.
void give_back_handle(KeptHandle k);
// Closes the connections idle holders keep; the next requests open new ones.
// How many are kept depends on which requests ran side by side, so a count of
// the process's descriptors that is to tell a leak is taken without them.
void close_idle_connections();

// "scheme://host:port" part of a URL (what a kept connection is picked by).
std::string_view origin_of(std::string_view url);

}  // namespace mirvo::net_detail
