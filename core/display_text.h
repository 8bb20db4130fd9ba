#pragma once
// Text as a person reads it, on the console, in `records` and in every window.
// Stored values and the wire keep the web service's markup; only what is shown
// goes through here.
#include <string>
#include <string_view>

namespace mirvo {

// UTF-8 text with the web service's emoji markup
// (`<span class="emoji emoji1f604"></span>`) replaced by the characters its
// class names; markup that names no valid code point is kept as it is.
std::string show_emoji(std::string_view utf8);

enum class LineBreaks {
  kKeep,  // line feeds and tabs stay (a conversation, a listing)
  kMark,  // one line: a line feed shows as ↵, a carriage return goes
};

// show_emoji, then every control character (C0 but the kept ones, DEL, C1)
// becomes U+FFFD. The cleaning comes after the expansion: markup can name a
// control character ("emoji1b" is ESC), which must never reach a terminal.
std::string display_text(std::string_view utf8, LineBreaks breaks = LineBreaks::kKeep);

// A name or text from the tables (local code page) as a window shows it: one
// line, emoji as characters, no control characters.
std::u16string display_name(std::string_view ansi);

}  // namespace mirvo
