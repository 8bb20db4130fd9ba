#pragma once
// Connections kept open between the requests of the libcurl layers. Each idle
// multi handle holds the connections it opened; a transfer borrows one (the one
// that last served its origin, or a new one), so it is used by one thread at a
// time and a long poll keeps its connection to itself. TLS sessions and
// resolved names are shared by all of them under locks. Request bytes do not
// depend on the connection they travel on.
#include <curl/curl.h>

#include <string_view>

namespace mirvo::net_detail {

enum class Reuse {
  kKept,   // a kept connection to the origin when there is one; kept afterwards
  kFresh,  // a new connection, closed afterwards
};

// Runs the easy handle's transfer to `url`. With stop_aware the transfer ends
// within a poll slice once the process stops, and the result is false then.
bool perform(CURL* h, std::string_view url, Reuse reuse, bool stop_aware);

// "scheme://host:port" part of a URL (what a kept connection is picked by).
std::string_view origin_of(std::string_view url);

}  // namespace mirvo::net_detail
