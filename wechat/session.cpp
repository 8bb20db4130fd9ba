/*
 * Supplies the small parts requests are built from and reads the service's JSON without trusting
 * its shape. parse_json lets only objects through; member then looks up a key, and json_string,
 * json_int and bounded_count build on it, so a missing or mistyped member becomes a default
 * instead of an exception. The random helpers share one generator, kept in app() behind a mutex
 * and seeded at its first draw.
 */
#include "wechat/session.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>

#include "core/app_state.h"
#include "core/clock.h"
#include "core/text_util.h"

namespace mirvo::wechat {

namespace {
// mu guards both gen and seeded, so two threads' first draws cannot seed it twice.
struct RandomState {
  std::mutex mu;
  std::minstd_rand gen;
  bool seeded = false;
};
}  // namespace

int random_below(int bound) {
  // Keeps zero out of the modulo below, and a negative bound from turning into a huge unsigned
  // one.
  if (bound <= 1) return 0;
  RandomState& r = app().module<RandomState>();
  std::lock_guard g(r.mu);
  if (!r.seeded) {
    r.gen.seed(static_cast<unsigned>(clock().wall_time()));
    r.seeded = true;
  }
  return static_cast<int>(r.gen() % static_cast<unsigned>(bound));
}

std::string now_seconds_text() {
  return std::to_string(static_cast<long long>(clock().wall_time()));
}

std::string nine_digit_random() {
  int high = random_below(8999) + 1000;
  int low = random_below(899) + 10000;
  return std::to_string(high) + std::to_string(low);
}

// The added 10000 keeps the number at five digits: a draw of 42 gives 10042. With an 11-character
// prefix the id has the 16 characters parse_session_text requires.
std::string device_id(std::string_view prefix) {
  return std::string(prefix) + std::to_string(random_below(10000) + 10000);
}

std::string https_url(std::string_view host, std::string_view path_and_query) {
  std::string url = "https://";
  url += host;
  url += path_and_query;
  return url;
}

const std::string& login_host() { return app().settings.login_host; }
const std::string& primary_host() { return app().settings.primary_host; }
const std::string& secondary_host() { return app().settings.secondary_host; }
const std::string& international_host() { return app().settings.international_host; }
const std::string& upload_host() { return app().settings.upload_host; }
const std::string& analytics_host() { return app().settings.analytics_host; }

std::optional<Json::Value> parse_json(std::string_view text) {
  // One reader per thread: making one costs about what a sync answer's parse
  // does. A parse starts from a clean state, also after one that threw.
  thread_local const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  Json::Value root;
  std::string errors;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return std::nullopt;
  } catch (const std::exception& e) {
    // The reader throws past its nesting limit (and on memory exhaustion): an
    // answer it cannot take is a malformed answer, not the end of the robot.
    write_log(std::string("JSON answer refused: ") + e.what());
    return std::nullopt;
  }
  // An array or a bare number is valid JSON too, but callers look up members in the result.
  if (!root.isObject()) return std::nullopt;
  return root;
}

// The reference points into `obj` or to the shared null value, so it must not outlive `obj`. The
// object check comes first because find() throws on arrays, strings and numbers.
const Json::Value& member(const Json::Value& obj, const char* key) {
  static const Json::Value null_value;
  if (!obj.isObject()) return null_value;
  const Json::Value* v = obj.find(key, key + std::char_traits<char>::length(key));
  return v ? *v : null_value;
}

std::string json_string(const Json::Value& obj, const char* key) {
  const Json::Value& v = member(obj, key);
  // asString() would also convert numbers and booleans; the type check keeps those out.
  return v.isString() ? v.asString() : std::string();
}

std::int64_t json_int(const Json::Value& obj, const char* key, std::int64_t fallback,
                      std::int64_t lo, std::int64_t hi) {
  const Json::Value& v = member(obj, key);
  if (v.isInt64()) return std::clamp<std::int64_t>(v.asInt64(), lo, hi);
  if (v.isUInt64()) return hi;  // beyond int64
  if (v.isDouble()) {
    double d = v.asDouble();
    if (std::isnan(d)) return fallback;
    // Both limits are tested before the cast, since casting a double outside the int64 range is
    // undefined. Within them 2.7 becomes 2 and -2.7 becomes -2.
    if (d <= static_cast<double>(lo)) return lo;
    if (d >= static_cast<double>(hi)) return hi;
    return static_cast<std::int64_t>(d);
  }
  return fallback;
}

// Makes indexes below the result valid for `list`: a count of 5 over a list of 3 with cap 10 gives
// 3.
int bounded_count(const Json::Value& obj, const char* count_key, const Json::Value& list, int cap) {
  std::int64_t n = json_int(obj, count_key, 0, 0, INT32_MAX);
  std::int64_t size = list.isArray() ? static_cast<std::int64_t>(list.size()) : 0;
  return static_cast<int>(std::min({n, size, static_cast<std::int64_t>(cap)}));
}

// Keeps the low 32 bits: 4294967297 becomes 1 and 4294967295 becomes -1. Anything that is not a
// number gives 0.
std::int32_t json_to_int32(const Json::Value& v) {
  std::uint64_t bits = 0;
  if (v.isInt64()) {
    bits = static_cast<std::uint64_t>(v.asInt64());
  } else if (v.isUInt64()) {
    bits = v.asUInt64();
  } else if (v.isDouble()) {
    double d = std::trunc(v.asDouble());
    if (!std::isfinite(d)) return 0;
    // Brings the double into [0, 2^32) before the cast: -1 becomes 4294967295, which reads as -1
    // again at the end.
    d = std::fmod(d, 4294967296.0);
    if (d < 0) d += 4294967296.0;
    bits = static_cast<std::uint64_t>(d);
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
}

// The result stands unquoted in a request body, where other characters could break the JSON.
std::string json_number_text(const std::string& decimal) {
  return all_digits(decimal) ? decimal : "0";
}

std::string json_quote_utf8(std::string_view utf8) {
  std::string out = "\"";
  out.reserve(utf8.size() + 2);
  for (char ch : utf8) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fall under the 0x20
    // test; as unsigned they pass through unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace mirvo::wechat
