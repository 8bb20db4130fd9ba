#include "app/journal_stream.h"

#include <sys/stat.h>

#include <charconv>
#include <cstring>

namespace mirvo::cli {

bool is_journal_stream(int fd, const char* value) {
  if (!value) return false;
  const char* end = value + std::strlen(value);
  unsigned long long device = 0, inode = 0;
  auto [colon, e1] = std::from_chars(value, end, device);
  if (e1 != std::errc() || colon == end || *colon != ':') return false;
  auto [rest, e2] = std::from_chars(colon + 1, end, inode);
  if (e2 != std::errc() || rest != end) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return st.st_dev == device && st.st_ino == inode;
}

}  // namespace mirvo::cli
