#pragma once
// Draws a QR code in a terminal with half-block characters (two modules per
// character row), dark modules on a light quiet zone, so a phone can scan it.
#include <string>

namespace mirvo::cli {

// The drawing of `text` as lines of UTF-8, or empty when it cannot be encoded.
std::string render_qr_blocks(const std::string& text);

}  // namespace mirvo::cli
