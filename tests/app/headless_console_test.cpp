#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/headless.h"
#include "core/events.h"
#include "core/text_util.h"
#include "tests/support/test_env.h"

namespace mirvo::cli {
namespace {

class HeadlessConsoleTest : public test::TestEnv {
 protected:
  std::vector<std::string> lines;
  // Made after the fresh process state, whose event and notice sinks it sets.
  HeadlessRunner make_runner() {
    return HeadlessRunner(
        Options{}, "",
        Output{[this](const std::string& l) { lines.push_back(l); }, [](const std::string&) {}});
  }
};

// What a contact writes reaches the operator's terminal: it must not be able
// to move the cursor, recolour or retitle it, or ring its bell.
TEST_F(HeadlessConsoleTest, ControlCharactersFromOutsideNeverReachTheTerminal) {
  HeadlessRunner runner = make_runner();
  emit_event(Event::MessageReceived, "@u1 1 \x1b[2J\x1b]0;owned\x07 運/誠 é ° © 😀\r\nnext\tline");
  emit_event(Event::AnswerDelivered,
             "@u1 \xc2\x9b"
             "31m red");  // C1 CSI in UTF-8
  post_main_notice(u"notice\u001b[1A up");
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& l : lines) {
    for (unsigned char c : l) EXPECT_FALSE(c < 0x20 && c != '\t') << l;
    EXPECT_EQ(l.find("\xc2\x9b"), std::string::npos) << l;
  }
  // Everything printable stays, a line break shows as ↵.
  EXPECT_NE(lines[0].find("[2J"), std::string::npos);
  EXPECT_NE(lines[0].find("運/誠 é ° © 😀↵next\tline"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("31m red"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("notice"), std::string::npos) << lines[2];
}

}  // namespace
}  // namespace mirvo::cli
