// The stored web session: what is written, how it is read back, and that a
// damaged or foreign file is refused and removed rather than trusted.
#include "wechat/session_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/app_state.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "tests/support/test_env.h"

namespace mirvo::wechat {
namespace {

// Each file test builds one complete session in memory, sends it through the store and checks what
// comes back field by field. store_session() takes no arguments, so those tests first copy the
// sample into wx(), hand the device id over through remember_session_device() and set
// session_keep. parse_session_text() and load_stored_session() fill a caller's StoredSession,
// which expect_same() compares with the sample.
class SessionStoreTest : public test::TestEnv {
 protected:
  static StoredSession sample() {
    StoredSession s;
    // The host is taken from the settings because parsing refuses a session for a host they do not
    // name; a fixed name here would make the good text fail too.
    s.credentials.api_host = app().settings.secondary_host;
    s.credentials.skey = "@crypt_0a1b_2c3d";
    s.credentials.wxsid = "Sid+/=abc";
    s.credentials.wxuin = "1987654321";
    s.credentials.pass_ticket = "Ticket%2Bxyz";
    s.device_id = "e987654321012345";
    // The values cover both ends of a signed 32-bit integer and zero. The first element is spelled
    // as std::pair so that the type of the whole braced list can be deduced.
    for (auto [k, v] : {std::pair{"1", "-2147483648"}, {"2", "2147483647"}, {"1000", "0"}}) {
      SyncKeyPair p;
      p.Key = k;
      p.Val = v;
      s.sync_key.List.push_back(p);
    }
    // Count is a field of its own beside the list, so it has to be set by hand to match the three
    // pairs pushed above.
    s.sync_key.Count = 3;
    s.own_user_name = "@0123abcd";
    return s;
  }
  static void expect_same(const StoredSession& a, const StoredSession& b) {
    EXPECT_EQ(a.credentials.api_host, b.credentials.api_host);
    EXPECT_EQ(a.credentials.skey, b.credentials.skey);
    EXPECT_EQ(a.credentials.wxsid, b.credentials.wxsid);
    EXPECT_EQ(a.credentials.wxuin, b.credentials.wxuin);
    EXPECT_EQ(a.credentials.pass_ticket, b.credentials.pass_ticket);
    EXPECT_EQ(a.device_id, b.device_id);
    // A failed ASSERT leaves this helper but not the calling test. It stands before the loop,
    // which takes its bound from a's list and indexes b's with it.
    ASSERT_EQ(a.sync_key.Count, b.sync_key.Count);
    for (std::size_t i = 0; i < a.sync_key.List.size(); ++i) {
      EXPECT_EQ(a.sync_key.List[i].Key.str(), b.sync_key.List[i].Key.str());
      EXPECT_EQ(a.sync_key.List[i].Val.str(), b.sync_key.List[i].Val.str());
    }
    EXPECT_EQ(a.own_user_name, b.own_user_name);
  }
};

TEST_F(SessionStoreTest, TextRoundTripsAndRefusesWhatIsNotOurs) {
  const StoredSession s = sample();
  const std::string good = session_text(s);
  StoredSession back;
  ASSERT_TRUE(parse_session_text(good, back)) << good;
  expect_same(s, back);

  // Changes the first match only. If the pattern is missing, the EXPECT names it and the good text
  // comes back unchanged, because replace() at npos would throw; a change in the written format
  // thus shows up as a stale pattern.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    std::size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? t : t.replace(at, from.size(), to);
  };
  // The replaced() entries differ from the accepted text in one place each, so a refusal can be
  // put down to that place. For example 2147483648 is one more than the largest Val in the sample,
  // which is accepted.
  const std::string bad[] = {
      "",
      "not json",
      good.substr(0, good.size() / 2),                                    // cut short
      "[" + good + "]",                                                   // not an object
      replaced("mirvo-wechat-session", "other-session"),                  // foreign kind
      replaced("\"version\":1", "\"version\":2"),                         // a later format
      replaced(app().settings.secondary_host, "wx.example.org"),          // another service
      replaced("\"skey\":\"@crypt_0a1b_2c3d\"", "\"skey\":\"a b\""),      // blank in a value
      replaced("\"skey\":\"@crypt_0a1b_2c3d\"", "\"skey\":\"\""),         // empty value
      replaced("\"skey\":\"@crypt_0a1b_2c3d\"", "\"skey\":7"),            // wrong type
      replaced("\"wxuin\":\"1987654321\"", "\"wxuin\":\"19x\""),          // not a number
      replaced("e987654321012345", "e98765"),                             // short device id
      replaced("\"Val\":2147483647", "\"Val\":2147483648"),               // past 32 bits
      replaced("\"Val\":2147483647", "\"Val\":\"1\""),                    // text value
      replaced("\"user_name\":\"@0123abcd\"", "\"user_name\":\"@@ab\""),  // a group
  };
  for (const std::string& text : bad) {
    // The output starts as a full session with a marked skey: a parser that filled fields before
    // it found the error would overwrite the mark.
    StoredSession out = s;
    out.credentials.skey = "untouched";
    EXPECT_FALSE(parse_session_text(text, out)) << text;
    EXPECT_EQ(out.credentials.skey, "untouched") << text;
  }
  // No sync key at all, and more pairs than a session holds.
  StoredSession empty_key = s;
  empty_key.sync_key = {};
  EXPECT_FALSE(parse_session_text(session_text(empty_key), back));
  StoredSession long_key = s;
  // The three real pairs stay and copies of the first fill the list up to one pair over the limit,
  // so each pair is valid and the number alone is wrong.
  long_key.sync_key.List.resize(kMaxSyncPairs + 1, s.sync_key.List[0]);
  EXPECT_FALSE(parse_session_text(session_text(long_key), back));
}

TEST_F(SessionStoreTest, StoredOnlyWhenKeptOwnerOnlyAndLoadedBack) {
  WechatState& w = wx();
  const StoredSession s = sample();
  change_live_session([&](LiveSession& l) {
    l.credentials = s.credentials;
    l.credentials.redirect_path = "/cgi-bin/mmwebwx-bin/webwxnewloginpage?ticket=secret";
    l.own.UserName = s.own_user_name;
  });
  w.sync_key = s.sync_key;
  remember_session_device(s.device_id);

  ASSERT_TRUE(store_session());  // not kept: nothing written
  StoredSession back;
  EXPECT_EQ(load_stored_session(back), StoredLoad::kNone);

  app().settings.session_keep = true;
  umask(022);
  ASSERT_TRUE(store_session());
  struct stat st {};
  ASSERT_EQ(stat(session_file_name().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(session_file_name()).find("ticket=secret"), std::string::npos);
  ASSERT_EQ(load_stored_session(back), StoredLoad::kLoaded);
  expect_same(s, back);

  // A newer key replaces the file whole; no temporary file stays behind.
  w.sync_key.List[0].Val = "42";
  ASSERT_TRUE(store_session());
  ASSERT_EQ(load_stored_session(back), StoredLoad::kLoaded);
  EXPECT_EQ(back.sync_key.List[0].Val.str(), "42");
  EXPECT_FALSE(std::filesystem::exists(session_file_name() + ".tmp"));

  forget_stored_session();
  EXPECT_EQ(load_stored_session(back), StoredLoad::kNone);
}

TEST_F(SessionStoreTest, FailedWriteKeepsTheOldFileAndIsToldOncePerRunOfFailures) {
  std::vector<std::u16string> notices;
  app().set_notice_sink([&](const std::u16string& t) { notices.push_back(t); });
  WechatState& w = wx();
  const StoredSession s = sample();
  change_live_session([&](LiveSession& l) {
    l.credentials = s.credentials;
    l.own.UserName = s.own_user_name;
  });
  w.sync_key = s.sync_key;
  remember_session_device(s.device_id);
  app().settings.session_keep = true;
  ASSERT_TRUE(store_session());

  // The temporary file cannot be made: a folder stands in its place.
  const std::string blocker = session_file_name() + ".tmp";
  std::filesystem::create_directory(blocker);
  w.sync_key.List[0].Val = "42";
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(store_session());
  EXPECT_EQ(notices, std::vector<std::u16string>{std::u16string(kSessionNotStored)});
  EXPECT_FALSE(session_stored());
  StoredSession back;
  ASSERT_EQ(load_stored_session(back), StoredLoad::kLoaded);
  EXPECT_EQ(back.sync_key.List[0].Val.str(), s.sync_key.List[0].Val.str());

  std::filesystem::remove(blocker);
  ASSERT_TRUE(store_session());
  EXPECT_TRUE(session_stored());
  std::filesystem::create_directory(blocker);
  EXPECT_FALSE(store_session());
  EXPECT_EQ(notices.size(), 2u);  // a new run of failures is told again
  forget_stored_session();
  EXPECT_TRUE(session_stored());
  app().set_notice_sink(nullptr);
}

TEST_F(SessionStoreTest, DamagedFileIsDeletedAndNeverLogged) {
  app().settings.session_keep = true;
  // A damaged file whose readable part holds a secret-looking value.
  write_file(session_file_name(), session_text(sample()).substr(0, 80));
  StoredSession out;
  EXPECT_EQ(load_stored_session(out), StoredLoad::kUnusable);
  EXPECT_FALSE(std::filesystem::exists(session_file_name()));
  EXPECT_EQ(read_file(app().log_file_name).find("@crypt_"), std::string::npos);
  // Too large to be ours: refused without being parsed.
  write_file(session_file_name(), std::string(70000, ' ') + session_text(sample()));
  // Blanks before a JSON value are legal, so the text itself is still well formed and its size,
  // over 70,000 bytes, is what gets it refused.
  EXPECT_EQ(load_stored_session(out), StoredLoad::kUnusable);
}

TEST(SessionSetting, KeepIsABooleanOfItsOwnSection) {
  std::string err;
  EXPECT_FALSE(parse_settings("", "s.ini", err)->session_keep);
  EXPECT_TRUE(
      parse_settings("[session]\nkeep = true ; survive restarts\n", "s.ini", err)->session_keep);
  EXPECT_FALSE(parse_settings("[session]\nkeep = off\n", "s.ini", err)->session_keep);
  // Here the returned object itself is tested, not its field: a bad value yields no settings at
  // all instead of falling back to the default of false.
  EXPECT_FALSE(parse_settings("[session]\nkeep = sometimes\n", "s.ini", err));
  EXPECT_EQ(err, "s.ini: bad value for session.keep: \"sometimes\"");
}

}  // namespace
}  // namespace mirvo::wechat
