/*
 * Checks the small text files the program keeps: the sign-in defaults in config.txt, the GBK
 * profile with its sections and keys, and the settings file, plus the choice of the program
 * folder. The parsers are fed strings directly, while the FilesTest cases write real files in the
 * test's own folder. Several of those make a write or a read fail on purpose and then compare the
 * file byte for byte with its earlier content, since a failed rewrite must not cost the user
 * stored data.
 */
#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/config_files.h"
#include "core/profile.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/test_env.h"
#include "tests/support/unprivileged.h"

namespace mirvo {
namespace {

// A value runs up to the next CR LF, so a last line without one yields nothing and a lone LF stays
// inside the value. The search for name= starts right after the site= mark, not after the site's
// value: in "site=shop\nname=bob\r\n" the site is "shop\nname=bob" and the name is still found as
// bob. Without any site= the name is searched from the start. A site of 150 bytes is cut to 99.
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
  // A missing file reads as empty fields, not as an error.
  EXPECT_EQ(read_config_txt(dir() + "missing.txt").site, "");
  // The bytes go to the file and come back as given, with no conversion on the way.
  ASSERT_TRUE(write_config_txt(app().config_txt_path, "\xD5\xBE\xB5\xE3", "bob"));
  EXPECT_EQ(read_file(app().config_txt_path), "site=\xD5\xBE\xB5\xE3\r\nname=bob\r\n");
  EXPECT_EQ(read_config_txt(app().config_txt_path).site, "\xD5\xBE\xB5\xE3");
}

TEST_F(FilesTest, ConfigTxtWriteThatFailsKeepsTheLastSignIn) {
  ASSERT_TRUE(write_config_txt(app().config_txt_path, A(u"誠©"), "bob"));
  const std::string before = read_file(app().config_txt_path);
  {
    // The limit is the size of the file already there, and the new content, with its site of 60
    // bytes, takes 77 bytes, so the write must run out of room. The old sign-in has to outlive
    // that.
    test::FileSizeLimit full(before.size());
    EXPECT_FALSE(write_config_txt(app().config_txt_path, std::string(60, 's'), "bob"));
  }
  EXPECT_EQ(read_file(app().config_txt_path), before);
}

TEST_F(FilesTest, ProfileRoundTripsGbkNames) {
  const std::string f = kConfigIni;
  std::string rules = A(u"监听规则"), total = A(u"总数"), rule0 = A(u"规则0");
  std::string other = A(u"其他设置");
  // kMissing is the default handed in, which lets a test tell an absent key from one that is
  // stored empty.
  EXPECT_EQ(profile_read(f, rules, total, kMissing), kMissing);
  ASSERT_TRUE(profile_write(f, rules, total, "1"));
  ASSERT_TRUE(profile_write(f, rules, rule0, A(u"张三[;]李四")));
  ASSERT_TRUE(profile_write(f, other, A(u"只回复@"), "1"));
  ASSERT_TRUE(profile_write(f, rules, total, "2"));
  EXPECT_EQ(profile_read(f, rules, total, kMissing), "2");
  EXPECT_EQ(profile_read(f, rules, rule0, kMissing), A(u"张三[;]李四"));
  EXPECT_EQ(profile_read(f, rules, A(u"规则1"), kMissing), kMissing);
  EXPECT_EQ(profile_read(f, other, A(u"只回复@"), kMissing), "1");

  // Writing an empty list drops the section's keys, while the neighbouring section keeps its own.
  ASSERT_TRUE(profile_write_section(f, rules, {}));
  EXPECT_EQ(profile_read(f, rules, total, kMissing), kMissing);
  EXPECT_EQ(profile_read(f, other, A(u"只回复@"), kMissing), "1");
}

TEST_F(FilesTest, ProfileKeepsUnknownContentAndTrims) {
  // Holds what a rewrite must carry over untouched: a note, a line that is no key, and odd spacing
  // around a value.
  write_file(kConfigIni, "; note\r\n[Mine]\r\nKeep = me \r\nnoise line\r\n[Other]\r\nA=1\r\n");
  // "other" must find [Other] rather than start a second section. The CR LF inside the value is
  // folded into one space, so "x=3" stays part of b and never becomes a key of its own.
  ASSERT_TRUE(profile_write(kConfigIni, "other", "b", "2\r\nx=3"));
  // Section and key are matched without regard to case or surrounding blanks, and the value comes
  // back trimmed although the file keeps its trailing blank.
  EXPECT_EQ(profile_read(kConfigIni, "MINE", " keep ", kMissing), "me");
  EXPECT_EQ(profile_read(kConfigIni, "Other", "A", kMissing), "1");
  EXPECT_EQ(profile_read(kConfigIni, "Other", "b", kMissing), "2 x=3");
  EXPECT_EQ(profile_read(kConfigIni, "Other", "x", kMissing), kMissing);
  EXPECT_EQ(read_file(kConfigIni),
            "; note\r\n[Mine]\r\nKeep = me \r\nnoise line\r\n[Other]\r\nA=1\r\nb=2 x=3\r\n");
}

TEST_F(FilesTest, UnreadableProfileIsNeverReplaced) {
  std::vector<std::u16string> notices;
  app().set_notice_sink([&](const std::u16string& t) { notices.push_back(t); });
  const std::string rules = A(u"监听规则"), total = A(u"总数");
  const std::string before = "[" + rules + "]\r\n" + total + "=2\r\n";
  write_file(kConfigIni, before);
  {
    // A profile that exists but can't be read looks the same to profile_read as a missing key. The
    // writers must tell the two apart and refuse, because a rewrite that started from nothing
    // would wipe the stored rules. The guard ends with the block, so the file can be read again
    // for the comparison.
    test::UnreadableFile guard(kConfigIni);
    EXPECT_EQ(profile_read(kConfigIni, rules, total, kMissing), kMissing);
    EXPECT_FALSE(profile_write(kConfigIni, A(u"其他设置"), "a", "1"));
    EXPECT_FALSE(profile_write_list(kConfigIni, rules, "r", 1, [](int) { return "x"; }));
  }
  EXPECT_EQ(read_file(kConfigIni), before);
  ASSERT_EQ(notices.size(), 1u);  // told once
  EXPECT_NE(notices[0].find(u"无法读取"), std::u16string::npos);
  // A missing file is no trouble: it is made.
  ASSERT_TRUE(profile_write("fresh.ini", "s", "k", "v"));
  EXPECT_EQ(read_file("fresh.ini"), "[s]\r\nk=v\r\n");
}

TEST_F(FilesTest, ListRewriteThatFailsLeavesTheSectionAsItWas) {
  // The disk fills up while the section is rewritten: the rules stored before
  // must still be there, not a section cut off after its first keys.
  const std::string rules = A(u"监听规则"), total = A(u"总数");
  // The callback's index becomes the end of the key: i = 1 is stored as r1, which the last check
  // reads back. The values carry '[', ';' and '=', which mean something elsewhere in such a file
  // but must survive inside a value.
  ASSERT_TRUE(profile_write_list(kConfigIni, rules, "r", 2, [](int i) {
    return A(i == 0 ? u"張三[;][=>]運[;]" : u"誠[;][=>]é°©😀[;]");
  }));
  const std::string before = read_file(kConfigIni);
  {
    // Two values of 200 bytes can't fit into the size of the present section, so the rewrite is
    // sure to fail partway.
    test::FileSizeLimit full(before.size());
    EXPECT_FALSE(
        profile_write_list(kConfigIni, rules, "r", 2, [](int) { return std::string(200, 'x'); }));
  }
  EXPECT_EQ(read_file(kConfigIni), before);
  EXPECT_EQ(profile_read(kConfigIni, rules, "r1", kMissing), A(u"誠[;][=>]é°©😀[;]"));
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
  // Port 0 stands for "none given".
  EXPECT_EQ(split_host_port("wx.qq.com").port, 0);

  // A file saved with a UTF-8 signature: its first section still counts.
  s = parse_settings("\xEF\xBB\xBF[tls]\r\nverify = false\r\n", "settings.ini", err);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->tls_verify);

