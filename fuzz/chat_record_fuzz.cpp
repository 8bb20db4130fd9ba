// A chat-record file as the viewer reads it: listed with its header lines and
// rendered into coloured runs. (The whole-file read is left out: it sizes a
// 3 MB buffer for any file, which would slow every run to a crawl.)
#include <stdio.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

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
  mirvo::render_record(mirvo::fuzz::as_text(data, size), 0);
  return 0;
}
