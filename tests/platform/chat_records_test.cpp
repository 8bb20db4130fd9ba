#include "automation/chat_records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "core/app_state.h"
#include "core/journal.h"
#include "core/metrics.h"
#include "core/text_util.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/test_env.h"
#include "tests/support/unprivileged.h"

namespace mirvo {
namespace {

// A batch of entries for one chat. Writing does not empty it, so a second write() offers the same
// batch again, which the retry tests rely on.
struct Ring {
  explicit Ring(std::string nick) : nickname(std::move(nick)) {}
  std::string nickname;
  std::vector<wechat::HistoryEntry> entries;
  // Takes the text, then the time as "YYYY-MM-DD hh:mm:ss", then the sender, in the order the
  // entry's fields are filled.
  void add(std::u16string t, std::u16string stamp, std::u16string who) {
    entries.push_back({std::move(t), std::move(stamp), std::move(who)});
  }
  bool write(ChatKind kind = ChatKind::kFriend, std::string_view wxuin = "12345") const {
    return write_chat_record(nickname, entries, kind, wxuin);
  }
};

class ChatRecordTest : public test::TestEnv {
 protected:
  // Uses the same account number as the default in Ring::write(), so both mean the same file.
  std::string path(const std::string& nick, ChatKind kind = ChatKind::kFriend) {
    return chat_record_path(nick, kind, "12345");
  }
  std::vector<std::u16string> notices;
  void SetUp() override {
    TestEnv::SetUp();
    app().set_notice_sink([this](const std::u16string& t) { notices.push_back(t); });
  }
};

TEST(ChatRecordHelpers, SplitAndHash) {
  // The well-known MD5 of "abc", in upper case; file names are built from this form.
  EXPECT_EQ(nickname_hash("abc"), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(split_time(u"2024-01-02 03:04:05"),
            (std::pair<std::u16string, std::u16string>(u"2024-01-02", u"03:04:05")));
  // Without a space there is no time part, and the second half is empty.
  EXPECT_EQ(split_time(u"nodate").second, u"");
  using H = std::array<std::string, 3>;
  EXPECT_EQ(split_header("a\r\nb\r\nc\r\nrest"), (H{"a", "b", "c"}));
  // A line counts only when its line break is there, so the unfinished "b" is dropped.
  EXPECT_EQ(split_header("a\r\nb"), (H{"a", "", ""}));
  EXPECT_EQ(split_header(""), (H{"", "", ""}));
}

TEST_F(ChatRecordTest, NewFileAcrossMidnightThenSameDayBatch) {
  const std::string nick = A(u"张三");
  Ring r(nick);
  r.add(u"你好", u"2024-01-01 23:59:58", u"张三");
  r.add(u"line1\r\nline2", u"2024-01-02 00:00:01", u"我");
  r.add(u"ok", u"2024-01-02 00:00:09", u"张三");
  r.write();

  EXPECT_TRUE(directory_exists(dir() + "12345"));
  const std::string file = dir() + "12345/" + nickname_hash(nick) + ".txt";
  ASSERT_EQ(path(nick), file);
  // The header carries the time of the last entry in the batch, not the first. A date line is
  // written where the day changes, so this batch across midnight has two.
  std::string expected = nick + "\r\n2024-01-02\r\n00:00:09\r\n" + "\r\n@[@ 2024-01-01 @]@\r\n" +
                         "#[#" + nick + " (23:59:58)\r\n" + A(u"你好") + "#]#\r\n\r\n" +
                         "\r\n@[@ 2024-01-02 @]@\r\n" + "#[#" + A(u"我") +
                         " (00:00:01)\r\nline1\r\nline2#]#\r\n\r\n" + "#[#" + nick +
                         " (00:00:09)\r\nok#]#\r\n\r\n";
  EXPECT_EQ(read_file(file), expected);

  Ring same(nick);
  same.add(u"again", u"2024-01-02 08:00:00", u"张三");
  same.write();
  std::string after = expected + "#[#" + nick + " (08:00:00)\r\nagain#]#\r\n\r\n";
  // The day is unchanged, so no new date line appears. The header's date and time are replaced in
  // place: 10 + 2 + 8 + 2 = 22 bytes after the nickname and its line break, the same length as
  // before, so nothing behind them moves.
  after.replace(nick.size() + 2, 22, "2024-01-02\r\n08:00:00\r\n");
  EXPECT_EQ(read_file(file), after);
  EXPECT_TRUE(notices.empty());
}

TEST_F(ChatRecordTest, GroupFileNameAndLongEntry) {
  Ring r("team");
  std::u16string big(20000, u'x');
  r.add(big, u"2024-05-05 10:00:00", u"team");
  r.write(ChatKind::kGroup);
  const std::string file = dir() + "12345/group_" + nickname_hash("team") + ".txt";
  EXPECT_EQ(path("team", ChatKind::kGroup), file);
  std::string content = read_file(file);
  // The line break before the text and the mark after it show that the 20000 characters were
  // neither cut nor split.
  EXPECT_NE(content.find("\r\n" + std::string(20000, 'x') + "#]#\r\n\r\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir() + "12345/" + nickname_hash("team") + ".txt"));
}

TEST_F(ChatRecordTest, FullFileBoundary) {
  std::filesystem::create_directory(dir() + "12345");
  Ring r("bob");
  r.add(u"new", u"2024-01-01 10:00:00", u"bob");
  const std::string header = "bob\r\n2023-12-31\r\n09:00:00\r\n";
  // A file of exactly kChatRecordFull bytes takes nothing more. One byte less still takes the
  // whole batch, even though that carries it past the limit.
  for (std::size_t size : {kChatRecordFull, kChatRecordFull - 1}) {
    notices.clear();
    std::string old = header + std::string(size - header.size(), 'z');
    write_file(path("bob"), old);
    r.write();
    std::string now = read_file(path("bob"));
    if (size == kChatRecordFull) {
      EXPECT_EQ(now, old);
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0], u"聊天记录已满，请备份或者删除记录文件");
    } else {
      EXPECT_TRUE(notices.empty());
      // The date line takes 22 bytes and the entry 29; the header keeps its length.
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
  r.write();
  EXPECT_EQ(read_file(path("amy")),
            "amy\r\n12\r\n@[@ 2024-01-01 @]@\r\n#[#amy (10:00:00)\r\nhi#]#\r\n\r\n");
  // An empty file is started as new.
  write_file(path("amy"), "");
  r.write();
  EXPECT_EQ(read_file(path("amy")),
            "amy\r\n2024-01-01\r\n10:00:00\r\n\r\n@[@ 2024-01-01 @]@\r\n#[#amy (10:00:00)\r\nhi#]#"
            "\r\n\r\n");
}

TEST_F(ChatRecordTest, UnwritableFolderIsLoggedAndNoticedOnce) {
  // A plain file where the account folder should be.
  write_file(dir() + "12345", "x");
  Ring r("bob");
  r.add(u"hi", u"2024-01-01 10:00:00", u"bob");
  r.write();
  r.write();
  // Both writes failed, but the user is told once.
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_NE(read_file(app().log_file_name).find("cannot create folder"), std::string::npos);
  // An account number that is not digits never names a folder.
  r.write(ChatKind::kFriend, "../x");
  EXPECT_FALSE(std::filesystem::exists(dir() + "../x"));
}

TEST_F(ChatRecordTest, UnreadableFileIsNeverReplaced) {
  std::filesystem::create_directory(dir() + "12345");
  const std::string old = "bob\r\n2023-12-31\r\n09:00:00\r\n#[#bob (09:00:00)\r\nkept#]#\r\n\r\n";
  write_file(path("bob"), old);
  Ring r("bob");
  r.add(u"new", u"2024-01-01 10:00:00", u"bob");
  {
    // The file is unreadable just inside this block, so its content can be compared afterwards.
    // Taking a failed read for an empty file would start a new one over the kept entries.
    test::UnreadableFile guard(path("bob"));
    EXPECT_FALSE(r.write());
    EXPECT_FALSE(r.write());
  }
  EXPECT_EQ(read_file(path("bob")), old);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], u"聊天记录文件无法读取，新的记录未写入，请检查文件权限");
}

TEST_F(ChatRecordTest, FailedWriteLeavesTheFileAsItWas) {
  std::filesystem::create_directory(dir() + "12345");
  const std::string old = "bob\r\n2023-12-31\r\n09:00:00\r\n#[#bob (09:00:00)\r\nkept#]#\r\n\r\n";
  write_file(path("bob"), old);
  Ring r("bob");
  for (int i = 0; i < 50; ++i) r.add(u"entry é運😀", u"2024-01-01 10:00:00", u"bob");
  {
    test::FileSizeLimit full(old.size() + 100);  // the batch starts to land, then the disk is full
    EXPECT_FALSE(r.write());
    Ring fresh("amy");  // a new file is not left behind half made
    fresh.add(u"x", u"2024-01-01 10:00:00", u"amy");
    for (int i = 0; i < 20; ++i)
      fresh.add(std::u16string(20, u'y'), u"2024-01-01 10:00:00", u"amy");
    EXPECT_FALSE(fresh.write());
    EXPECT_FALSE(std::filesystem::exists(path("amy")));
  }
  EXPECT_EQ(read_file(path("bob")), old);
  EXPECT_EQ(metrics().chat_record_write_failures, 2u);
  ASSERT_EQ(notices.size(), 1u);  // told once
  EXPECT_EQ(notices[0], u"聊天记录写入失败（磁盘已满或出错），记录暂存在内存中，稍后重试");
  EXPECT_NE(read_file(app().log_file_name).find("cannot write"), std::string::npos);
  // Room again: the same batch goes in whole.
  EXPECT_TRUE(r.write());
  EXPECT_EQ(read_file(path("bob")).substr(0, 27), "bob\r\n2024-01-01\r\n10:00:00\r\n");
}

TEST_F(ChatRecordTest, RingIsKeptWhileWritesFail) {
  auto& w = wechat::wx();
  wechat::change_live_session([](wechat::LiveSession& l) { l.credentials.wxuin = "12345"; });
  wechat::FriendRecord f;
  f.UserName = "@f1";
  f.NickName = "bob";
  w.friends.push_back(std::move(f));
  // A plain file where the account folder should be: every write fails.
  write_file(dir() + "12345", "x");
  for (int i = 0; i < 150; ++i) record_history(u"m" + ansi_to_wide(std::to_string(i)), u"@f1", 0);
  EXPECT_EQ(w.friends[0].history_count, 150);
  std::filesystem::remove(dir() + "12345");
  for (int i = 150; i < 200; ++i) record_history(u"m" + ansi_to_wide(std::to_string(i)), u"@f1", 0);
  EXPECT_EQ(w.friends[0].history_count, 0);
  const std::string file = read_file(path("bob"));
  for (int i : {0, 99, 100, 199})
    EXPECT_NE(file.find(")\r\nm" + std::to_string(i) + "#]#"), std::string::npos) << i;
}

TEST_F(ChatRecordTest, EntriesNotInTheirFileComeBackFromTheJournalEachOnce) {
  // The start of a process: its settings, the account and the journal.
  auto account = [this] {
    app().settings.program_dir = dir();
    wechat::change_live_session([](wechat::LiveSession& l) { l.credentials.wxuin = "12345"; });
    wechat::FriendRecord f;
    f.UserName = "@f1";
    f.NickName = "bob";
    wechat::wx().friends.push_back(std::move(f));
    return open_journal("journal_0", "12345");
  };
  account();
  auto text = [](int i) { return u"運誠é " + ansi_to_wide(std::to_string(i)); };
  for (int i = 0; i < 150; ++i) record_history(text(i), u"@f1", 86400 + i);
  // Ring 100-149 journaled; a crash right after 100-119 reached the file,
  // before their marks.
  const auto& f = wechat::wx().friends[0];
  ASSERT_EQ(f.history_count, 50);
  ASSERT_TRUE(write_chat_record("bob", std::span(f.history).first(20), ChatKind::kFriend, "12345"));
  close_journal();
  reset_app();

  JournalOpened o = account();
  ASSERT_EQ(o.pending.size(), 50u);
  EXPECT_EQ(replay_record_entries(o.pending, "12345"), 30);
  // A message taken up again is recorded only when its file does not hold it.
  record_history(text(149), u"@f1", 86400 + 149, true);
  record_history(text(150), u"@f1", 86400 + 150, true);
  EXPECT_EQ(wechat::wx().friends[0].history_count, 1);
  const std::string file = read_file(path("bob"));
  for (int i = 0; i < 150; ++i) {
    const std::string block = ")\r\n" + wide_to_ansi(text(i)) + "#]#";
    std::size_t first = file.find(block);
    ASSERT_NE(first, std::string::npos) << i;
    EXPECT_EQ(file.find(block, first + 1), std::string::npos) << i;
  }
  close_journal();
  reset_app();
  EXPECT_EQ(account().pending.size(), 1u);  // 150, still in its ring
}

TEST_F(ChatRecordTest, RecordHistoryFillsRingAndFlushesAtHundred) {
  setenv("TZ", "UTC", 1);
  tzset();
  auto& w = wechat::wx();
  wechat::change_live_session([](wechat::LiveSession& l) { l.credentials.wxuin = "12345"; });
  wechat::FriendRecord f;
  f.UserName = "@f1";
  f.NickName = "bob";
  f.last_reply = u"old reply";
  w.friends.push_back(std::move(f));
  wechat::GroupRecord g;
  g.UserName = "@@g1";
  g.NickName = "team";
  w.groups.push_back(std::move(g));

  EXPECT_EQ(record_history(u"lost", u"@nobody", 0), -1);
  EXPECT_EQ(w.HistoryChanged.load(), 0);

  EXPECT_EQ(record_history(u"hi all", u"@@g1", 86400), 0);
  EXPECT_EQ(w.groups[0].history_count, 1);
  EXPECT_EQ(w.groups[0].history[0].sender, u"team");
  EXPECT_EQ(w.groups[0].history[0].time, u"1970-01-02 00:00:00");

  for (int i = 0; i < 99; ++i) {
    ASSERT_EQ(record_history(u"m" + ansi_to_wide(std::to_string(i)), u"@f1", 3600 + i), 0);
  }
  EXPECT_EQ(w.friends[0].history_count, 99);
  EXPECT_FALSE(std::filesystem::exists(path("bob")));
  EXPECT_EQ(w.friends[0].last_reply, u"");
  EXPECT_EQ(w.friends[0].last_msg, u"m98");
  EXPECT_EQ(w.friends[0].last_time, u"01:01:38");
  EXPECT_EQ(w.HistoryChanged.load(), 1);

  record_history(u"m99", u"@f1", 3600 + 99);
  EXPECT_EQ(w.friends[0].history_count, 0);
  const std::string file = read_file(path("bob"));
  EXPECT_EQ(file.substr(0, 27), "bob\r\n1970-01-01\r\n01:01:39\r\n");
  EXPECT_NE(file.find("#[#bob (01:00:00)\r\nm0#]#"), std::string::npos);
  EXPECT_NE(file.find("#[#bob (01:01:39)\r\nm99#]#\r\n\r\n"), std::string::npos);
  // The next message starts the ring again; nothing more is written yet.
  record_history(u"m100", u"@f1", 3600 + 100);
  EXPECT_EQ(w.friends[0].history_count, 1);
  EXPECT_EQ(read_file(path("bob")), file);
}

}  // namespace
}  // namespace mirvo
