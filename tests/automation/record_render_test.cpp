#include "automation/record_render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "automation/chat_records.h"
#include "core/text_util.h"
#include "tests/support/test_env.h"

namespace mirvo {
namespace {

// Runs as (kind, text) pairs, which is what a reader of the pane sees.
struct Shown {
  RunKind kind;
  std::u16string text;
  // Lets EXPECT_EQ compare whole vectors of runs, so a missing, extra or reordered run fails too.
  bool operator==(const Shown&) const = default;
  // GoogleTest finds this friend by argument-dependent lookup and prints readable UTF-8 when a
  // comparison fails.
  friend void PrintTo(const Shown& s, std::ostream* os) {
    *os << static_cast<int>(s.kind) << ":" << wide_to_utf8(s.text);
  }
};
// Drops the colour of each run; a test that cares about rgb has to check the runs themselves.
std::vector<Shown> shown(const std::vector<RecordRun>& runs) {
  std::vector<Shown> out;
  for (const RecordRun& r : runs) out.push_back({r.kind, r.text});
  return out;
}

// Gives three line breaks only. The one that opens date_line() is the fourth, and a file with
// fewer than four renders as nothing.
std::string header(std::u16string_view name, std::string_view date = "2024-01-02",
                   std::string_view time = "08:00:00") {
  return A(name) + "\r\n" + std::string(date) + "\r\n" + std::string(time) + "\r\n";
}
std::string entry(std::u16string_view sender, std::string_view time, std::u16string_view text) {
  return "#[#" + A(sender) + " (" + std::string(time) + ")\r\n" + A(text) + "#]#\r\n\r\n";
}
std::string date_line(std::string_view date) { return "\r\n@[@ " + std::string(date) + " @]@\r\n"; }

class RecordRenderTest : public test::TestEnv {};

// A group's file as the writer makes it: two days, the group's messages and
// the account's replies, texts in every troublesome form.
TEST_F(RecordRenderTest, GroupFileOverTwoDays) {
  const std::u16string hard = u"運/誠 é ° © 😀 \\ end";
  // The sender decides the side: entries sent under the group's own name come out as kContact, the
  // one from 小助手 as kOwn. The change of day between the first two entries is what yields the
  // second date run.
  std::vector<wechat::HistoryEntry> ring = {
      {u"早上好", u"2024-01-01 23:59:00", u"客户一群"},
      {hard, u"2024-01-02 00:00:05", u"小助手"},
      {u"line1\r\nline2", u"2024-01-02 00:01:00", u"客户一群"},
  };
  write_chat_record(A(u"客户一群"), ring, ChatKind::kGroup, "12345");
  std::string bytes;
  ASSERT_TRUE(read_record_file(chat_record_folder("12345"),
                               "group_" + nickname_hash(A(u"客户一群")) + ".txt", bytes));

  // A pad of 3 gives four spaces before the date, because the space inside the "@[@ " marker is
  // kept; the cases below use a pad of 1 and expect two.
  const std::vector<RecordRun> runs = render_record(bytes, 3);
  const std::vector<Shown> expected = {
      {RunKind::kDate, u"    2024-01-01 \n\n"},
      {RunKind::kContact, u"客户一群 (23:59:00)\n"},
      {RunKind::kText, u"早上好\n\n"},
      {RunKind::kDate, u"    2024-01-02 \n\n"},
      {RunKind::kOwn, u"小助手 (00:00:05)\n"},
      {RunKind::kText, hard + u"\n\n"},
      {RunKind::kContact, u"客户一群 (00:01:00)\n"},
      {RunKind::kText, u"line1\nline2\n\n"},
  };
  EXPECT_EQ(shown(runs), expected);
  for (const RecordRun& r : runs) {
    const std::uint32_t want = r.kind == RunKind::kContact ? 0x63BF45u
                               : r.kind == RunKind::kOwn   ? 0x3B86EBu
                                                           : 0u;
    EXPECT_EQ(r.rgb, want) << wide_to_utf8(r.text);
  }
}

// Hand-made files for what the writer never produces.
TEST_F(RecordRenderTest, DamagedAndUnusualFiles) {
  // Placed after the damaged part in one case and before it in another, to show that damage costs
  // only the broken entry.
  const std::string good = entry(u"张三", "10:00:00", u"ok");
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<Shown> expected;
  };
  // Header text never shows up in the expected runs; its name only tells contact from own, so 张三
  // is kContact and 我 is kOwn.
  const std::vector<Case> cases = {
      {"placeholder header",
       header(u"张三", "1970-12-12", "11:21:21") + date_line("2024-01-02") + good,
       {{RunKind::kDate, u"  2024-01-02 \n\n"},
        {RunKind::kContact, u"张三 (10:00:00)\n"},
        {RunKind::kText, u"ok\n\n"}}},
      {"entry without a line break left out",
       header(u"张三") + date_line("2024-01-02") + "#[#no break#]#\r\n\r\n" + good,
       {{RunKind::kDate, u"  2024-01-02 \n\n"},
        {RunKind::kContact, u"张三 (10:00:00)\n"},
        {RunKind::kText, u"ok\n\n"}}},
      // 丂 is 0x81 0x40: its second byte is '@', so "丂[@" holds "@[@" bytewise.
      {"second byte equal to a marker byte",
       header(u"张三") + date_line("2024-01-02") + entry(u"我", "10:00:01", u"丂[@ x 丂]@"),
       {{RunKind::kDate, u"  2024-01-02 \n\n"},
        {RunKind::kOwn, u"我 (10:00:01)\n"},
        {RunKind::kText, u"丂[@ x 丂]@\n\n"}}},
      {"torn at the end: open entry dropped",
       header(u"张三") + date_line("2024-01-02") + good + "#[#张三 (10:00:02)\r\nhal",
       {{RunKind::kDate, u"  2024-01-02 \n\n"},
        {RunKind::kContact, u"张三 (10:00:00)\n"},
        {RunKind::kText, u"ok\n\n"}}},
      {"stray closing markers and a lone lead byte before a marker",
       header(u"张三") + "\r\n#]#@]@ \x81#[#" + A(u"张三") + " (1)\r\nx#]#",
       {{RunKind::kContact, u"张三 (1)\n"}, {RunKind::kText, u"x\n\n"}}},
      {"fewer than four line breaks", "张三\r\n2024\r\n#[#a\r\nb#]#", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(render_record(c.bytes, 1)), c.expected) << c.what;
    // Read in pieces, a marker or character may straddle each cut.
    for (std::size_t step : {1, 2, 3}) {
      // The runs of all steps gather in one vector and must equal the one-pass result. Markers are
      // three bytes long, so small steps can stop inside them.
      RecordRenderer renderer(c.bytes, 1);
      std::vector<RecordRun> runs;
      while (!renderer.done()) renderer.next(step, runs);
      EXPECT_EQ(shown(runs), c.expected) << c.what << " in pieces of " << step;
    }
  }
}

TEST_F(RecordRenderTest, LongMessageCutAndInvalidBytesReplaced) {
  // 14,899 units then an emoji (two units): the cut never splits the pair.
  const std::u16string long_text = std::u16string(kRecordTextMax - 1, u'x') + u"😀tail";
  // The limit is 14,900 units: 14,899 plus the emoji's two would make 14,901, so the whole emoji
  // goes. The second entry shows that rendering carries on after a cut text.
  const std::string bytes = header(u"a") + date_line("2024-01-02") + entry(u"a", "1", long_text) +
                            "#[#a (2)\r\n\xFF\x80ok#]#";
  const auto runs = render_record(bytes, 0);
  // One date, then a sender and a text for each entry, which puts the texts at 2 and 4.
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_EQ(runs[2].text, std::u16string(kRecordTextMax - 1, u'x') + u"\n\n");
  EXPECT_EQ(runs[4].text, u"\uFFFD\uFFFDok\n\n");
}

TEST_F(RecordRenderTest, ListingAndReading) {
  const std::string folder = dir() + "12345";
  EXPECT_TRUE(list_record_files(folder).empty());  // missing folder
  // The subfolder must not be listed: only the two files count below.
  std::filesystem::create_directories(folder + "/sub");
  write_file(folder + "/A.txt", header(u"誠") + std::string(10000, 'x'));
  write_file(folder + "/group_B.txt", header(u"群"));
  auto files = list_record_files(folder);
  ASSERT_EQ(files.size(), 2u);
  // Directory order is unspecified, so the names are sorted before they are checked by index.
  std::sort(files.begin(), files.end(),
            [](const RecordFile& a, const RecordFile& b) { return a.name < b.name; });
  EXPECT_EQ(files[0].name, "A.txt");
  EXPECT_EQ(files[0].head.size(), kRecordHeadBytes);
  // The name can still be split off although the head holds only the start of the file.
  EXPECT_EQ(split_header(files[0].head)[0], A(u"誠"));
  EXPECT_EQ(files[1].head, header(u"群"));

  // A long file is cut at a character boundary at or before the limit.
  std::string big = header(u"x") + "x";
  while (big.size() < kRecordShowBytes + 10) big += A(u"運");
  write_file(folder + "/big.txt", big);
  std::string shown_bytes;
  ASSERT_TRUE(read_record_file(folder, "big.txt", shown_bytes));
  EXPECT_LE(shown_bytes.size(), kRecordShowBytes);
  // 運 takes two bytes, so stopping at a character boundary gives up one byte at most.
  EXPECT_GE(shown_bytes.size(), kRecordShowBytes - 1);
  EXPECT_EQ(ansi_to_wide(shown_bytes).back(), u'運');
  EXPECT_FALSE(read_record_file(folder, "missing.txt", shown_bytes));
}

TEST_F(RecordRenderTest, BeyondTheListLimitTheNewestAreKept) {
  const std::string folder = dir() + "9";
  std::filesystem::create_directory(folder);
  const auto base = std::filesystem::file_time_type::clock::now();
  for (std::size_t i = 0; i < kRecordListMax + 3; ++i) {
    const std::string path = folder + "/" + std::to_string(i) + ".txt";
    write_file(path, header(u"n"));
    // Explicit times one second apart make the order certain; files written in a quick loop could
    // share a timestamp.
    std::filesystem::last_write_time(path, base + std::chrono::seconds(i));
  }
  // Three files too many exist, so 0.txt, 1.txt and 2.txt must drop out. std::stoul below stops at
  // the dot and reads the number.
  const auto files = list_record_files(folder);
  ASSERT_EQ(files.size(), kRecordListMax);
  for (const RecordFile& f : files)
    EXPECT_GE(std::stoul(f.name), 3u) << f.name << " is one of the oldest";
}

TEST(RecordPad, HalfTheFreeWidthInSpacesOfTheFaceInUse) {
  EXPECT_EQ(record_pad(747, 107, 8), 40);    // (747 - 107) / 2 / 8
  EXPECT_EQ(record_pad(747, 107, 3.7), 86);  // a face with narrow spaces
  EXPECT_EQ(record_pad(20, 5, 8), 1);        // 7.5 / 8 to the nearest space
  EXPECT_EQ(record_pad(50, 200, 4), 0);      // narrower than the date
  EXPECT_EQ(record_pad(747, 107, 0), 0);     // no width to count in
}

}  // namespace
}  // namespace mirvo
