#include "app/options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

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

TEST(Options, TakesTheGnuForms) {
  std::string err;
  auto o = parse_options({"--settings=s.ini", "--site", "shop", "--acc=bob", "--reply-to=A B",
                          "--arm-task=3", "--fresh", "-h", "--version", "--"},
                         err);
  ASSERT_TRUE(o) << err;
  EXPECT_EQ(o->settings_file, "s.ini");
  EXPECT_EQ(*o->site, "shop");
  EXPECT_EQ(*o->account, "bob");
  EXPECT_EQ(o->reply_to, (std::vector<std::string>{"A B"}));
  EXPECT_EQ(o->arm_tasks, (std::vector<int>{3}));
  EXPECT_TRUE(o->fresh_login && o->help && o->version);
  EXPECT_FALSE(o->metrics);
  // An empty address turns off what the settings would serve.
  o = parse_options({"--metrics=127.0.0.1:9464"}, err);
  ASSERT_TRUE(o) << err;
  EXPECT_EQ(*o->metrics, "127.0.0.1:9464");
  o = parse_options({"--metrics="}, err);
  ASSERT_TRUE(o) << err;
  EXPECT_EQ(*o->metrics, "");
  // A value that looks like an option is still the value.
  o = parse_options({"--reply-to", "--pause"}, err);
  ASSERT_TRUE(o) << err;
  EXPECT_EQ(o->reply_to, (std::vector<std::string>{"--pause"}));
  EXPECT_FALSE(o->pause);
}

TEST(Options, RejectsBadCommandLinesWithOneLine) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--site"}, "option '--site' needs a value"},
      {{"--settings="}, "option '--settings' needs a value"},
      {{"--arm-task", "x"}, "option '--arm-task': not a slot number 0-9: 'x'"},
      {{"--listen-rule=10"}, "option '--listen-rule': not a slot number 0-9: '10'"},
      {{"--password", "p"}, "the password is never taken from the command line"},
      {{"--password=p"}, "the password is never taken from the command line"},
      {{"--what"}, "unrecognized option '--what'"},
      {{"--what=x"}, "unrecognized option '--what=x'"},
      {{"--passw"}, "option '--passw' is ambiguous; possibilities: '--password-file' '--password'"},
      {{"--pause=1"}, "option '--pause' takes no value"},
      {{"--metrics", "9464"}, "option '--metrics': not an address HOST:PORT to listen on: '9464'"},
      {{"-x"}, "invalid option -- 'x'"},
      {{"--headless", "stray"}, "unexpected argument 'stray'"},
      {{"--", "--headless"}, "unexpected argument '--headless'"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_FALSE(parse_options(c.args, err)) << c.args[0];
    EXPECT_EQ(err.find(c.error), 0u) << err;
    EXPECT_EQ(err.find('\n'), std::string::npos) << err;
  }
}

TEST(Options, HelpHasALinePerOptionThatHelp2manReads) {
  const std::string help = usage_text();
  for (const char* line : {"  -h, --help ", "      --settings=FILE ", "      --reply-to=NICKNAME ",
                           "      --version "})
    EXPECT_NE(help.find(std::string("\n") + line), std::string::npos) << line;
  std::istringstream in(help);
  for (std::string line; std::getline(in, line);) EXPECT_LE(line.size(), 80u) << line;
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
