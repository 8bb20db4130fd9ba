#pragma once
// Makes a file exist but be unreadable to this thread, also when the tests run
// as root (which ignores permission bits): the file goes to an unprivileged
// owner with write-only permission and the thread checks file access as that
// owner until the guard ends. The file's folder is opened to everybody, and
// the folder above it to passing through.
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace mirvo::test {

class UnreadableFile {
 public:
  static constexpr uid_t kNobody = 65534;
  explicit UnreadableFile(const std::string& path) {
    std::filesystem::path folder = std::filesystem::absolute(path).parent_path();
    ::chmod(folder.c_str(), 0777);
    // The folder above it (a test's own temporary folder) must let the owner through.
    struct stat st {};
    std::filesystem::path above = folder.parent_path();
    if (::stat(above.c_str(), &st) == 0) ::chmod(above.c_str(), (st.st_mode & 07777) | 0111);
    if (::geteuid() == 0 && ::chown(path.c_str(), kNobody, kNobody) == 0) {
      ::setfsuid(kNobody);
      switched_ = true;
    }
    ::chmod(path.c_str(), 0200);
  }
  ~UnreadableFile() {
    if (switched_) ::setfsuid(0);
  }
  UnreadableFile(const UnreadableFile&) = delete;
  UnreadableFile& operator=(const UnreadableFile&) = delete;

 private:
  bool switched_ = false;
};

}  // namespace mirvo::test
