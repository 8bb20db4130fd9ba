/*
 * Runs show_emoji over a table of input and expected pairs, where text without a usable emoji span
 * must come back unchanged.
 */
#include "app/display_text.h"

#include <gtest/gtest.h>

namespace mirvo::cli {
namespace {

// Hex digits may hold two code points run together: 1f1e81f1f3 is 1f1e8 then 1f1f3, one flag. By
// contrast, d800 is a surrogate, so no character exists for it.
TEST(ShowEmoji, MarkupBecomesTheCharacterAndBadMarkupStays) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"李四<span class=\"emoji emoji1f604\"></span>", "李四😄"},
      {"<span class=\"emoji emoji1f60a\"></span>小美", "😊小美"},
      {"a<span class=\"emoji emoji2600\"></span>b", "a☀b"},
      {"<span class=\"emoji emoji1f1e81f1f3\"></span>", "🇨🇳"},
      {"運誠 é", "運誠 é"},
      {"x<span class=\"emoji emojizz\"></span>", "x<span class=\"emoji emojizz\"></span>"},
      {"x<span class=\"emoji emojid800\"></span>", "x<span class=\"emoji emojid800\"></span>"},
      {"unclosed <span class=\"emoji emoji1f604", "unclosed <span class=\"emoji emoji1f604"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(show_emoji(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace mirvo::cli
