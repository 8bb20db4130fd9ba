#include "automation/chat_records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "core/app_state.h"
#include "core/text_util.h"
#include "tests/support/test_env.h"

namespace mirvo {
namespace {

struct Ring {
  explicit Ring(std::string nick) : nickname(std::move(nick)) {}
  std::string nickname;
  std::vector<std::u16string> text, time, sender;
  void add(std::u16string t, std::u16string stamp, std::u16string who) {
    text.push_back(std::move(t));
    time.push_back(std::move(stamp));
    sender.push_back(std::move(who));
  }
  HistoryView view() const {
    return {nickname, text.data(), time.data(), sender.data(), static_cast<int>(text.size())};
  }
};

class ChatRecordTest : public test::TestEnv {
 protected:
  std::string path(const std::string& nick, ChatKind kind = ChatKind::kFriend) {
    return chat_record_path(nick, kind, u"12345");
  }
  std::vector<std::u16string> notices;
  void SetUp() override {
    TestEnv::SetUp();
    app().set_notice_sink([this](const std::u16string& t) { notices.push_back(t); });
  }
};

TEST(ChatRecordHelpers, SplitAndHash) {
  EXPECT_EQ(nickname_hash("abc"), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(split_time(u"2024-01-02 03:04:05"),
            (std::pair<std::u16string, std::u16string>(u"2024-01-02", u"03:04:05")));
  EXPECT_EQ(split_time(u"nodate").second, u"");
  using H = std::array<std::string, 3>;
  EXPECT_EQ(split_header("a\r\nb\r\nc\r\nrest"), (H{"a", "b", "c"}));
  EXPECT_EQ(split_header("a\r\nb"), (H{"a", "", ""}));
  EXPECT_EQ(split_header(""), (H{"", "", ""}));
}

TEST_F(ChatRecordTest, NewFileAcrossMidnightThenSameDayBatch) {
  const std::string nick = A(u"张三");
  Ring r(nick);
  r.add(u"你好", u"2024-01-01 23:59:58", u"张三");
  r.add(u"line1\r\nline2", u"2024-01-02 00:00:01", u"我");
  r.add(u"ok", u"2024-01-02 00:00:09", u"张三");
  write_chat_record(r.view(), ChatKind::kFriend, u"12345");

  EXPECT_TRUE(directory_exists(dir() + "12345"));
  const std::string file = dir() + "12345/" + nickname_hash(nick) + ".txt";
  ASSERT_EQ(path(nick), file);
  std::string expected = nick + "\r\n2024-01-02\r\n00:00:09\r\n" +
                         "\r\n@[@ 2024-01-01 @]@\r\n" + "#[#" + nick + " (23:59:58)\r\n" +
                         A(u"你好") + "#]#\r\n\r\n" + "\r\n@[@ 2024-01-02 @]@\r\n" + "#[#" +
                         A(u"我") + " (00:00:01)\r\nline1\r\nline2#]#\r\n\r\n" + "#[#" + nick +
                         " (00:00:09)\r\nok#]#\r\n\r\n";
  EXPECT_EQ(read_file(file), expected);

  Ring same(nick);
  same.add(u"again", u"2024-01-02 08:00:00", u"张三");
  write_chat_record(same.view(), ChatKind::kFriend, u"12345");
  std::string after = expected + "#[#" + nick + " (08:00:00)\r\nagain#]#\r\n\r\n";
  after.replace(nick.size() + 2, 22, "2024-01-02\r\n08:00:00\r\n");
  EXPECT_EQ(read_file(file), after);
  EXPECT_TRUE(notices.empty());
}

TEST_F(ChatRecordTest, GroupFileNameAndLongEntry) {
  Ring r("team");
  std::u16string big(20000, u'x');
  r.add(big, u"2024-05-05 10:00:00", u"team");
  write_chat_record(r.view(), ChatKind::kGroup, u"12345");
  const std::string file = dir() + "12345/group_" + nickname_hash("team") + ".txt";
  EXPECT_EQ(path("team", ChatKind::kGroup), file);
  std::string content = read_file(file);
  EXPECT_NE(content.find("\r\n" + std::string(20000, 'x') + "#]#\r\n\r\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir() + "12345/" + nickname_hash("team") + ".txt"));
}

TEST_F(ChatRecordTest, FullFileBoundary) {
  std::filesystem::create_directory(dir() + "12345");
  Ring r("bob");
  r.add(u"new", u"2024-01-01 10:00:00", u"bob");
  const std::string header = "bob\r\n2023-12-31\r\n09:00:00\r\n";
  for (std::size_t size : {kChatRecordFull, kChatRecordFull - 1}) {
    notices.clear();
    std::string old = header + std::string(size - header.size(), 'z');
    write_file(path("bob"), old);
    write_chat_record(r.view(), ChatKind::kFriend, u"12345");
    std::string now = read_file(path("bob"));
    if (size == kChatRecordFull) {
      EXPECT_EQ(now, old);
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0], u"聊天记录已满，请备份或者删除记录文件");
    } else {
      EXPECT_TRUE(notices.empty());
      EXPECT_EQ(now.size(), size + 51);
      EXPECT_EQ(now.substr(0, header.size()), "bob\r\n2024-01-01\r\n10:00:00\r\n");
      EXPECT_EQ(now.substr(header.size(), size - header.size()), old.substr(header.size()));
    }
  }
}

TEST_F(ChatRecordTest, ShortOrEmptyExistingFiles) {
  std::filesystem::create_directory(dir() + "12345");
  Ring r("amy");
  r.add(u"hi", u"2024-01-01 10:00:00", u"amy");
  // A header of one line: the entry opens a date line and the header is not
  // rewritten, so the earlier bytes stay as they were.
  write_file(path("amy"), "amy\r\n12");
  write_chat_record(r.view(), ChatKind::kFriend, u"12345");
  EXPECT_EQ(read_file(path("amy")),
            "amy\r\n12\r\n@[@ 2024-01-01 @]@\r\n#[#amy (10:00:00)\r\nhi#]#\r\n\r\n");
  // An empty file is started as new.
  write_file(path("amy"), "");
  write_chat_record(r.view(), ChatKind::kFriend, u"12345");
  EXPECT_EQ(read_file(path("amy")),
            "amy\r\n2024-01-01\r\n10:00:00\r\n\r\n@[@ 2024-01-01 @]@\r\n#[#amy (10:00:00)\r\nhi#]#"
            "\r\n\r\n");
}

TEST_F(ChatRecordTest, UnwritableFolderIsLoggedAndNoticedOnce) {
  // A plain file where the account folder should be.
  write_file(dir() + "12345", "x");
  Ring r("bob");
  r.add(u"hi", u"2024-01-01 10:00:00", u"bob");
  write_chat_record(r.view(), ChatKind::kFriend, u"12345");
  write_chat_record(r.view(), ChatKind::kFriend, u"12345");
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_NE(read_file(app().log_file_name).find("cannot create folder"), std::string::npos);
  // An account number that is not digits never names a folder.
  write_chat_record(r.view(), ChatKind::kFriend, u"../x");
  EXPECT_FALSE(std::filesystem::exists(dir() + "../x"));
}

}  // namespace
}  // namespace mirvo
