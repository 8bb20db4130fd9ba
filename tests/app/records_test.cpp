#include "app/records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "automation/chat_records.h"
#include "core/text_util.h"
#include "tests/support/test_env.h"

namespace mirvo::cli {
namespace {

class RecordsCommandTest : public test::TestEnv {
 protected:
  void SetUp() override {
    TestEnv::SetUp();
    // The command reads settings.ini like the robot: point it at this folder.
    write_file("settings.ini", "[files]\nprogram_dir = " + dir() + "\n");
    // The second text holds \r\n, which the printing test expects back as a plain \n.
    write_chat_record(A(u"張誠"),
                      std::vector<wechat::HistoryEntry>{
                          {u"運/誠 é ° © 😀", u"2024-01-01 09:00:00", u"張誠"},
                          {u"好的\r\n谢谢", u"2024-01-02 10:00:00", u"小助手"},
                      },
                      ChatKind::kFriend, "12345");
    write_chat_record(
        A(u"張誠"), std::vector<wechat::HistoryEntry>{{u"群里好", u"2024-02-01 09:00:00", u"張誠"}},
        ChatKind::kGroup, "12345");
  }

  // Both streams are emptied first, so a test can run the command several times and each check
  // sees the text of the latest run alone.
  int run(const std::vector<std::string>& args, bool colour = false) {
    out.str("");
    err.str("");
    return run_records(args, out, err, colour);
  }
  std::ostringstream out, err;
  const std::string friend_file = nickname_hash(A(u"張誠")) + ".txt";
};

TEST_F(RecordsCommandTest, ListsNewestFirstInUtf8) {
  ASSERT_EQ(run({}), 0) << err.str();
  EXPECT_EQ(out.str(), "張誠\t2024-02-01\t09:00:00\tgroup_" + friend_file + "\n" +
                           "張誠\t2024-01-02\t10:00:00\t" + friend_file + "\n");
}

TEST_F(RecordsCommandTest, PrintsAConversationByNameOrFile) {
  const std::string pad(34, ' ');
  const std::string friend_part = "張誠 (" + friend_file + ")\n\n" + pad +
                                  " 2024-01-01 \n\n張誠 (09:00:00)\n運/誠 é ° © 😀\n\n" + pad +
                                  " 2024-01-02 \n\n小助手 (10:00:00)\n好的\n谢谢\n\n";
  // Cutting the name to 32 characters drops ".txt" and leaves the bare hash, which selects the
  // friend's file without the group's.
  ASSERT_EQ(run({"--account-folder", dir() + "12345", friend_file.substr(0, 32)}), 0) << err.str();
  EXPECT_EQ(out.str(), friend_part);

  // The nickname names the friend's and the group's file.
  ASSERT_EQ(run({"張誠"}), 0) << err.str();
  // The friend's part comes first, with an extra line break before the group's, although the
  // listing puts the newer group conversation on top.
  EXPECT_EQ(out.str(), friend_part + "\n張誠 (group_" + friend_file + ")\n\n" + pad +
                           " 2024-02-01 \n\n張誠 (09:00:00)\n群里好\n\n");

  ASSERT_EQ(run({friend_file}, true), 0);
  EXPECT_NE(out.str().find("\x1b[32m張誠 (09:00:00)\x1b[0m\n"), std::string::npos);
  EXPECT_NE(out.str().find("\x1b[34m小助手 (10:00:00)\x1b[0m\n"), std::string::npos);
}

TEST_F(RecordsCommandTest, ControlCharactersAreNotPassedToTheTerminal) {
  write_chat_record(
      "evil", std::vector<wechat::HistoryEntry>{{u"a\x1b[2Jb\rc", u"2024-01-01 09:00:00", u"x"}},
      ChatKind::kFriend, "12345");
  ASSERT_EQ(run({"evil"}), 0);
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos);
  EXPECT_NE(out.str().find("a\xEF\xBF\xBD[2Jb\nc"), std::string::npos);

  // A name whose emoji markup names ESC and BEL: it would set the terminal's
  // title and clear the screen if the markup were shown after the cleaning.
  const std::string esc = A(u"<span class=\"emoji emoji1b\"></span>");
  const std::string name = esc + "]0;owned" + A(u"<span class=\"emoji emoji7\"></span>") + esc +
                           "[2J" + A(u"李四<span class=\"emoji emoji1f604\"></span>");
  write_chat_record(name,
                    std::vector<wechat::HistoryEntry>{
                        {u"hi" + ansi_to_wide(esc) + u"[2J", u"2024-03-01 09:00:00", u"x"}},
                    ChatKind::kFriend, "12345");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{ansi_to_utf8(name)}}) {
    ASSERT_EQ(run(args), 0) << err.str();
    EXPECT_EQ(out.str().find('\x1b'), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find('\x07'), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("\uFFFD]0;owned\uFFFD\uFFFD[2J李四😄"), std::string::npos) << out.str();
  }
  EXPECT_NE(out.str().find("hi\uFFFD[2J"), std::string::npos) << out.str();
}

TEST_F(RecordsCommandTest, BadInputExitsWithOne) {
  std::filesystem::create_directory(dir() + "777");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "several account folders"},  // 12345 and 777
      {{"--account-folder", dir() + "none"}, "no such folder"},
      {{"--account-folder", dir() + "12345", "nobody"}, "no chat record for nobody"},
      {{"--account-folder"}, "needs a value"},
      {{"--what"}, "unexpected argument"},
      {{"a", "b"}, "unexpected argument"},
      {{"--settings", dir() + "missing.ini"}, "missing.ini"},
  };
  for (const auto& [args, message] : cases) {
    EXPECT_EQ(run(args), 1) << message;
    EXPECT_NE(err.str().find(message), std::string::npos) << err.str();
  }
  // With both account folders gone the same call fails for the opposite reason: nothing to choose
  // instead of too much.
  std::filesystem::remove_all(dir() + "777");
  std::filesystem::remove_all(dir() + "12345");
  EXPECT_EQ(run({}), 1);
  EXPECT_NE(err.str().find("no account folder"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace mirvo::cli
