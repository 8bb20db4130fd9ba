#include "core/config_files.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "core/app_state.h"
#include "core/text_util.h"

namespace mirvo {

namespace {
constexpr std::size_t kFieldBytes = 99;
constexpr std::size_t kReadLimit = 10000;

// Value after `key` up to CR LF, searched from `from`; false when not terminated.
bool value_after(std::string_view text, std::size_t from, std::string_view key, std::string& out,
                 std::size_t& next) {
  long start = find_after(text.substr(from), key);
  if (start < 0) return false;
  std::size_t s = from + static_cast<std::size_t>(start);
  // Set before the terminator is checked, so even an unterminated "site=" moves the point where
  // the search for "name=" starts.
  next = s;
  long end = find_after(text.substr(s), "\r\n");
  if (end < 0) return false;
  // The end offset lies past the CR LF, hence the 2 taken off: "site=abc\r\n" gives start 5, end 5
  // and the three bytes "abc".
  std::string_view v = text.substr(s, static_cast<std::size_t>(end) - 2);
  out = cut_ansi(v, kFieldBytes);
  return true;
}
}  // namespace

SignInDefaults parse_config_txt(std::string_view content) {
  content = content.substr(0, std::min(content.size(), kReadLimit));
  // Text after a NUL byte is ignored; without one, find gives npos and the whole content stays.
  content = content.substr(0, content.find('\0'));
  SignInDefaults d;
  std::size_t after_site = 0;
  value_after(content, 0, "site=", d.site, after_site);
  std::size_t ignored = 0;
  value_after(content, after_site, "name=", d.name, ignored);
  return d;
}

SignInDefaults read_config_txt(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string buf(kReadLimit, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  buf.resize(static_cast<std::size_t>(in.gcount()));
  return parse_config_txt(buf);
}

bool replace_file(const std::string& path, std::string_view bytes, unsigned mode) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0;
  while (ok && !bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && std::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    int error = errno;
    std::remove(tmp.c_str());
    errno = error;
    return false;
  }
  // The rename lives in the folder: until the folder is flushed a power cut
  // can bring back the old file, or none. A folder that cannot be flushed
  // (EINVAL: the file system does not support it) is left as it is.
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  ok = ::fsync(dir) == 0 || errno == EINVAL;
  const int error = errno;
  ::close(dir);
  errno = error;
  return ok;
}

bool write_config_txt(const std::string& path, std::string_view site, std::string_view name) {
  return replace_file(path, "site=" + std::string(site) + "\r\nname=" + std::string(name) + "\r\n");
}

void apply_settings_to_process() {
  AppState& s = app();
  s.cookie_file_name = "cookies_" + std::to_string(s.instance_index) + ".txt";
  s.log_file_name = "log_" + std::to_string(s.instance_index) + ".txt";
  s.config_txt_path = program_dir(s.settings) + "config.txt";
}

void shutdown_and_exit() {
  curl_global_cleanup();
  // _Exit does not flush stdio buffers, so they are written out first.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace mirvo
