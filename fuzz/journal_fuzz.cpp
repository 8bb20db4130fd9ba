// The journal file as a start reads it: up to its last whole entry. What it
// keeps, written again, must read back the same; each entry's fields read
// without running past their body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/journal.h"
#include "fuzz/fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string folder = mirvo::fuzz::setup();
  (void)folder;
  const mirvo::JournalRead r = mirvo::read_journal(mirvo::fuzz::as_text(data, size));
  if (r.whole_bytes > size) std::abort();
  if (!r.header_ok) {
    if (!r.live.empty()) std::abort();
    return 0;
  }
  const mirvo::JournalRead again = mirvo::read_journal(mirvo::journal_bytes(r.account, r.live));
  if (!again.header_ok || again.account != r.account || again.live.size() != r.live.size())
    std::abort();
  for (std::size_t i = 0; i < r.live.size(); ++i) {
    if (again.live[i].id != r.live[i].id || again.live[i].body != r.live[i].body) std::abort();
    mirvo::JournalFieldReader fields(r.live[i].body);
    std::u16string text;
    std::int64_t n = 0;
    while (fields.text(text) || fields.number(n)) {
    }
  }
  return 0;
}
