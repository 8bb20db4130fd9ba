/*
 * Checks that entries appended to the journal outlive the process until they are marked done. Most
 * tests append, then call restart(), which drops everything in memory and opens the file again,
 * and look at the entries that come back as pending. Around that path they damage the file, switch
 * accounts, fill the disk, push the file past its cap and append before any file is open. Ids tie
 * the steps together: the one returned by an append is what a later journal_done or a replayed
 * entry refers to.
 */
#include "core/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/app_state.h"
#include "core/text_util.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/test_env.h"

namespace mirvo {
namespace {

class JournalTest : public test::TestEnv {
 protected:
  std::string path() const { return dir() + "journal_0"; }
  // Matches by the start of the file name, so "journal_0" finds the journal itself as well as its
  // set-aside copies, while "journal_0.bad-" finds only damaged ones.
  std::vector<std::string> set_aside(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir())) {
      std::string name = e.path().filename().string();
      if (name.rfind(prefix, 0) == 0) out.push_back(name);
    }
    return out;
  }
  // A fresh process state: what the next start finds.
  JournalOpened restart(std::string_view account = "1001") {
    // The order matters: the file is closed, then the state in memory is wiped, then the file is
    // opened, so whatever comes back can only have come from the disk.
    close_journal();
    reset_app();
    return open_journal(path(), account);
  }
};

TEST_F(JournalTest, UnfinishedEntriesComeBackAfterARestart) {
  EXPECT_TRUE(open_journal(path(), "1001").pending.empty());
  const std::u16string text = u"é°© 運誠 \U0001F600";
  const std::uint64_t a = journal_append(JournalKind::kIncoming, JournalFields().text(text).take());
  const std::uint64_t b = journal_append(JournalKind::kAnswer, "answer");
  const std::uint64_t c = journal_append(JournalKind::kRecord, "record");
  // A hold makes one more journal_done necessary. The single call for c below only takes the hold
  // back, so c is still pending after the restart along with b, while a is gone.
  journal_hold(c);
  journal_done(a);
  journal_done(c);  // still held once
  journal_sync();
  struct stat st {};
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  // The entries hold message text, so only the owner may read the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  JournalOpened again = restart();
  ASSERT_EQ(again.pending.size(), 2u);
  EXPECT_FALSE(again.damaged);
  EXPECT_EQ(again.pending[0].id, b);
  EXPECT_EQ(again.pending[0].kind, JournalKind::kAnswer);
  EXPECT_EQ(again.pending[0].body, "answer");
  EXPECT_EQ(again.pending[1].id, c);
  // New ids never meet the replayed ones, and a replayed entry is marked done by its id.
  EXPECT_GT(journal_append(JournalKind::kAnswer, "later"), c);
  journal_done(b);
  journal_done(c);
  // The hold on c didn't outlive the restart, so one journal_done was enough for it; with b done
  // too, only "later" is left.
  EXPECT_EQ(restart().pending.size(), 1u);

  // Fields carry no names: they must be read in the order and with the types they were written.
  // Reading past the last one fails.
  const std::string body = JournalFields().text(text).number(-5).text("gb").take();
  JournalFieldReader r(body);
  std::u16string t;
  std::int64_t n = 0;
  std::string s;
  EXPECT_TRUE(r.text(t) && r.number(n) && r.text(s) && r.at_end());
  EXPECT_EQ(t, text);
  EXPECT_EQ(n, -5);
  EXPECT_FALSE(r.number(n));
}

TEST_F(JournalTest, DamagedFilesAreReadUpToTheirLastWholeEntry) {
  const std::string whole =
      journal_bytes("1001", {{1, JournalKind::kIncoming, "one"}, {2, JournalKind::kAnswer, "two"}});
  std::string flipped = whole;
  // The second byte from the end lies in the body "two", so the entry's length still fits but its
  // checksum doesn't.
  flipped[flipped.size() - 2] ^= 0x40;  // the last entry's body
  std::string huge_length = whole;
  // A third entry whose length field claims 2 GiB.
  huge_length += std::string("\x00\x00\x00\x80", 4) + std::string(13, 'x');
  std::string foreign = whole;
  foreign[4] = 9;  // version 9
  // Reading stops at the first entry that isn't whole and keeps those before it: three bytes cut
  // from the end leave 1 of 2. Whenever anything is dropped, the damaged file is set aside and
  // reported, while an empty file is simply a new journal. The last row skips the first 20 bytes
  // of a second journal, its header, so that just an entry of kind 9 follows the good ones.
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t pending;
    bool aside;
  } cases[] = {
      {"whole", whole, 2, false},
      {"empty", "", 0, false},
      {"torn last entry", whole.substr(0, whole.size() - 3), 1, true},
      {"torn header", whole.substr(0, 10), 0, true},
      {"checksum of the last entry", flipped, 1, true},
      {"garbage after the entries", whole + std::string(100, '\xAB'), 2, true},
      {"garbage", std::string(5000, 'g'), 0, true},
      {"foreign version", foreign, 0, true},
      {"oversized entry length", huge_length, 2, true},
      {"unknown kind", whole + journal_bytes("1001", {{3, JournalKind(9), "x"}}).substr(20), 2,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_app();
    // Removes the previous row's journal and its set-aside copy, so that the count of copies below
    // belongs to this row.
    for (const std::string& f : set_aside("journal_0")) std::filesystem::remove(dir() + f);
    write_file(path(), c.bytes);
    JournalOpened o = open_journal(path(), "1001");
    EXPECT_EQ(o.pending.size(), c.pending);
    EXPECT_EQ(o.damaged, c.aside);
    EXPECT_EQ(set_aside("journal_0.bad-").size(), c.aside ? 1u : 0u);
    // The file is whole again: another entry is kept after the good ones.
    journal_append(JournalKind::kRecord, "after");
    EXPECT_EQ(restart().pending.size(), c.pending + 1);
    EXPECT_FALSE(restart().damaged);
  }
}

