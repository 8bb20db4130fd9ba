#include "wechat/json_scan.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "core/text_util.h"

namespace mirvo::wechat {

namespace {

// As deep as the JSON library goes before it refuses a text.
constexpr int kMaxDepth = 1000;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

JsonScan::JsonScan(std::string_view text) : text_(text) {
  // A leading byte order mark is stepped over; substr clamps, so a text shorter than three bytes
  // just compares unequal.
  if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
}

void JsonScan::skip_space() {
  while (pos_ < text_.size() &&
         (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
    ++pos_;
}

char JsonScan::peek() {
  if (!ok_) return 0;
  skip_space();
  return pos_ < text_.size() ? text_[pos_] : 0;
}

bool JsonScan::open(char bracket) {
  if (peek() != bracket) {
    fail();
    return false;
  }
  ++pos_;
  first_ = true;
  return true;
}

bool JsonScan::element_follows(char close) {
  const char c = peek();
  if (c == close) {
    ++pos_;
    // Closing an inner container proves that the outer one has had an element, so one flag serves
    // every level: in [[],1] the inner ] clears it and the outer then demands the comma.
    first_ = false;
    return false;
  }
  if (!first_) {
    if (c != ',') {
      fail();
      return false;
    }
    ++pos_;
  }
  first_ = false;
  // True promises only that no closing bracket came first. For a text ending after '[', or for
  // [1,], the value read that follows is what fails.
  return ok_;
}

bool JsonScan::begin_object() { return open('{'); }

bool JsonScan::next_key(std::string& key) {
  if (!element_follows('}')) return false;
  key.clear();
  // The quote must be seen before string_body runs, because that steps over the character under
  // the cursor without looking at it.
  if (peek() != '"' || !string_body(&key) || peek() != ':') {
    fail();
    return false;
  }
  ++pos_;
  return true;
}

bool JsonScan::begin_array() { return open('['); }

bool JsonScan::has_item() { return element_follows(']'); }

bool JsonScan::read_string(std::string& out) {
  out.clear();
  if (peek() != '"') {
    // The wrong kind of value is still consumed, so the caller's loop can go on with the next key
    // or item.
    skip();
    return false;
  }
  return string_body(&out);
}

bool JsonScan::read_number(Number& out) {
  char c = peek();
  if (c != '-' && (c < '0' || c > '9')) {
    skip();
    return false;
  }
  return number_body(&out);
}

bool JsonScan::skip() { return skip_value(0); }

bool JsonScan::raw(std::string_view& out) {
  out = {};
  if (!peek()) return skip();
  const std::size_t start = pos_;
  if (!skip()) return false;
  out = text_.substr(start, pos_ - start);
  return true;
}

bool JsonScan::literal(std::string_view word) {
  // Only the word itself is compared; in [truex] the x is refused later, when a comma or bracket
  // is expected.
  if (text_.substr(pos_, word.size()) != word) {
    fail();
    return false;
  }
  pos_ += word.size();
  return true;
}

// At the opening quote; decodes into out when given.
bool JsonScan::string_body(std::string* out) {
  ++pos_;
  for (;;) {
    if (pos_ >= text_.size()) break;
    // Plain runs are copied whole.
    std::size_t stop = text_.find_first_of("\"\\", pos_);
    if (stop == std::string_view::npos) break;
    if (out) out->append(text_.data() + pos_, stop - pos_);
    pos_ = stop + 1;
    if (text_[stop] == '"') return true;
    if (pos_ >= text_.size()) break;
    char e = text_[pos_++];
    char plain = 0;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        plain = e;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        auto hex4 = [this](unsigned& v) {
          // pos_ is never past the end here, so the unsigned subtraction cannot wrap.
          if (text_.size() - pos_ < 4) return false;
          v = 0;
          for (int i = 0; i < 4; ++i) {
            int d = hex_digit(text_[pos_ + i]);
            if (d < 0) return false;
            v = v * 16 + static_cast<unsigned>(d);
          }
          pos_ += 4;
          return true;
        };
        unsigned cp;
        if (!hex4(cp)) {
          fail();
          return false;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // The second half is taken as given, as the JSON library does.
          unsigned low;
          if (text_.size() - pos_ < 6 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            fail();
            return false;
          }
          pos_ += 2;
          if (!hex4(low)) {
            fail();
            return false;
          }
          // Each half gives ten bits: D83D leaves 3D, DE00 leaves 200, and 10000 + F400 + 200
          // makes 1F600 (all hex).
          cp = 0x10000 + ((cp & 0x3FF) << 10) + (low & 0x3FF);
        }
        if (out) append_utf8(*out, cp);
        continue;
      }
      default:
        fail();
        return false;
    }
    if (out) *out += plain;
  }
  fail();
  return false;
}

bool JsonScan::number_body(Number* out) {
  const std::size_t start = pos_;
  auto digits = [this] {
    std::size_t from = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ - from;
  };
  bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  std::size_t int_digits = digits();
  bool integral = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    digits();
    integral = false;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    digits();
    integral = false;
  }
  const std::string token(text_.substr(start, pos_ - start));
  Number n;
  if (integral && int_digits == 0 && negative) {
    // A bare minus reads as 0 in the JSON library.
    if (out) *out = n;
    return true;
  }
  if (integral && int_digits > 0) {
    errno = 0;
    if (negative) {
      long long v = std::strtoll(token.c_str(), nullptr, 10);
      if (errno != ERANGE) {
        n.i = v;
        if (out) *out = n;
        return true;
      }
    } else {
      unsigned long long v = std::strtoull(token.c_str(), nullptr, 10);
      if (errno != ERANGE) {
        n.kind = v > static_cast<unsigned long long>(LLONG_MAX) ? Number::kBeyondInt : Number::kInt;
        n.i = n.kind == Number::kInt ? static_cast<std::int64_t>(v) : 0;
        n.u = n.kind == Number::kBeyondInt ? v : 0;
        if (out) *out = n;
        return true;
      }
    }
  }
  // Independent of the process locale, unlike strtod.
  n.kind = Number::kDouble;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), n.d);
  if (ec == std::errc::result_out_of_range) {
    // Past the range: tiny reads as 0, huge is refused (as the JSON library does).
    std::size_t e = token.find_first_of("eE");
    if (e == std::string::npos || e + 1 >= token.size() || token[e + 1] != '-') {
      fail();
      return false;
    }
    n.d = 0.0;
  } else if (ec != std::errc() || end != token.data() + token.size()) {
    fail();
    return false;
  }
  if (out) *out = n;
  return true;
}

