#pragma once
// Pieces every web-session request shares: time stamps, random numbers, device
// ids, addresses, and careful reading of the service's JSON answers (every
// answer is outside input: wrong types and missing members read as absent).
#include <json/json.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirvo::wechat {

// Device id prefixes: webwxinit, statusnotify, synccheck and the send requests
// use the first; webwxsync and webwxbatchgetcontact the second.
inline constexpr std::string_view kDevicePrefixA = "e9876543210";
inline constexpr std::string_view kDevicePrefixB = "e1111122222";

// The clock's wall time in whole seconds, in decimal.
std::string now_seconds_text();
// Nine digits: a four-digit part (1000..9998) and a five-digit part (10000..10898).
std::string nine_digit_random();
// prefix + five digits (10000..19999).
std::string device_id(std::string_view prefix);
// A value in [0, bound) from the session's generator (seeded with the time).
int random_below(int bound);

// "https://" + host + path_and_query.
std::string https_url(std::string_view host, std::string_view path_and_query);

// Hosts of the service roles (settings; they may carry ":port").
const std::string& login_host();
const std::string& primary_host();
const std::string& secondary_host();
const std::string& international_host();
const std::string& upload_host();
const std::string& analytics_host();

// Parses a UTF-8 JSON answer; nullopt when it is not JSON, not an object, or
// more than the reader takes (too deeply nested).
std::optional<Json::Value> parse_json(std::string_view text);
// The member `key` of an object, or a null value (also when `obj` is no object).
const Json::Value& member(const Json::Value& obj, const char* key);
// Strings: the member when it is a string, else "".
std::string json_string(const Json::Value& obj, const char* key);
// Integers: a numeric member clamped into [lo, hi] (doubles cut toward zero);
// anything else gives `fallback`.
std::int64_t json_int(const Json::Value& obj, const char* key, std::int64_t fallback = 0,
                      std::int64_t lo = INT64_MIN, std::int64_t hi = INT64_MAX);
// A count member bounded by the list it counts and by `cap`: min(count, list
// size, cap), and 0 for a negative or missing count.
int bounded_count(const Json::Value& obj, const char* count_key, const Json::Value& list, int cap);
// A JSON number taken as a 32-bit signed integer (wrapping modulo 2^32).
std::int32_t json_to_int32(const Json::Value& v);
// A decimal account number for a bare JSON number: the text itself when it is
// all digits, else "0".
std::string json_number_text(const std::string& decimal);
// A JSON string literal (quotes included) of UTF-8 text, with quote, backslash
// and control characters escaped.
std::string json_quote_utf8(std::string_view utf8);

}  // namespace mirvo::wechat
