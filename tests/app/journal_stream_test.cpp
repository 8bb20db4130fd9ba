#include "app/journal_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/test_env.h"

namespace mirvo::cli {
namespace {

class JournalStream : public test::TestEnv {};

TEST_F(JournalStream, OnlyTheDeviceAndInodeOfTheStreamItselfMatch) {
  write_file("a", "");
  write_file("b", "");
  const int fd = open((dir() + "a").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  struct stat a {
  }, b{};
  ASSERT_EQ(fstat(fd, &a), 0);
  ASSERT_EQ(stat((dir() + "b").c_str(), &b), 0);
  const std::string dev = std::to_string(a.st_dev);
  EXPECT_TRUE(is_journal_stream(fd, (dev + ":" + std::to_string(a.st_ino)).c_str()));
  for (const std::string& value :
       {dev + ":" + std::to_string(b.st_ino),
        std::to_string(a.st_dev + 1) + ":" + std::to_string(a.st_ino),
        dev + ":" + std::to_string(a.st_ino) + "x", dev + ":", ":" + std::to_string(a.st_ino), dev,
        std::string(), std::string("-1:-1")})
    EXPECT_FALSE(is_journal_stream(fd, value.c_str())) << value;
  EXPECT_FALSE(is_journal_stream(fd, nullptr));
  EXPECT_FALSE(is_journal_stream(-1, (dev + ":" + std::to_string(a.st_ino)).c_str()));
  close(fd);
}

}  // namespace
}  // namespace mirvo::cli