bool JsonScan::skip_value(int depth) {
  // Each level costs a stack frame, so the depth is bounded. Only levels inside this one skip are
  // counted, not those the caller has entered.
  if (depth >= kMaxDepth) {
    fail();
    return false;
  }
  switch (peek()) {
    case '{': {
      begin_object();
      std::string key;
      while (next_key(key)) {
        if (!skip_value(depth + 1)) return false;
      }
      return ok_;
    }
    case '[':
      begin_array();
      while (has_item()) {
        if (!skip_value(depth + 1)) return false;
      }
      return ok_;
    case '"':
      return string_body(nullptr);
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    case 0:
      fail();
      return false;
    default: {
      char c = text_[pos_];
      if (c != '-' && (c < '0' || c > '9')) {
        fail();
        return false;
      }
      return number_body(nullptr);
    }
  }
}

// Clamps before converting, as casting a double outside the integer's range is undefined: -3 gives
// 0, 2.9 gives 2 and 5e9 gives INT32_MAX.
std::int64_t count_of(const JsonScan::Number& n) {
  switch (n.kind) {
    case JsonScan::Number::kInt:
      return n.i < 0 ? 0 : (n.i > INT32_MAX ? INT32_MAX : n.i);
    case JsonScan::Number::kBeyondInt:
      return INT32_MAX;
    case JsonScan::Number::kDouble:
      if (std::isnan(n.d) || n.d <= 0) return 0;
      if (n.d >= static_cast<double>(INT32_MAX)) return INT32_MAX;
      return static_cast<std::int64_t>(n.d);
  }
  return 0;
}

}  // namespace mirvo::wechat
