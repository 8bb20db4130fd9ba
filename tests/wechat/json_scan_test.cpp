// The forward reader of large answers must read every text as the JSON library
// does: the library is the reference here.
#include "wechat/json_scan.h"

#include <gtest/gtest.h>

#include "core/text_util.h"
#include "tests/support/test_env.h"
#include "wechat/contacts.h"
#include "wechat/session.h"

namespace mirvo::wechat {
namespace {

class JsonScanTest : public test::TestEnv {};

TEST_F(JsonScanTest, StringsDecodeAsTheLibraryDecodesThem) {
  // JSON string literals, good and bad.
  const char* const cases[] = {
      R"("plain")",
      R"("")",
      R"("\"\\\/\b\f\n\r\t")",
      R"("caf\u00e9 \u00b0 \u00A9")",
      R"("\ud83d\ude00")",                              // emoji as a surrogate pair
      "\"\xF0\x9F\x98\x80 \xE9\x81\x8B\xE8\xAA\xA0\"",  // emoji, 運誠 as raw UTF-8
      R"("\u904b\u8aa0")",                              // 運誠 escaped
      R"("a\u0000b")",
      R"("\udc00")",         // a lone second half is kept
      R"("\ud83dx\ude00")",  // a first half alone is an error
      R"("\ud83d\u0041")",   // second half taken as given
      R"("\x")",
      R"("\u12g4")",
      R"("\u12")",
      R"("open)",
      "\"tab\there\"",
  };
  for (const char* literal : cases) {
    const std::string text = std::string("{\"s\":") + literal + "}";
    std::optional<Json::Value> ref = parse_json(text);
    JsonScan in(text);
    std::string key, got;
    bool ok = in.begin_object() && in.next_key(key) && in.read_string(got);
    EXPECT_EQ(ok, ref.has_value()) << literal;
    if (ok && ref) {
      EXPECT_EQ(got, json_string(*ref, "s")) << literal;
    }
  }
}

TEST_F(JsonScanTest, CountsReadAsTheLibraryReadsThem) {
  const char* const cases[] = {"2",   "-3",     "2.9",   "1e3",  "1e999", "-1e999",
                               "0.5", "1e-999", "\"4\"", "true", "null",  "99999999999999999999",
                               "01",  "-",      "1e",    "[2]"};
  for (const char* value : cases) {
    const std::string text = std::string("{\"n\":") + value + "}";
    std::optional<Json::Value> ref = parse_json(text);
    JsonScan in(text);
    std::string key;
    JsonScan::Number n;
    bool number = in.begin_object() && in.next_key(key) && in.read_number(n);
    bool ok = in.ok() && !in.next_key(key) && in.ok();
    EXPECT_EQ(ok, ref.has_value()) << value;
    if (ref) {
      EXPECT_EQ(number ? count_of(n) : 0, json_int(*ref, "n", 0, 0, INT32_MAX)) << value;
    }
  }
}

TEST_F(JsonScanTest, BatchAnswersCutByCountsWithNamesInTheLocalCodePage) {
  std::vector<GroupRecord> out;
  // Counts cut the lists; a later key replaces an earlier one; an entry that
  // is not an object still counts as a (nameless) group.
  ASSERT_TRUE(decode_batch(
      R"({"ContactList":[{"UserName":"@@x","UserName":"@@a","NickName":"caf\u00e9 \ud83d\ude00",)"
      R"("MemberCount":1.5,"MemberList":[{"UserName":"@m1","NickName":"\u904b","DisplayName":7},)"
      R"({"UserName":"@m2"}],"Extra":{"deep":[1,{"x":null}]}},)"
      R"({"NickName":"","MemberCount":9,"MemberList":[{"NickName":"\u8aa0"},"odd"]},)"
      R"(3,{"UserName":"@@past-count"}],"Count":3, "BaseResponse":{"Ret":0}})",
      out));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].UserName, "@@a");
  EXPECT_EQ(out[0].NickName, utf8_to_ansi("café 😀"));
  ASSERT_EQ(out[0].member_count(), 1);
  EXPECT_EQ(out[0].members[0].NickName(), utf8_to_ansi("運"));
  EXPECT_EQ(out[0].members[0].DisplayName(), "");
  EXPECT_EQ(out[1].NickName, utf8_to_ansi("誠,...")) << "the second element has no NickName";
  EXPECT_EQ(out[1].member_count(), 2);
  EXPECT_EQ(out[2].NickName, ",...");
  EXPECT_EQ(out[2].UserName, "");

  for (const char* bad : {"", "[1]", R"({"Count":1,"ContactList":[{"UserName":"@@a",}]})",
                          R"({"Count":1,"ContactList":[{"UserName":"@@a"}])",
                          R"({"Count":1,"ContactList":[{"UserName":"@@a\q"}]})"}) {
    out.clear();
    EXPECT_FALSE(decode_batch(bad, out)) << bad;
    EXPECT_TRUE(out.empty()) << bad;
  }
}

}  // namespace
}  // namespace mirvo::wechat
