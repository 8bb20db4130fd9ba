// A chat-record file as the viewer reads it: listed with its header lines and
// rendered into coloured runs. (The whole-file read is left out: it sizes a
// 3 MB buffer for any file, which would slow every run to a crawl.) Rendered
// piece by piece, as the viewer fills its pane, it must give the same runs as
// in one go.
#include <stdio.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "automation/record_render.h"
#include "fuzz/fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string folder = mirvo::fuzz::setup() + "records";
  static const bool made = mkdir(folder.c_str(), 0700) == 0;
  (void)made;
  FILE* f = fopen((folder + "/record.txt").c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);

  for (const mirvo::RecordFile& file : mirvo::list_record_files(folder))
    mirvo::render_record(file.head, 12);
  const std::string_view text = mirvo::fuzz::as_text(data, size);
  const std::vector<mirvo::RecordRun> whole = mirvo::render_record(text, 0);
  mirvo::RecordRenderer pieces(text, 0);
  std::vector<mirvo::RecordRun> runs;
  const std::size_t step = size == 0 ? 1 : 1 + data[0] % 16;
  while (!pieces.done()) pieces.next(step, runs);
  if (runs.size() != whole.size()) std::abort();
  for (std::size_t i = 0; i < runs.size(); ++i)
    if (runs[i].kind != whole[i].kind || runs[i].rgb != whole[i].rgb ||
        runs[i].text != whole[i].text)
      std::abort();
  return 0;
}
