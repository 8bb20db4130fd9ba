#include "app/qr_terminal.h"

#include <gtest/gtest.h>

#include <sstream>

namespace mirvo::cli {
namespace {

// Each character row holds two module rows; a version-1 code is 21 modules wide
// plus a quiet zone of 2 on each side.
TEST(QrTerminal, DrawsASquareCodeWithQuietZone) {
  std::string drawing = render_qr_blocks("https://login.wx.localhost/l/abc");
  ASSERT_FALSE(drawing.empty());
  std::istringstream in(drawing);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  const std::string light = "\u2588";
  std::string quiet_row;
  std::size_t width = 0;
  for (std::size_t i = 0; i < lines[0].size(); i += light.size()) ++width;
  for (std::size_t i = 0; i < width; ++i) quiet_row += light;
  EXPECT_EQ(lines.front(), quiet_row);  // the top quiet zone is all light
  EXPECT_EQ(lines.size(), (width + 1) / 2);
  // The finder pattern's top two module rows: a dark edge over a dark-light-dark row.
  EXPECT_EQ(lines[1].rfind("\u2588\u2588 \u2584\u2584\u2584\u2584\u2584 ", 0), 0u);
}

}  // namespace
}  // namespace mirvo::cli
