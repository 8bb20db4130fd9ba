/*
 * Checks how arguments become an Options value and where the password comes from. Both functions
 * return an empty result on failure, and a rejected command line must also fill the caller's error
 * string.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/test_env.h"

namespace mirvo::cli {
namespace {

TEST(Options, ParsesTheFixedCommandLine) {
  std::string err;
  auto o =
      parse_options({"--headless", "--settings", "s.ini", "--site",        "shop", "--account",
                     "bob",        "--reply-to", "A",     "--reply-to",    "B",    "--arm-task",
                     "2",          "--arm-task", "3",     "--listen-rule", "0",    "--redpacket",
                     "--pause",    "--verbose"},
                    err);
  // Stops here on failure, since the lines below dereference o.
  ASSERT_TRUE(o) << err;
  EXPECT_TRUE(o->headless && o->redpacket && o->pause && o->verbose && !o->reply_all);
  EXPECT_FALSE(o->help);
  EXPECT_EQ(o->settings_file, "s.ini");
  EXPECT_EQ(*o->site, "shop");
  EXPECT_EQ(*o->account, "bob");
  // Repeated options accumulate in the order given.
  EXPECT_EQ(o->reply_to, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(o->arm_tasks, (std::vector<int>{2, 3}));
  EXPECT_EQ(*o->listen_rule, 0);
}

TEST(Options, RejectsBadCommandLines) {
  const std::vector<std::vector<std::string>> bad = {
      {"--site"}, {"--arm-task", "x"}, {"--listen-rule", "10"}, {"--password", "p"}, {"--what"}};
  for (const auto& args : bad) {
    // Fresh for each case, so an earlier message cannot satisfy the check below.
    std::string err;
    EXPECT_FALSE(parse_options(args, err)) << args[0];
    EXPECT_FALSE(err.empty());
  }
}

class PasswordTest : public test::TestEnv {};

TEST_F(PasswordTest, FileThenEnvironment) {
  // Only the first line counts, without its CR LF.
  write_file("pw", "s3cret\r\nignored\n");
  Options o;
  o.password_file = "pw";
  std::string err;
  EXPECT_EQ(read_password(o, err).value_or("?"), "s3cret");
  o.password_file = "missing";
  EXPECT_FALSE(read_password(o, err));
  // With no file named, the lookup falls to the environment variable.
  o.password_file.clear();
  setenv("MIRVO_PASSWORD", "envpw", 1);
  EXPECT_EQ(read_password(o, err).value_or("?"), "envpw");
  // Leaves neither source for the last read, and keeps the variable from leaking into later tests.
  unsetenv("MIRVO_PASSWORD");
  EXPECT_FALSE(read_password(o, err));
}

}  // namespace
}  // namespace mirvo::cli
