/*
 * Turns a string into a QR symbol with libqrencode and prints its modules two rows at a time, so a
 * symbol 21 modules wide gives 25 columns in 13 lines with its quiet zone.
 */
#include "app/qr_terminal.h"

#include <qrencode.h>

#include <memory>

namespace mirvo::cli {

std::string render_qr_blocks(const std::string& text) {
  std::unique_ptr<QRcode, void (*)(QRcode*)> qr(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1), QRcode_free);
  if (!qr) return {};
  const int n = qr->width;
  const int quiet = 2;
  auto dark = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= n || y >= n) return false;
    return (qr->data[y * n + x] & 1) != 0;
  };
  // Light is drawn as a full block so the code reads on dark terminals too.
  std::string out;
  for (int y = -quiet; y < n + quiet; y += 2) {
    for (int x = -quiet; x < n + quiet; ++x) {
      // Past the last row dark() answers light, which fills the lower half when the row count is
      // odd.
      bool top = dark(x, y), bottom = dark(x, y + 1);
      if (!top && !bottom) {
        out += "\u2588";
      } else if (top && !bottom) {
        out += "\u2584";
      } else if (!top && bottom) {
        out += "\u2580";
      } else {
        out += " ";
      }
    }
    out += "\n";
  }
  return out;
}

}  // namespace mirvo::cli
