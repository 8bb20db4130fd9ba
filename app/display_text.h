#pragma once
// Contact names as a person reads them on the console.
#include <string>
#include <string_view>

namespace mirvo::cli {

// UTF-8 text with the web service's emoji markup
// (`<span class="emoji emoji1f604"></span>`) replaced by the characters its
// class names; markup that names no valid code point is kept as it is.
std::string show_emoji(std::string_view utf8);

}  // namespace mirvo::cli
