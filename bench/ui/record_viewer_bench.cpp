// The chat-record viewer: opening a folder of 5,000 record files (every file's
// header read, one row each) and showing one record of 3 MB: the time until its
// first screen is drawn, the longest pass of the event loop while the rest is
// appended, and the whole fill, with the core rendering alone beside it.
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "automation/chat_records.h"
#include "automation/record_render.h"
#include "bench/ui/median.h"
#include "core/app_state.h"
#include "core/text_util.h"
#include "ui/record_viewer.h"
#include "ui/skin.h"

using namespace mirvo;

namespace {

constexpr int kRuns = 7;
using SteadyClock = std::chrono::steady_clock;

double ms_since(SteadyClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

// A record as the writer leaves it: header, then `days` days of `per_day`
// entries alternating between the contact and the account.
std::string record(const std::string& name, int days, int per_day) {
  std::string out = name + "\r\n2024-06-30\r\n18:00:00\r\n";
  const std::string own = A(u"小助手");
  const std::string text = A(u"您好，请问这件商品还有货吗？运费怎么算 é © 😀");
  char date[16], time[16];
  for (int d = 0; d < days; ++d) {
    std::snprintf(date, sizeof date, "2024-%02d-%02d", 1 + d / 28 % 12, 1 + d % 28);
    out += "\r\n@[@ " + std::string(date) + " @]@\r\n";
    for (int e = 0; e < per_day; ++e) {
      std::snprintf(time, sizeof time, "%02d:%02d:%02d", e / 3600 % 24, e / 60 % 60, e % 60);
      out += "#[#" + (e % 2 ? own : name) + " (" + time + ")\r\n" + text + "#]#\r\n\r\n";
    }
  }
  return out;
}

void write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qt(argc, argv);
  ui::map_cjk_fonts();
  char tmpl[] = "/tmp/mirvo-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  app().log_file_name = (dir / "log_0.txt").string();

  // 5,000 contacts with a few days of records each.
  const std::filesystem::path many = dir / "many";
  std::filesystem::create_directory(many);
  std::uintmax_t many_bytes = 0;
  for (int i = 0; i < 5000; ++i) {
    const std::string name = A(u"客户") + std::to_string(i);
    const std::string bytes = record(name, 2, 10);
    many_bytes += bytes.size();
    write(many / ((i % 10 ? "" : "group_") + nickname_hash(name) + ".txt"), bytes);
  }
  int rows = 0;
  const double open_ms = bench::median_ms(kRuns, [&](int) {
    ui::RecordViewer viewer(many.string());
    rows = viewer.list()->topLevelItemCount();
  });
  std::printf("record viewer: open a folder of %d files (%.1f MB): %.1f ms (goal <= 1000 ms)\n",
              rows, static_cast<double>(many_bytes) / 1e6, open_ms);

  // One record of 3 MB.
  const std::filesystem::path big = dir / "big";
  std::filesystem::create_directory(big);
  std::string bytes;
  for (int days = 1; bytes.size() < kRecordShowBytes; days *= 2) bytes = record("Big", days, 100);
  bytes.resize(ansi_prefix(bytes, kRecordShowBytes));
  write(big / "BIG.txt", bytes);
  std::size_t runs = 0;
  const double render_ms =
      bench::median_ms(kRuns, [&](int) { runs = render_record(bytes, 40).size(); });
  ui::RecordViewer viewer(big.string());
  viewer.show();
  QApplication::processEvents();
  // One pass of the event loop: as long as the window cannot answer input.
  double stall_ms = 0;
  auto pass = [&] {
    const auto t0 = SteadyClock::now();
    QApplication::processEvents();
    stall_ms = std::max(stall_ms, ms_since(t0));
  };
  std::vector<double> first_ms;
  const double fill_ms = bench::median_ms(kRuns, [&](int) {
    const auto t0 = SteadyClock::now();
    viewer.show_record(0);
    viewer.text()->viewport()->repaint();
    first_ms.push_back(ms_since(t0));
    while (viewer.filling()) pass();
  });
  // Layout the pane may still do after the fill counts as a stall too.
  for (const auto end = SteadyClock::now() + std::chrono::milliseconds(200);
       SteadyClock::now() < end;)
    pass();
  std::sort(first_ms.begin(), first_ms.end());
  std::printf(
      "record viewer: show a %.1f MB record (%zu runs): first screen %.1f ms (goal <= 300 ms); "
      "longest event-loop stall while filling %.1f ms (goal <= 300 ms); whole fill %.1f ms; core "
      "rendering alone %.1f ms\n",
      static_cast<double>(bytes.size()) / 1e6, runs, first_ms[first_ms.size() / 2], stall_ms,
      fill_ms, render_ms);

  std::filesystem::remove_all(dir);
  return 0;
}
