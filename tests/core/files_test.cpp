#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/config_files.h"
#include "core/profile.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "tests/support/test_env.h"

namespace mirvo {
namespace {

TEST(ConfigTxt, Parsing) {
  struct Case {
    std::string content, site, name;
  } cases[] = {
      {"site=shop\r\nname=bob\r\n", "shop", "bob"},
      {"name=bob\r\n", "", "bob"},
      {"site=shop\r\nname=bob", "shop", ""},  // last line without CR LF
      {"site=shop\nname=bob\r\n", "shop\nname=bob", "bob"},
      {"name=x\r\nsite=shop\r\n", "shop", ""},  // name is searched after site
      {"site=" + std::string(150, 'a') + "\r\n", std::string(99, 'a'), ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SignInDefaults d = parse_config_txt(c.content);
    EXPECT_EQ(d.site, c.site) << c.content;
    EXPECT_EQ(d.name, c.name) << c.content;
  }
}

class FilesTest : public test::TestEnv {};

TEST_F(FilesTest, ConfigTxtWriteAndRead) {
  EXPECT_EQ(read_config_txt(dir() + "missing.txt").site, "");
  ASSERT_TRUE(write_config_txt(app().config_txt_path, "\xD5\xBE\xB5\xE3", "bob"));
  EXPECT_EQ(read_file(app().config_txt_path), "site=\xD5\xBE\xB5\xE3\r\nname=bob\r\n");
  EXPECT_EQ(read_config_txt(app().config_txt_path).site, "\xD5\xBE\xB5\xE3");
}

TEST_F(FilesTest, ProfileRoundTripsGbkNames) {
  const std::string f = kConfigIni;
  std::string rules = A(u"监听规则"), total = A(u"总数"), rule0 = A(u"规则0");
  std::string other = A(u"其他设置");
  EXPECT_EQ(profile_read(f, rules, total, kMissing), kMissing);
  ASSERT_TRUE(profile_write(f, rules, total, "1"));
  ASSERT_TRUE(profile_write(f, rules, rule0, A(u"张三[;]李四")));
  ASSERT_TRUE(profile_write(f, other, A(u"只回复@"), "1"));
  ASSERT_TRUE(profile_write(f, rules, total, "2"));
  EXPECT_EQ(profile_read(f, rules, total, kMissing), "2");
  EXPECT_EQ(profile_read(f, rules, rule0, kMissing), A(u"张三[;]李四"));
  EXPECT_EQ(profile_read(f, rules, A(u"规则1"), kMissing), kMissing);
  EXPECT_EQ(profile_read(f, other, A(u"只回复@"), kMissing), "1");

  ASSERT_TRUE(profile_delete_section(f, rules));
  EXPECT_EQ(profile_read(f, rules, total, kMissing), kMissing);
  EXPECT_EQ(profile_read(f, other, A(u"只回复@"), kMissing), "1");
}

TEST_F(FilesTest, ProfileKeepsUnknownContentAndTrims) {
  write_file(kConfigIni, "; note\r\n[Mine]\r\nKeep = me \r\nnoise line\r\n[Other]\r\nA=1\r\n");
  ASSERT_TRUE(profile_write(kConfigIni, "other", "b", "2\r\nx=3"));
  EXPECT_EQ(profile_read(kConfigIni, "MINE", " keep ", kMissing), "me");
  EXPECT_EQ(profile_read(kConfigIni, "Other", "A", kMissing), "1");
  EXPECT_EQ(profile_read(kConfigIni, "Other", "b", kMissing), "2 x=3");
  EXPECT_EQ(profile_read(kConfigIni, "Other", "x", kMissing), kMissing);
  EXPECT_EQ(read_file(kConfigIni),
            "; note\r\n[Mine]\r\nKeep = me \r\nnoise line\r\n[Other]\r\nA=1\r\nb=2 x=3\r\n");
}

TEST(SettingsFile, ParsesAndRejectsBadValues) {
  std::string err;
  auto s = parse_settings(
      "[wechat]\nprimary_host = wx.localhost:8443\n[tls]\nverify=false\nca_file=/tmp/ca.pem\n"
      "[platform]\nchat_host=127.0.0.1:9000\n",
      "settings.ini", err);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->primary_host, "wx.localhost:8443");
  EXPECT_FALSE(s->tls_verify);
  EXPECT_EQ(s->ca_file, "/tmp/ca.pem");
  EXPECT_EQ(split_host_port(s->chat_host).port, 9000);
  EXPECT_EQ(split_host_port("wx.qq.com").port, 0);

  EXPECT_FALSE(parse_settings("[wechat]\nlogin_host=a:99999\n", "s.ini", err));
  EXPECT_EQ(err, "s.ini: bad value for wechat.login_host: \"a:99999\"");
  EXPECT_FALSE(parse_settings("[tls]\nverify=maybe\n", "s.ini", err));
  EXPECT_NE(err.find("tls.verify"), std::string::npos);
}

}  // namespace
}  // namespace mirvo