TEST_F(JournalTest, AnotherAccountsJournalIsLeftAloneAndTakenBackByIt) {
  open_journal(path(), "1001");
  journal_append(JournalKind::kIncoming, "for 1001");
  // Opening under 2002 moves the file of 1001 to a name with its account in it and starts an empty
  // one. Going back swaps them: the copy for 1001 is renamed back, not duplicated, and 2002 gets a
  // set-aside file in turn.
  JournalOpened other = restart("2002");
  EXPECT_EQ(other.foreign_account, "1001");
  EXPECT_TRUE(other.pending.empty());
  EXPECT_EQ(set_aside("journal_0.1001").size(), 1u);
  journal_append(JournalKind::kIncoming, "for 2002");

  JournalOpened back = restart("1001");
  EXPECT_EQ(back.foreign_account, "2002");
  ASSERT_EQ(back.pending.size(), 1u);
  EXPECT_EQ(back.pending[0].body, "for 1001");
  EXPECT_EQ(set_aside("journal_0.1001").size(), 0u);
  EXPECT_EQ(set_aside("journal_0.2002").size(), 1u);
}

TEST_F(JournalTest, AFullDiskIsToldOnceAndTheJournalResumesFromMemory) {
  open_journal(path(), "1001");
  journal_append(JournalKind::kIncoming, "before");
  journal_sync();
  const std::uint64_t size = std::filesystem::file_size(path());
  std::uint64_t during = 0;
  {
    // Ten spare bytes can't take a body of 100, so this append stays in memory and the journal
    // reports that it isn't durable.
    test::FileSizeLimit full(size + 10);
    during = journal_append(JournalKind::kIncoming, std::string(100, 'x'));
    journal_sync();
    EXPECT_FALSE(journal_durable());
    const std::u16string told = app().last_notice();
    EXPECT_NE(told.find(u"磁盘已满"), std::u16string::npos);
    // Clears the notice, so that a second one would show up in the check after the retry.
    app().post_notice(u"");
    fake_clock->sleep_ms(5000);
    journal_append(JournalKind::kAnswer, "still full");  // the retry fails, silently
    EXPECT_TRUE(app().last_notice().empty());
  }
  fake_clock->sleep_ms(5000);
  // The next append after the pause brings the retry, which now writes what was held in memory
  // too. All four entries come back in the order they were made.
  journal_append(JournalKind::kAnswer, "disk freed");
  EXPECT_TRUE(journal_durable());
  JournalOpened again = restart();
  ASSERT_EQ(again.pending.size(), 4u);
  EXPECT_EQ(again.pending[1].id, during);
  EXPECT_EQ(again.pending[3].body, "disk freed");
}

TEST_F(JournalTest, DoneEntriesAreCompactedAway) {
  open_journal(path(), "1001");
  const std::uint64_t kept = journal_append(JournalKind::kIncoming, "kept");
  std::size_t largest = 0;
  // The bodies add up to 10,000,000 bytes, yet the file must stay below 3 MiB at every step.
  // "kept", the oldest entry and never done, has to be carried through each compaction.
  for (int i = 0; i < 20000; ++i) {
    journal_done(journal_append(JournalKind::kIncoming, std::string(500, 'm')));
    largest = std::max(largest, journal_file_bytes());
  }
  EXPECT_LT(largest, 3u << 20);
  JournalOpened again = restart();
  ASSERT_EQ(again.pending.size(), 1u);
  EXPECT_EQ(again.pending[0].id, kept);
}

TEST_F(JournalTest, PastTheCapTheOldestUnfinishedGoAndTheUserIsTold) {
  open_journal(path(), "1001");
  const std::string body(kJournalBodyMax, 'b');
  // Counts how many full-size entries fit, allowing 64 bytes on top of each body; three more are
  // sure to pass the cap.
  const std::size_t fit = kJournalCap / (kJournalBodyMax + 64);
  for (std::size_t i = 0; i < fit + 3; ++i) journal_append(JournalKind::kIncoming, body);
  EXPECT_LE(journal_file_bytes(), kJournalCap);
  EXPECT_NE(app().last_notice().find(u"已满"), std::u16string::npos);
  EXPECT_LT(restart().pending.size(), fit + 3);
}

TEST_F(JournalTest, EntriesMadeBeforeTheOpenAreWrittenByIt) {
  // With no file open yet the entry waits in memory. The open writes it, but doesn't list it as
  // pending, since that list is for what an earlier run left behind.
  const std::uint64_t early = journal_append(JournalKind::kAnswer, "before the login");
  EXPECT_FALSE(journal_durable());
  EXPECT_TRUE(open_journal(path(), "1001").pending.empty());  // this run's own
  EXPECT_TRUE(journal_durable());
  JournalOpened again = restart();
  ASSERT_EQ(again.pending.size(), 1u);
  EXPECT_EQ(again.pending[0].id, early);
}

}  // namespace
}  // namespace mirvo
