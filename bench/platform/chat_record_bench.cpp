// Time of one write_chat_record batch (100 entries) into a chat-record file of
// 3.9 MB, which every write reads first.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "automation/chat_records.h"
#include "core/app_state.h"
#include "core/text_util.h"

// Prepares a batch and a large record file once, then times the same append over many rounds and
// prints the mean. Program directory and log file are set to a temporary directory before the
// first record call, and the whole directory is removed at the end.
int main() {
  using namespace mirvo;
  char tmpl[] = "/tmp/mirvo-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  app().settings.program_dir = dir.string();
  app().log_file_name = (dir / "log_0.txt").string();

  const std::string nick = A(u"测试好友");
  std::vector<wechat::HistoryEntry> batch;
  for (int i = 0; i < 100; ++i) {
    batch.push_back({u"这是第" + ansi_to_wide(std::to_string(i)) + u"条消息, with some text",
                     u"2024-03-01 10:" + ansi_to_wide(std::to_string(10 + i % 50)) + u":00",
                     u"测试好友"});
  }
  std::filesystem::create_directory(dir / "12345");
  const std::string path = chat_record_path(nick, ChatKind::kFriend, "12345");
  const std::size_t base = 3900000;
  {
    std::ofstream out(path, std::ios::binary);
    std::string header = nick + "\r\n2024-03-01\r\n09:00:00\r\n";
    // The filler makes up whatever the header leaves, so the file is exactly base bytes long.
    out << header << std::string(base - header.size(), 'x');
  }

  const int rounds = 200;
  double total_ms = 0;
  for (int r = 0; r < rounds; ++r) {
    // Cuts off what the round before appended; it runs before t0, so the cut is not timed.
    std::filesystem::resize_file(path, base);  // same starting size every round
    auto t0 = std::chrono::steady_clock::now();
    write_chat_record(nick, batch, ChatKind::kFriend, "12345");
    auto t1 = std::chrono::steady_clock::now();
    total_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
  }
  // Holds the growth of the last round alone, because each round began again at base.
  const auto grown = std::filesystem::file_size(path) - base;
  std::printf(
      "write_chat_record: 100-entry batch (%ju bytes) into a 3.9 MB file: %.3f ms per batch "
      "(%d rounds)\n",
      static_cast<std::uintmax_t>(grown), total_ms / rounds, rounds);
  std::filesystem::remove_all(dir);
  return 0;
}
