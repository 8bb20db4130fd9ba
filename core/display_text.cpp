#include "core/display_text.h"

#include <algorithm>
#include <optional>

#include "core/text_util.h"

namespace mirvo {

namespace {

constexpr std::string_view kOpen = "<span class=\"emoji emoji";
constexpr std::string_view kEnd = "\"></span>";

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

std::string display_text(std::string_view utf8, LineBreaks breaks) {
  const std::string expanded = show_emoji(utf8);
  std::string out;
  out.reserve(expanded.size());
  for (std::size_t i = 0; i < expanded.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(expanded[i]);
    // C1 controls are U+0080-U+009F: 0xC2 then 0x80-0x9F in UTF-8.
    const bool c1 = c == 0xC2 && i + 1 < expanded.size() &&
                    static_cast<unsigned char>(expanded[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(expanded[i + 1]) <= 0x9F;
    if (breaks == LineBreaks::kMark && c == '\n') {
      out += "\u21b5";  // ↵
    } else if (breaks == LineBreaks::kMark && c == '\r') {
      continue;
    } else if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F || c1) {
      out += "\ufffd";
      if (c1) ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::u16string display_name(std::string_view ansi) {
  // Most names hold neither markup nor control bytes: one conversion then.
  // A '<' inside a double-byte character only takes the longer way.
  const bool plain = std::none_of(ansi.begin(), ansi.end(), [](char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    return c == '<' || c < 0x20 || c == 0x7F;
  });
  if (plain) return ansi_to_wide(ansi);
  return utf8_to_wide(display_text(ansi_to_utf8(ansi), LineBreaks::kMark));
}

}  // namespace mirvo
