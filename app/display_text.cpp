#include "app/display_text.h"

#include <optional>

namespace mirvo::cli {

namespace {

constexpr std::string_view kOpen = "<span class=\"emoji emoji";
constexpr std::string_view kEnd = "\"></span>";

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// emoji_text() passes at most five digits, so v cannot wrap. Zero, surrogates and values past
// 0x10FFFF are refused because they give no character to show.
std::optional<char32_t> hex_value(std::string_view hex) {
  char32_t v = 0;
  for (char c : hex) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<char32_t>(d);
  }
  bool valid = !hex.empty() && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF) && v != 0;
  return valid ? std::optional(v) : std::nullopt;
}

// The class names one code point ("1f604") or a sequence of them ("1f1e81f1f3",
// a flag): code points from the supplementary planes take five digits, the
// others four.
std::optional<std::string> emoji_text(std::string_view hex) {
  std::string out;
  while (!hex.empty()) {
    // "1f1e81f1f3" splits into 1f1e8 and 1f1f3, "2601fe0f" into 2601 and fe0f; a remainder of five
    // digits or fewer is taken whole.
    std::size_t n = hex.size() <= 5 ? hex.size() : (hex[0] == '1' ? 5 : 4);
    std::optional<char32_t> c = hex_value(hex.substr(0, n));
    if (!c) return std::nullopt;
    append_utf8(out, *c);
    hex.remove_prefix(n);
  }
  return out;
}

}  // namespace

std::string show_emoji(std::string_view utf8) {
  std::string out;
  std::size_t i = 0;
  for (std::size_t open; (open = utf8.find(kOpen, i)) != std::string_view::npos;) {
    std::size_t hex_start = open + kOpen.size();
    std::size_t end = utf8.find(kEnd, hex_start);
    std::optional<std::string> emoji;
    if (end != std::string_view::npos) emoji = emoji_text(utf8.substr(hex_start, end - hex_start));
    // A span that cannot be read keeps its opening text, and the search resumes right behind it,
    // so a good span inside the rejected stretch is still converted.
    if (!emoji) {
      out.append(utf8.substr(i, hex_start - i));
      i = hex_start;
      continue;
    }
    out.append(utf8.substr(i, open - i));
    out += *emoji;
    i = end + kEnd.size();
  }
  out.append(utf8.substr(i));
  return out;
}

}  // namespace mirvo::cli
