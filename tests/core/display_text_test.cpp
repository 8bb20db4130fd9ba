/*
 * Runs tables of inputs through show_emoji, display_text and display_name and compares each whole
 * result. The first table covers the expansion of emoji markup alone, the second adds the
 * replacement of control characters and both ways of treating line breaks, and the third feeds
 * byte text made by A() and expects UTF-16 back. No test here shares state with another, and a
 * failing row of the first two prints its input.
 */
#include "core/display_text.h"

#include <gtest/gtest.h>

#include "core/text_util.h"

namespace mirvo {
namespace {

// The hex digits after "emoji" in the class name are code points, and one span may hold two:
// 1f1e81f1f3 gives U+1F1E8 and U+1F1F3, a flag. Digits that aren't hex (zz), a surrogate (d800) or
// a span never closed leave the text exactly as it came.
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

// Markup may name a control character: the cleaning comes after the
// expansion, so neither a raw one nor a named one reaches the reader.
TEST(DisplayText, ControlCharactersGoAfterTheEmojiAreShown) {
  // As markup these name U+001B, U+0007 and U+009B, the last being the one-character form of ESC
  // [.
  const std::string esc = "<span class=\"emoji emoji1b\"></span>";
  const std::string bel = "<span class=\"emoji emoji7\"></span>";
  const std::string csi = "<span class=\"emoji emoji9b\"></span>";
  struct Case {
    std::string in;
    // kKeep lets \n through, so the \r before it becomes U+FFFD; kMark turns the whole \r\n into a
    // single U+21B5. A tab survives both.
    LineBreaks breaks;
    std::string out;
  } cases[] = {
      {esc + "]0;title" + bel + esc + "[2J李四", LineBreaks::kKeep,
       "\uFFFD]0;title\uFFFD\uFFFD[2J李四"},
      {csi + "2J", LineBreaks::kKeep, "\uFFFD2J"},
      {"\x1b[31m\x7f\xc2\x9b 😄", LineBreaks::kKeep, "\uFFFD[31m\uFFFD\uFFFD 😄"},
      {"a\r\nb\tc", LineBreaks::kKeep, "a\uFFFD\nb\tc"},
      {"a\r\nb\tc", LineBreaks::kMark, "a\u21b5b\tc"},
      {"張誠<span class=\"emoji emoji1f604\"></span> é ° ©", LineBreaks::kMark, "張誠😄 é ° ©"},
  };
  for (const Case& c : cases) EXPECT_EQ(display_text(c.in, c.breaks), c.out) << c.in;
}

TEST(DisplayName, TableTextShownOnOneLineWithItsEmoji) {
  struct Case {
    // A lone '<', as in a<b, must not be taken for markup, and a line break comes out as U+21B5
    // because a name has one line.
    std::u16string in, out;
  } cases[] = {
      {u"運誠", u"運誠"},  // second bytes 0x5C: no '<' seen, the quick way
      {u"李四<span class=\"emoji emoji1f604\"></span>", u"李四😄"},
      {u"<span class=\"emoji emoji1b\"></span>[2J\n誠", u"\uFFFD[2J\u21b5誠"},
      {u"a<b", u"a<b"},
  };
  for (const Case& c : cases) EXPECT_EQ(display_name(A(c.in)), c.out);
}

}  // namespace
}  // namespace mirvo