  // 99999 is above 65535, the highest port. The message then names the file as passed in, the
  // section and key joined by a dot, and the refused value in quotes.
  EXPECT_FALSE(parse_settings("[wechat]\nlogin_host=a:99999\n", "s.ini", err));
  EXPECT_EQ(err, "s.ini: bad value for wechat.login_host: \"a:99999\"");
  EXPECT_FALSE(parse_settings("[tls]\nverify=maybe\n", "s.ini", err));
  EXPECT_NE(err.find("tls.verify"), std::string::npos);
}

// Root may write into /usr/bin; no system folder is ever the program folder.
TEST_F(FilesTest, ProgramDirDefaultsToTheExecutablesFolderOnlyWhenItIsTheProgramsOwn) {
  // Folders are compared by whole path components: /lib64/ and /libx32/ count as system folders,
  // but /library/, /optional/bin/ and /usr2/bin/ only begin with the same letters. /opt/ itself
  // counts, while a folder below it belongs to the program installed there.
  struct Case {
    std::string folder;
    bool system;
  } cases[] = {
      {"/usr/bin/", true},
      {"/usr/local/bin/", true},
      {"/bin/", true},
      {"/sbin/", true},
      {"/usr/lib/mirvo-robot/", true},
      {"/lib64/", true},
      {"/libx32/", true},
      {"/etc/", true},
      {"/var/lib/mirvo-robot/", true},
      {"/opt/", true},
      {"/proc/self/", true},
      {"/", true},
      {"/opt/mirvo/", false},
      {"/opt/mirvo/bin/", false},
      {"/home/me/mirvo/build/app/", false},
      {"/library/", false},
      {"/optional/bin/", false},
      {"/usr2/bin/", false},
      {"/srv/robot/", false},
      {dir(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(system_folder(c.folder), c.system) << c.folder;
    // Only the system rows go on to default_program_dir. The others, such as /srv/robot/, may not
    // exist on the test machine, and a missing folder also gives "./", as the last check shows.
    if (c.system) {
      EXPECT_EQ(default_program_dir(c.folder), "./") << c.folder;
    }
  }
  EXPECT_EQ(default_program_dir(dir()), dir());
  EXPECT_EQ(default_program_dir(dir() + "missing/"), "./");
}

TEST(SettingsFile, MetricsListenAddress) {
  const struct {
    std::string value;
    bool ok;
    // Looked at only for accepted rows with an address, so the other rows leave it out.
    int family = 0;
  } cases[] = {
      {"127.0.0.1:9464", true, AF_INET},
      {"0.0.0.0:0", true, AF_INET},
      {"localhost:9464", true, AF_INET},
      {"[::1]:9464", true, AF_INET6},
      {"[::]:9464", true, AF_INET6},
      {"", true},  // nowhere, the default
      {"9464", false},
      {"127.0.0.1", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:-1", false},
      {"::1:9464", false},
      {"metrics.example:9464", false},
      {"127.0.0.1:94 64", false},
  };
  // An IPv6 address needs brackets, because in ::1:9464 the port can't be told from the address.
  // localhost is the one name accepted here; metrics.example is refused. Port 0 is allowed, 65536
  // is one too many.
  for (const auto& c : cases) {
    std::string err;
    auto s = parse_settings("[metrics]\nlisten = " + c.value + "\n", "s.ini", err);
    ASSERT_EQ(s.has_value(), c.ok) << c.value;
    if (!c.ok) {
      EXPECT_EQ(err, "s.ini: bad value for metrics.listen: \"" + c.value + "\"");
      continue;
    }
    EXPECT_EQ(s->metrics_listen, c.value);
    // An empty value is accepted but holds no address to parse.
    if (c.value.empty()) continue;
    auto a = parse_listen_address(c.value);
    ASSERT_TRUE(a) << c.value;
    EXPECT_EQ(a->address.ss_family, c.family) << c.value;
  }
}

TEST(SettingsFile, CommentsAfterValues) {
  // The README's example, verbatim.
  const std::string readme = R"ini([wechat]
login_host = login.wx.qq.com          ; QR login
primary_host = wx.qq.com              ; the three API hosts; the push host is
secondary_host = wx2.qq.com           ;   "webpush." + the chosen API host
international_host = web.wechat.com
upload_host = file.wx.qq.com          ; media uploads
analytics_host = pingtcss.qq.com
cookie_domain = .qq.com

[platform]
chat_host = chat.mirvo.cn             ; sign-in and WebSocket of the platform
joint_account_10000 = mirvo_wechat    ; joint account used for site id 10000
register_url = http://www.mirvo.cn/register
web_host = www.mirvo.cn               ; help and feedback pages
download_dir =                        ; platform pictures and voices (default ~/tmp)

[tls]
verify = true                         ; never turn off outside a test bench
ca_file =                             ; a PEM bundle to trust instead of the system store

[files]
program_dir =                         ; stands for the executable's folder (default: that folder)
)ini";
  std::string err;
  auto s = parse_settings(readme, "settings.ini", err);
  ASSERT_TRUE(s) << err;
  EXPECT_EQ(s->login_host, "login.wx.qq.com");
  EXPECT_EQ(s->secondary_host, "wx2.qq.com");
  EXPECT_EQ(s->upload_host, "file.wx.qq.com");
  EXPECT_EQ(s->chat_host, "chat.mirvo.cn");
  EXPECT_EQ(s->joint_account_10000, "mirvo_wechat");
  EXPECT_EQ(s->web_host, "www.mirvo.cn");
  EXPECT_EQ(s->register_url, "http://www.mirvo.cn/register");
  // The line holds only blanks and a comment after the '=', which must give an empty value and not
  // the comment's text.
  EXPECT_EQ(s->download_dir, "");
  EXPECT_TRUE(s->tls_verify);
  EXPECT_EQ(s->ca_file, "");
  EXPECT_EQ(s->program_dir, "");

  // A ';' or '#' opens a comment only after a blank or a tab, so /a/b;c#d.pem is kept whole. What
  // is left must still be a valid value: a host with a blank or tab inside is refused, not cut at
  // it.
  struct Case {
    std::string text;
    bool ok;
    std::string ca_file;
  } cases[] = {
      {"[tls]\nca_file = /a/b.pem # bundle\n", true, "/a/b.pem"},
      {"[tls]\nca_file = /a/b;c#d.pem\n", true, "/a/b;c#d.pem"},  // no blank before the mark
      {"[tls]\nverify = false\t; bench only\n", true, ""},
      {"[wechat]\nlogin_host = login.wx.qq.com  extra\n", false, ""},
      {"[wechat]\nlogin_host = a\tb\n", false, ""},
  };
  for (const auto& c : cases) {
    auto got = parse_settings(c.text, "s.ini", err);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (got) {
      EXPECT_EQ(got->ca_file, c.ca_file) << c.text;
    }
  }
  // err still holds the message of the last row, so that row must stay a failing one; a row added
  // after it changes what is checked here.
  EXPECT_EQ(err, "s.ini: bad value for wechat.login_host: \"a\tb\"");
}

}  // namespace
}  // namespace mirvo
