/*
 * Checks the text helpers (searching, URL and Base64 encoding, MD5, conversion between UTF-8,
 * UTF-16 and the local code page), then the log file and the notices shown to the user. The
 * helpers are compared with fixed results, with most weight on buffers that are too small and
 * characters that must not be split. The log and notice tests go through app(), where a notice
 * waits until a sink is installed.
 */
#include "core/text_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "core/app_state.h"
#include "tests/support/test_env.h"

namespace mirvo {
namespace {

// The result is the index just past the match: in "aab" the match starts at 1 and is 2 long,
// giving 3. An empty or null argument, or a needle longer than the text, gives -1.
TEST(FindAfter, Cases) {
  EXPECT_EQ(find_after("aab", "ab"), 3);
  EXPECT_EQ(find_after("xauthorization\":\"v", "authorization\":\""), 17);
  EXPECT_EQ(find_after("abc", ""), -1);
  EXPECT_EQ(find_after("", "a"), -1);
  EXPECT_EQ(find_after("abc", "abcd"), -1);
  EXPECT_EQ(find_after(nullptr, "a"), -1);
  std::string v;
  EXPECT_TRUE(cut_between("k=\"val\",x", "k=\"", "\"", v));
  EXPECT_EQ(v, "val");
  // Without the closing mark there is no result, even though the opening one was found.
  EXPECT_FALSE(cut_between("k=\"val", "k=\"", "\"", v));
}

// Some characters are escaped before any percent-encoding: LF becomes %5c%5cn, tab %5c%5ct, and CR
// adds nothing, so "a b\r\nc" ends in %5c%5cnc. A quote or backslash gets three %5c and then
// stands unencoded. Other characters outside the unreserved set are written as their UTF-8 bytes,
// and a space becomes +.
TEST(UrlEncode, Rows) {
  struct Case {
    std::u16string in;
    std::u16string out;
  } cases[] = {
      {u"a b\r\nc", u"a+b%5c%5cnc"},
      {u"\u4E2D", u"%E4%B8%AD"},
      {u"\"", u"%5c%5c%5c\""},
      {u"\\", u"%5c%5c%5c\\"},
      {u"\t", u"%5c%5ct"},
      {u"-_.!~*'()", u"-_.!~*'()"},
      {u"/&=", u"%2F%26%3D"},
      {u"\u00E9", u"%C3%A9"},
      // Surrogate halves are encoded one unit at a time.
      {u"\U0001F604", u"%ED%A0%BD%ED%B8%84"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_encode_component(c.in), c.out);
}

// Lengths 0 to 6 cover every remainder of 3: one byte left over gives "==", two give "=", none
// gives no padding.
TEST(Base64, Rfc4648Vectors) {
  const char* in[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
  const char* out[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(base64_encode(std::string_view(in[i])), out[i]);
}

TEST(Md5, Rfc1321Vectors) {
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5_hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
  // 80 digits are more than one 64-byte block, so this input alone carries the state from one
  // block to the next.
  EXPECT_EQ(md5_hex("12345678901234567890123456789012345678901234567890123456789012345678901234"
                    "567890"),
            "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(Encoding, LocalCodePageRoundTrips) {
  // Covers two-byte and one-byte characters, U+2005, which needs four bytes, and an emoji that is
  // two UTF-16 units.
  std::u16string w = u"中文abc\u2005\U0001F604";
  std::string a = wide_to_ansi(w);
  EXPECT_EQ(a.substr(0, 4), "\xD6\xD0\xCE\xC4");             // GBK bytes stay GBK
  EXPECT_NE(a.find("\x81\x36\xA4\x31"), std::string::npos);  // U+2005 survives
  EXPECT_EQ(ansi_to_wide(a), w);
  EXPECT_EQ(utf8_to_ansi(ansi_to_utf8(a)), a);
  EXPECT_EQ(utf8_to_wide("\xE4\xB8\xAD"), u"中");
  // Invalid UTF-8 is replaced, not dropped silently or overrun.
  EXPECT_EQ(utf8_to_wide("a\xFF"
                         "b"),
            u"a\uFFFDb");
}

TEST(Encoding, InPlaceKeepsTextThatDoesNotFit) {
  std::string chinese;
  for (int i = 0; i < 1500; ++i) chinese += "\xD6\xD0";  // 3,000 bytes, 4,500 in UTF-8
  std::vector<char> buf(4000, '\0');
  std::memcpy(buf.data(), chinese.data(), chinese.size());
  // 4,500 bytes and the terminator do not fit into 4,000, so the buffer is left alone and not cut.
  ansi_to_utf8_in_place(buf.data(), buf.size());
  EXPECT_EQ(std::string(buf.data()), chinese);

  // Exactly enough: 4,500 bytes plus the terminator.
  std::vector<char> big(4501, '\0');
  std::memcpy(big.data(), chinese.data(), chinese.size());
  ansi_to_utf8_in_place(big.data(), big.size());
  EXPECT_EQ(std::string(big.data()).size(), 4500u);
  utf8_to_ansi_in_place(big.data(), big.size());
  EXPECT_EQ(std::string(big.data()), chinese);
}

TEST(Encoding, BufferFormsRespectCapacity) {
  char16_t out[4];
  // This capacity leaves out the terminator: 3 units are written and out[3] holds the zero. The
  // literal is split because a, b and c would otherwise be read as part of the hex escape.
  EXPECT_EQ(ansi_to_wide("\xD6\xD0\xCE\xC4"
                         "abc",
                         3, out),
            3);
  EXPECT_EQ(out[3], 0);
  EXPECT_EQ(std::u16string(out), u"中文a");
  char narrow[4];
  // Here the capacity includes the terminator: both characters would need 5 bytes and there are 4.
  // The result counts characters, so it is 1 although 2 bytes were written.
  EXPECT_EQ(wide_to_ansi(u"中文", narrow, sizeof narrow), 1);
  EXPECT_STREQ(narrow, "\xD6\xD0");  // cut at a character boundary
  EXPECT_EQ(wide_to_ansi(nullptr, narrow, sizeof narrow), 0);
  // Gives the length of the longest prefix of whole characters within the limit. After "a" only 3
  // bytes remain for a four-byte character, so the result is 1.
  EXPECT_EQ(ansi_prefix("a\x81\x36\xA4\x31"
                        "b",
                        4),
            1u);
  EXPECT_EQ(utf8_prefix("a\xE4\xB8\xAD", 3), 1u);
}

class LogTest : public test::TestEnv {};

TEST_F(LogTest, ConcurrentEntriesStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) write_log("thread " + std::to_string(t) + " entry");
    });
  for (auto& th : threads) th.join();
  std::istringstream in(read_file(app().log_file_name));
  std::string line;
  int entries = 0;
  // An entry is a time line followed by a text line. Entries mixed by two threads would break this
  // pairing and fail one of the checks.
  while (std::getline(in, line)) {
    ASSERT_EQ(line.size(), 9u);  // "HH:MM:SS\r"
    ASSERT_EQ(line[2], ':');
    ASSERT_TRUE(std::getline(in, line));
    ASSERT_EQ(line.rfind("thread ", 0), 0u) << line;
    ++entries;
  }
  EXPECT_EQ(entries, 800);
}

TEST_F(LogTest, NoticeReachesSinkInstalledLater) {
  post_main_notice(u"first");
  post_main_notice(u"登录失败，请重试");
  std::vector<std::u16string> got;
  app().set_notice_sink([&](const std::u16string& t) { got.push_back(t); });
  // A sink is installed by now, so this goes straight to it, cut from 3,000 to 1,999 units.
  post_main_notice(std::u16string(3000, u'x'));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], u"登录失败，请重试");  // latest pending text wins
  EXPECT_EQ(got[1].size(), 1999u);
}

// Seen by the sink below without going through its own (maybe freed) captures.
std::weak_ptr<int> g_sink_capture;
bool g_capture_alive_after_removal = false;

TEST_F(LogTest, SinkRemovedDuringItsCallKeepsItsCaptures) {
  // Once with a pending notice delivered by the install, once by a post.
  for (bool pending : {true, false}) {
    app().set_notice_sink(nullptr);
    g_capture_alive_after_removal = false;
    auto capture = std::make_shared<int>(1);
    g_sink_capture = capture;
    // The sink removes itself and then looks whether its capture still lives. That holds only if
    // the caller keeps the sink alive until the call returns.
    NoticeSink sink = [capture](const std::u16string&) {
      app().set_notice_sink(nullptr);
      g_capture_alive_after_removal = !g_sink_capture.expired();
    };
    // Leaves the sink as the only owner. It is moved below for the same reason: a copy kept here
    // would hold the capture and hide a failure.
    capture.reset();
    if (pending) {
      post_main_notice(u"waiting");
      app().set_notice_sink(std::move(sink));
    } else {
      app().set_notice_sink(std::move(sink));
      post_main_notice(u"now");
    }
    EXPECT_TRUE(g_capture_alive_after_removal) << pending;
    // Once the call is over, nothing may hold on to the removed sink.
    EXPECT_TRUE(g_sink_capture.expired()) << pending;
  }
}

}  // namespace
}  // namespace mirvo
