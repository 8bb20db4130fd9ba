// Decoders and request bodies, fed directly: every answer here is outside
// input, so the malformed cases matter as much as the good ones.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "automation/behaviour.h"
#include "automation/floor_hooks.h"
#include "core/text_util.h"
#include "tests/support/test_env.h"
#include "wechat/contacts.h"
#include "wechat/login.h"
#include "wechat/media.h"
#include "wechat/send_body.h"
#include "wechat/session.h"
#include "wechat/sync.h"
#include "wechat/tables.h"

namespace mirvo::wechat {
namespace {

class DecodeTest : public test::TestEnv {
 protected:
  void SetUp() override {
    TestEnv::SetUp();
    install_automation_hooks();  // the welcome settings
    change_live_session([](LiveSession& l) {
      SessionCredentials& c = l.credentials;
      c.api_host = "wx.example";
      c.skey = "@crypt_k";
      c.wxsid = "sid1";
      c.wxuin = "12345";
      c.pass_ticket = "pt";
      l.own.UserName = "@me";
      l.own.Uin = "12345";
    });
  }

  // A parse failure is reported with the text, but the test goes on with a null value instead of
  // dereferencing an empty optional.
  Json::Value json(const std::string& text) {
    auto v = parse_json(text);
    EXPECT_TRUE(v) << text;
    return v.value_or(Json::Value());
  }

  SyncAnswer sync(std::string_view text) {
    auto a = read_sync_answer(text);
    EXPECT_TRUE(a) << text;
    return a.value_or(SyncAnswer{});
  }

  // Applies one webwxsync answer and returns the queued messages, newest first.
  std::vector<IncomingMessage> apply(const std::string& answer) {
    apply_sync_answer(sync(answer));
    std::vector<IncomingMessage> out;
    while (auto m = pop_incoming()) out.push_back(*m);
    return out;
  }

  void add_friend(const std::string& user, const std::string& nick) {
    FriendRecord f;
    f.UserName = user;
    f.NickName = nick;
    // The lock covers just the append, so a test can call apply() or a lookup afterwards without
    // holding it.
    TableLock t;
    append_friend(f);
  }

  void add_group(const std::string& user, std::vector<std::string> members) {
    GroupRecord g;
    g.UserName = user;
    for (const auto& m : members) g.members.emplace_back(m, "n" + m, "");
    TableLock t;
    append_group(g);
  }
};

TEST_F(DecodeTest, JsonReadersTolerateWrongTypesAndRanges) {
  Json::Value v = json(R"({"a":"7","b":-5,"c":1e30,"d":[1,2],"n":3.9,"big":18446744073709551615})");
  EXPECT_EQ(json_int(v, "a", -1), -1);  // a string is no number
  EXPECT_EQ(json_int(v, "b"), -5);
  // The last two arguments are the range: 1e30 is clamped to 100, and further down 2^64 - 1 is
  // clamped to 9. A fraction is cut, not rounded, so 3.9 gives 3.
  EXPECT_EQ(json_int(v, "c", 0, 0, 100), 100);
  EXPECT_EQ(json_int(v, "n"), 3);
  EXPECT_EQ(json_int(v, "big", 0, 0, 9), 9);
  EXPECT_EQ(json_int(v, "missing", 42), 42);
  EXPECT_EQ(json_string(v, "b"), "");
  EXPECT_EQ(member(v["d"], "x").isNull(), true);  // no object: no member, no throw
  // Counts never pass their list or cap, and negatives read as 0.
  EXPECT_EQ(bounded_count(json(R"({"Count":9})"), "Count", v["d"], 100), 2);
  EXPECT_EQ(bounded_count(json(R"({"Count":-3})"), "Count", v["d"], 100), 0);
  // The result is the smallest of announced count, list length and cap: 2 announced, 2 listed and
  // a cap of 1 give 1. In the next line the list is a string, which counts as having no entries.
  EXPECT_EQ(bounded_count(json(R"({"Count":2})"), "Count", v["d"], 1), 1);
  EXPECT_EQ(bounded_count(json(R"({"Count":2})"), "Count", v["a"], 5), 0);
  // Values outside 32 bits wrap instead of clamping: 4294967297 is 2^32 + 1 and leaves 1, while
  // 2^31 becomes the smallest int. This differs from json_int with a range.
  EXPECT_EQ(json_to_int32(Json::Value(Json::Int64(4294967297LL))), 1);
  EXPECT_EQ(json_to_int32(Json::Value(2147483648.0)), INT32_MIN);
  EXPECT_EQ(json_to_int32(Json::Value("5")), 0);
  // An array is valid JSON, but the parser accepts only an object at the top level, which lets
  // callers look up members straight away.
  EXPECT_FALSE(parse_json("[1,2]"));
  EXPECT_FALSE(parse_json("{\"a\":"));
  EXPECT_FALSE(parse_json(""));
}

TEST_F(DecodeTest, InitAnswerFillsSyncKeyAccountAndChatSet) {
  std::string chat_set;
  ASSERT_TRUE(apply_init_answer(
      R"({"SyncKey":{"Count":3,"List":[{"Key":1,"Val":100},{"Key":2,"Val":4294967296.0},)"
      R"({"Key":"x","Val":"y"}]},"User":{"Uin":987,"UserName":"@me2","NickName":"\u4e2d\u6587",)"
      R"("HeadImgUrl":"/h"},"ChatSet":"filehelper,@@a1,"})",
      chat_set));
  const SyncKey& k = wx().sync_key;
  ASSERT_EQ(k.Count, 3);
  EXPECT_EQ(sync_key_text(k), "1_100%7c2_0%7c0_0");
  EXPECT_EQ(live_session()->own.Uin.str(), "987");
  EXPECT_EQ(live_session()->own.UserName.str(), "@me2");
  EXPECT_EQ(live_session()->own.NickName.str(), A(u"中文"));  // \u escapes decode before conversion
  EXPECT_EQ(chat_set, "filehelper,@@a1,");

  // Count larger than the list, and more than 20 pairs: bounded both ways.
  std::string list;
  for (int i = 0; i < 25; ++i) list += std::string(i ? "," : "") + R"({"Key":1,"Val":1})";
  ASSERT_TRUE(apply_init_answer(R"({"SyncKey":{"Count":99,"List":[)" + list + "]}}", chat_set));
  EXPECT_EQ(wx().sync_key.Count, kMaxSyncPairs);
  EXPECT_TRUE(chat_set.empty());
  EXPECT_FALSE(apply_init_answer("<html>", chat_set));
  EXPECT_EQ(wx().sync_key.Count, kMaxSyncPairs);  // an unusable answer changes nothing
}

TEST_F(DecodeTest, ContactPageKeepsOnlyPersonsWithoutVerifyFlag) {
  TableLock t;
  // Only @p1 and @p2 are stored. The group, the account with flag 8, filehelper and the entry
  // whose name is a number are passed over. @p2 stays although its nickname is a number, which
  // reads as empty.
  int stored = apply_contact_page(
      json(R"({"MemberCount":7,"MemberList":[{"UserName":"@p1","NickName":"A","VerifyFlag":0},)"
           R"({"UserName":"@@g","NickName":"G"},{"UserName":"@o","VerifyFlag":8},)"
           R"({"UserName":"filehelper"},{"UserName":"@p2","NickName":5,"VerifyFlag":"24"},)"
           R"({"UserName":7}]})"));
  EXPECT_EQ(stored, 2);  // 7 announced, 6 listed; "24" as a string is no flag
  ASSERT_EQ(wx().friends.size(), 2u);
  EXPECT_EQ(wx().friends[1].UserName, "@p2");
  EXPECT_EQ(wx().friends[1].NickName, "");
  // A count given as a string and a list that is an object both read as nothing, so no record is
  // added.
  EXPECT_EQ(apply_contact_page(json(R"({"MemberCount":"3","MemberList":{}})")), 0);
}

TEST_F(DecodeTest, SplitChatSet) {
  // Only names starting with "@@" are groups; filehelper and the person @b2 are dropped. A
  // trailing comma adds no empty name, and the last name needs no comma.
  EXPECT_EQ(split_chatset("filehelper,@@a1,@b2,@@c3,"), (std::vector<std::string>{"@@a1", "@@c3"}));
  EXPECT_EQ(split_chatset("@@last"), (std::vector<std::string>{"@@last"}));
  EXPECT_TRUE(split_chatset("").empty());
  std::string many;
  for (int i = 0; i < 1200; ++i) many += "@@" + std::to_string(i) + ",";
  EXPECT_EQ(split_chatset(many).size(), static_cast<std::size_t>(kMaxChatSetNames));
  // The name is 302 characters long and is cut to 99, not rejected.
  EXPECT_EQ(split_chatset("@@" + std::string(300, 'f'))[0].size(), 99u);
}

TEST_F(DecodeTest, BatchAnswerBuildsGroupsAndNames) {
  std::string members;
  for (int i = 0; i < 600; ++i) {
    members += std::string(i ? "," : "") + R"({"UserName":"@m)" + std::to_string(i) +
               R"(","NickName":"N)" + std::to_string(i) + R"(","DisplayName":"D"})";
  }
  std::vector<GroupRecord> out;
  ASSERT_TRUE(decode_batch(
      R"({"Count":3,"ContactList":[{"UserName":"@@a","NickName":"","MemberCount":600,"MemberList":[)" +
          members +
          R"(]},{"UserName":"@@b","MemberCount":1,"MemberList":[{"NickName":"Solo"}]},)"
          R"({"UserName":"@@c","NickName":"Named","MemberCount":5,"MemberList":"x"}]})",
      out));
  ASSERT_EQ(out.size(), 3u);
  // A group without a name is called after its first two members. With a single member the second
  // place stays empty, which gives "Solo,..." further down.
  EXPECT_EQ(out[0].NickName, "N0,N1...");
  // 600 members are announced and listed, but the group keeps only the first kMaxMembers, in their
  // original order.
  EXPECT_EQ(out[0].member_count(), kMaxMembers);
  EXPECT_EQ(out[0].members[509].UserName(), "@m509");
  EXPECT_EQ(out[0].members[0].DisplayName(), "D");
  EXPECT_EQ(out[1].NickName, "Solo,...");
  EXPECT_NE(read_file("log_0.txt").find("batch member nums error"), std::string::npos);
  EXPECT_EQ(out[2].NickName, "Named");
  // The announced 5 members do not count because the list is a string; the group itself is still
  // kept under its name.
  EXPECT_EQ(out[2].member_count(), 0);
  EXPECT_FALSE(decode_batch("{\"Count\":1,\"ContactList\":[", out));
}

TEST_F(DecodeTest, RequestBodiesAreExact) {
  // The comparison is byte for byte, including the spaces. This body sends Uin as a quoted string,
  // whereas the next two send it as a number.
  EXPECT_EQ(init_body("e987654321012345"),
            R"({"BaseRequest":{"Uin":"12345", "Sid":"sid1", "Skey":"@crypt_k", )"
            R"("DeviceID":"e987654321012345" } })");
  EXPECT_EQ(status_notify_body("e987654321012345", "1700000000111"),
            R"({"BaseRequest":{"Uin":12345,"Sid":"sid1","Skey":"@crypt_k",)"
            R"("DeviceID":"e987654321012345"},"Code":3,"FromUserName":"@me","ToUserName":"@me",)"
            R"("ClientMsgId":"1700000000111"})");
  // The arguments after the list are a start index and a count: from index 1, two names are taken,
  // so "@@x" is left out.
  EXPECT_EQ(batch_body({"@@x", "@@a", "@@b"}, 1, 2, "e111112222212345"),
            R"({"BaseRequest":{"Uin": 12345, "Sid": "sid1", "Skey": "@crypt_k", )"
            R"("DeviceID": "e111112222212345" },"Count":2,"List":[{"UserName":"@@a",)"
            R"("EncryChatRoomId":""},{"UserName":"@@b","EncryChatRoomId":""}]})");
}

TEST_F(DecodeTest, SyncKeyTextAndBody) {
  SyncKey& k = wx().sync_key;
  for (auto [key, val] : {std::pair{"1", "100"}, {"2", "200"}, {"3", "300"}, {"1000", "400"}}) {
    k.List.push_back({key, val});
  }
  k.Count = 4;
  EXPECT_EQ(sync_key_text(k), "1_100%7c2_200%7c3_300%7c1000_400");
  // The clock is fixed because "rr" is derived from it: 1700000000 gives -1700000001, the bitwise
  // complement of the time.
  fake_clock->set_wall_time(1700000000);
  EXPECT_EQ(sync_body("e111112222212345"),
            R"({"BaseRequest":{"Uin":12345,"Sid":"sid1","Skey":"@crypt_k",)"
            R"("DeviceID":"e111112222212345"},"SyncKey":{"Count":4,"List":[{"Key":1,"Val":100},)"
            R"({"Key":2,"Val":200},{"Key":3,"Val":300},{"Key":1000,"Val":400}]},)"
            R"("rr":-1700000001})");
  // Count still says 4, but the list now has one pair. The text must follow the shorter of the two
  // and not read past the list.
  k.List.resize(1);
  EXPECT_EQ(sync_key_text(k), "1_100");
}

TEST_F(DecodeTest, RenewSyncKeyOnlyFromNonEmptyKey) {
  wx().sync_key.List = {{"1", "1"}};
  wx().sync_key.Count = 1;
  EXPECT_FALSE(renew_sync_key(sync(R"({"SyncKey":{"Count":0,"List":[]}})")));
  EXPECT_FALSE(renew_sync_key(sync(R"({"SyncKey":"none"})")));
  EXPECT_EQ(sync_key_text(wx().sync_key), "1_1");
  EXPECT_TRUE(renew_sync_key(sync(R"({"SyncKey":{"Count":1,"List":[{"Key":5,"Val":-7}]}})")));
  EXPECT_EQ(sync_key_text(wx().sync_key), "5_-7");
}

TEST_F(DecodeTest, MessagesQueuedByTypeNewestFirst) {
  auto got = apply(
      R"({"AddMsgCount":8,"AddMsgList":[)"
      R"({"MsgType":1,"FromUserName":"@f","Content":"hello","CreateTime":1700000000.7},)"
      R"({"MsgType":1,"FromUserName":"@me","Content":"from my phone"},)"
      R"({"MsgType":49,"FromUserName":"@f","Content":"link"},)"
      R"({"MsgType":1,"FromUserName":"@@g","Content":"@m1:<br/>hi"},)"
      R"({"MsgType":3,"FromUserName":"@@g","MsgId":"123456789","Content":"@m2:<br/>&lt;img&gt;"},)"
      R"({"MsgType":34,"FromUserName":"@f","MsgId":77,"Content":"x"},)"
      R"({"MsgType":10000,"FromUserName":"@f","Content":"\u7cfb\u7edf"},)"
      R"({"MsgType":42,"FromUserName":"@f","Content":"card"}]})");
  // Eight messages come in and five are queued: the account's own message and the types 49 and 42
  // are left out. The newest is on top, so got[0] is the last one accepted and got[4] the first.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].MsgType, 10000);
  EXPECT_EQ(got[0].Content, u"系统");
  // Voice and picture messages get a placeholder text built from the message id, which may arrive
  // as a number, as here, or as a string, as in the picture message.
  EXPECT_EQ(got[1].Content, u"[声音ID:77,请注意]");
  EXPECT_EQ(got[1].addressed, 1);
  EXPECT_EQ(got[2].Content, u"[图片ID:123456789,点击显示]");
  EXPECT_EQ(got[2].sender_user_name.str(), "@m2");  // split from the raw content
  EXPECT_EQ(got[2].addressed, 0);
  EXPECT_EQ(got[3].FromUserName, u"@@g");
  EXPECT_EQ(got[3].sender_user_name.str(), "@m1");
  // In a group the sender stands before ":<br/>" in the content; it is moved to its own field and
  // only the rest remains as the text.
  EXPECT_EQ(got[3].Content, u"hi");
  EXPECT_EQ(got[3].addressed, 0);
  EXPECT_EQ(got[4].Content, u"hello");
  EXPECT_EQ(got[4].CreateTime, 1700000000);
  EXPECT_EQ(got[4].addressed, 1);
}

TEST_F(DecodeTest, MalformedMessagesAreBoundedOrSkipped) {
  // A count far beyond the list, wrong member types, a non-object entry.
  auto got = apply(
      R"({"AddMsgCount":1000000,"AddMsgList":[5,{"MsgType":"1","Content":"x"},)"
      R"({"MsgType":1,"FromUserName":["@f"],"Content":{"a":1}},)"
      R"({"MsgType":1,"FromUserName":"@f","Content":"bad )"
      "\xff\xfe"
      R"( utf-8"}],)"
      R"("ModContactCount":-4,"ModContactList":[{"UserName":"@new"}],"DelContactCount":"1"})");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Content.substr(0, 4), u"bad ");
  EXPECT_EQ(got[1].FromUserName, u"");
  EXPECT_EQ(got[1].Content, u"");
  EXPECT_EQ(find_friend("@new"), -1);

  // A text over the working slot is cut at a character boundary.
  std::string long_text;
  for (int i = 0; i < 6000; ++i) long_text += "中";
  got = apply(R"({"AddMsgCount":1,"AddMsgList":[{"MsgType":1,"FromUserName":"@f","Content":")" +
              long_text + "\"}]}");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Content, std::u16string(kMaxMessageText / 2, u'中'));

  // More than 1,000 messages: the rest is cut off. The first 1,000 all pass
  // the 500-entry stack, which makes the decoder wait for the consumer.
  std::string list;
  for (int i = 0; i < 1200; ++i) {
    list += std::string(i ? "," : "") + R"({"MsgType":1,"FromUserName":"@f","Content":")" +
            std::to_string(i) + "\"}";
  }
  std::set<std::u16string> seen;
  std::thread consumer([&] {
    while (seen.size() < static_cast<std::size_t>(kMaxSyncMessages)) {
      if (auto m = pop_incoming_wait(100)) seen.insert(m->Content);
    }
  });
  apply_sync_answer(sync(R"({"AddMsgCount":1200,"AddMsgList":[)" + list + "]}"));
  consumer.join();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kMaxSyncMessages));
  EXPECT_EQ(*seen.rbegin(), u"999");
  EXPECT_EQ(incoming_count(), 0);
}

TEST_F(DecodeTest, SyncAnswersReadFromTheirTextKeepTheParseTreesRules) {
  // A later copy of a member replaces an earlier one, a count may follow its
  // list, and a value of the wrong kind reads as absent.
  auto got =
      apply(R"({"AddMsgList":[{"MsgType":1,"FromUserName":"@f","Content":"gone"}],)"
            R"("Profile":{"deep":[[[{"a":null}]]],"t":true},"AddMsgCount":1,)"
            R"("AddMsgList":[{"MsgType":1,"FromUserName":"@f","Content":"old","Content":"new"},)"
            R"({"MsgType":true,"FromUserName":"@f","Content":"no type"},)"
            R"({"MsgType":1,"FromUserName":"@f","Content":["not","text"]}],"AddMsgCount":3})");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Content, u"new");
  EXPECT_EQ(got[0].Content, u"");

  // Sync key values beyond 64 bits or fractional wrap as 32-bit values.
  EXPECT_TRUE(
      renew_sync_key(sync(R"({"SyncKey":{"List":[{"Key":1,"Val":18446744073709551615},)"
                          R"({"Key":2,"Val":4294967297.5},{"Val":7,"Key":1000}],"Count":3}})")));
  EXPECT_EQ(sync_key_text(wx().sync_key), "1_-1%7c2_1%7c1000_7");

  // Broken anywhere, even after every list: unusable, nothing applied.
  EXPECT_FALSE(read_sync_answer(
      R"({"AddMsgCount":1,"AddMsgList":[{"MsgType":1,"FromUserName":"@f","Content":"x"}],)"
      R"("SyncKey":{"Count":1,"List":[{"Key":1,"Val":1}]},"tail":[1,})"));
  EXPECT_FALSE(read_sync_answer("[]"));

  // A group's member list is kept up to its bound however long it is.
  std::string members;
  for (int i = 0; i < 600; ++i)
    members += std::string(i ? "," : "") + R"({"UserName":"@m)" + std::to_string(i) + "\"}";
  apply(R"({"ModContactCount":1,"ModContactList":[{"UserName":"@@big","MemberCount":600,)"
        R"("MemberList":[)" +
        members + "]}]}");
  ASSERT_EQ(find_group("@@big"), 0);
  EXPECT_EQ(wx().groups[0].member_count(), kMaxMembers);
  EXPECT_EQ(wx().groups[0].members[kMaxMembers - 1].UserName(), "@m509");
}

TEST_F(DecodeTest, MessagesPastTheBoundOfOneAnswerAreLogged) {
  // Cards (not queued) fill the bound; the last one kept and the first past it are texts.
  std::string list;
  for (int i = 0; i < kMaxSyncMessages + 3; ++i) {
    const bool text = i == kMaxSyncMessages - 1 || i == kMaxSyncMessages;
    list += std::string(i ? "," : "") + R"({"MsgType":)" + (text ? "1" : "42") +
            R"(,"FromUserName":"@f","Content":"m)" + std::to_string(i) + "\"}";
  }
  auto got = apply(R"({"AddMsgCount":1003,"AddMsgList":[)" + list + "]}");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Content, u"m999");
  EXPECT_NE(read_file("log_0.txt")
                .find("webwxsync: 1003 messages in one answer, the 3 past the first 1000 dropped"),
            std::string::npos);
  // Within the bound nothing is said.
  write_file("log_0.txt", "");
  apply(R"({"AddMsgCount":2,"AddMsgList":[{"MsgType":1,"FromUserName":"@f","Content":"a"}]})");
  EXPECT_EQ(read_file("log_0.txt").find("dropped"), std::string::npos);
}

TEST_F(DecodeTest, DeeplyNestedAnswersAreMalformed) {
  // Past the reader's nesting limit it throws; that must read as "no answer".
  for (const std::string& deep :
       {std::string(1024, '['), "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}",
        "{\"SyncKey\":" + std::string(2000, '{')}) {
    // The inputs nest arrays, arrays inside an object, and unclosed objects, so the limit is
    // reached along different paths of the reader.
    EXPECT_FALSE(parse_json(deep));
    // The thread's reader goes on after a throw.
    std::optional<Json::Value> next = parse_json(R"({"Ret":[1,{"a":2}]})");
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)["Ret"][1]["a"].asInt(), 2);
  }
  // The functions built on the parser must turn the refusal into false as well, without letting an
  // exception out.
  std::string chat_set;
  EXPECT_FALSE(apply_init_answer("{\"a\":" + std::string(4096, '['), chat_set));
  std::vector<GroupRecord> out;
  EXPECT_FALSE(decode_batch("{\"ContactList\":" + std::string(4096, '['), out));
  EXPECT_NE(read_file("log_0.txt").find("JSON answer refused"), std::string::npos);
}

TEST_F(DecodeTest, NonAsciiUserNamesMatchTheTables) {
  // UTF-8 on the wire; the tables and lookups use the local code page.
  behaviour().welcome_enabled = 1;
  behaviour().set_friend_welcome_text("hi %$");
  behaviour().set_group_welcome_text("hi %$");
  const std::u16string person = u"@é運😀", group = u"@@©誠°";
  add_friend(A(person), "Old");
  add_group(A(group), {A(u"@成員é")});
  auto got =
      apply(R"({"AddMsgCount":3,"AddMsgList":[)"
            R"({"MsgType":1,"FromUserName":"@é運😀","Content":"hi"},)"
            R"({"MsgType":1,"FromUserName":"@@©誠°","Content":"@成員é:<br/>yo"},)"
            R"({"MsgType":1,"FromUserName":"@mé","Content":"mine"}],)"
            R"("ModContactCount":2,"ModContactList":[)"
            R"({"UserName":"@é運😀","NickName":"Renamed運"},)"
            R"({"UserName":"@@©誠°","MemberCount":1,"MemberList":[{"UserName":"@成員é"}]}]})");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].FromUserName, person);
  EXPECT_EQ(find_friend(wide_to_ansi(got[2].FromUserName)), 0);
  EXPECT_EQ(got[1].FromUserName, group);
  EXPECT_EQ(find_group(wide_to_ansi(got[1].FromUserName)), 0);
  EXPECT_EQ(find_member(wx().groups[0], got[1].sender_user_name), 0);
  EXPECT_EQ(got[0].FromUserName, u"@mé");
  // The rename found the friend and the member list its member: nothing
  // added, nobody greeted.
  ASSERT_EQ(wx().friends.size(), 1u);
  EXPECT_EQ(wx().friends[0].NickName, A(u"Renamed運"));
  EXPECT_EQ(wx().groups[0].members[0].UserName(), A(u"@成員é"));
  EXPECT_FALSE(pop_welcome());

  // A message the account sent itself under a non-ASCII name is not queued.
  change_live_session([&](LiveSession& l) { l.own.UserName = A(u"@mé"); });
  EXPECT_TRUE(
      apply(R"({"AddMsgCount":1,"AddMsgList":[{"MsgType":1,"FromUserName":"@mé","Content":"x"}]})")
          .empty());
}

TEST_F(DecodeTest, ContactChangesRenameAddWelcomeAndDelete) {
  behaviour().welcome_enabled = 1;
  behaviour().auto_select_new_friends = 1;
  behaviour().set_friend_welcome_text(A(u"欢迎%$"));
  behaviour().set_group_welcome_text(A(u"欢迎%$加入%$"));
  add_friend("@old", "Old");
  add_group("@@g", {"@a", "@b"});
  // Both fields start with values other than 0 so that the reset caused by the changed contact can
  // be seen. The switch is set on @b alone to follow one member through the reordering.
  wx().friends[0].visitor_info_sent = 1;
  wx().friends[0].head_img_state = 2;
  wx().groups[0].members[1].redpacket_notify = 1;

  apply(R"({"ModContactCount":4,"ModContactList":[)"
        R"({"UserName":"@old","NickName":"Renamed","HeadImgUrl":"/new"},)"
        R"({"UserName":"@fresh","NickName":"\u5c0f\u660e"},)"
        R"({"UserName":"@@g","MemberCount":3,"MemberList":[{"UserName":"@c","NickName":"Cee"},)"
        R"({"UserName":"@a","NickName":"A"},{"UserName":"@b","NickName":"B"}]},)"
        R"({"UserName":"@@h","NickName":"H","MemberCount":1,"MemberList":[{"UserName":"@z"}]}]})");
  WechatState& w = wx();
  EXPECT_EQ(w.friends[0].NickName, "Renamed");
  EXPECT_EQ(w.friends[0].HeadImgUrl, "/new");
  EXPECT_EQ(w.friends[0].visitor_info_sent, 0);
  EXPECT_EQ(w.friends[0].head_img_state, 0);
  ASSERT_EQ(w.friends.size(), 2u);
  // The new friend takes its automatic reply setting from auto_select_new_friends, which was
  // switched on above.
  EXPECT_EQ(w.friends[1].auto_reply, 1);
  EXPECT_EQ(w.ContactsChanged, 2);
  EXPECT_EQ(w.groups[0].member_count(), 3);
  EXPECT_EQ(w.groups[0].members[2].UserName(), "@b");
  // @b moves from index 1 to index 2 because the answer puts the new member first. Settings are
  // carried over by user name; copying them by position would hand the switch to @a.
  EXPECT_EQ(w.groups[0].members[2].redpacket_notify, 1);  // follows the member
  EXPECT_EQ(w.groups[0].members[1].redpacket_notify, 0);
  ASSERT_EQ(w.groups.size(), 2u);
  EXPECT_EQ(w.groups[1].member_count(), 1);

  // Welcomes come off the stack newest first, so the group's greeting precedes that of the friend
  // who was listed earlier. Only @c, new in a group already known, is greeted there.
  auto group_welcome = pop_welcome();
  ASSERT_TRUE(group_welcome);
  EXPECT_EQ(group_welcome->UserName, "@@g");
  EXPECT_EQ(group_welcome->Text.str(), A(u"欢迎Cee加入%$"));  // the first "%$" only
  auto friend_welcome = pop_welcome();
  ASSERT_TRUE(friend_welcome);
  EXPECT_EQ(friend_welcome->UserName, "@fresh");
  EXPECT_EQ(friend_welcome->Text.str(), A(u"欢迎小明"));
  EXPECT_FALSE(pop_welcome());  // no welcome for the new group's members

  // Put back to 1 so that the final check shows the deletion itself setting it to 2.
  w.ContactsChanged = 1;
  // Persons and groups share one deletion list. The unknown name must not disturb the rest, and
  // @@h, which is not listed, has to survive.
  apply(R"({"DelContactCount":4,"DelContactList":[{"UserName":"@old"},{"UserName":"@fresh"},)"
        R"({"UserName":"@@g"},{"UserName":"@unknown"}]})");
  EXPECT_TRUE(w.friends.empty());
  ASSERT_EQ(w.groups.size(), 1u);
  EXPECT_EQ(w.groups[0].UserName, "@@h");
  EXPECT_EQ(w.ContactsChanged, 2);
}

TEST_F(DecodeTest, MemberSwitchSetWhileAMemberListIsAppliedIsKept) {
  behaviour().welcome_enabled = 1;
  behaviour().set_group_welcome_text("hi %$");
  add_group("@@g", {"@a"});
  // With the stack full, the greeting for the new member @c cannot be stored, and the notice this
  // raises is the hook that runs code in the middle of the update.
  for (int i = 0; i < kMaxWelcome; ++i) push_welcome({});
  // The full stack's notice comes while the list is applied: the user ticks
  // @a for red packets just then, as the settings window does.
  app().set_notice_sink([](const std::u16string&) {
    RecordsReadLock r;
    wx().groups[0].members[0].redpacket_notify = 1;
  });
  apply(R"({"ModContactCount":1,"ModContactList":[{"UserName":"@@g","MemberCount":2,)"
        R"("MemberList":[{"UserName":"@a"},{"UserName":"@c","NickName":"C"}]}]})");
  // The sink writes to the first member of the first group, so it is removed before a later notice
  // can call it with other tables.
  app().set_notice_sink(nullptr);
  ASSERT_EQ(wx().groups[0].member_count(), 2);
  // The switch was still off when the update began. Rebuilding the members from a copy taken at
  // the start would lose the change made in between.
  EXPECT_EQ(wx().groups[0].members[0].redpacket_notify, 1);
}

TEST_F(DecodeTest, NoWelcomeWhenSwitchedOffOrEmpty) {
  behaviour().welcome_enabled = 0;
  // The first contact has a greeting text but the feature is off; the second has the feature on
  // but no text. The single check at the end covers both, since either one would have left a
  // welcome on the stack.
  behaviour().auto_select_new_friends = 0;
  behaviour().set_friend_welcome_text("hi %$");
  apply(R"({"ModContactCount":1,"ModContactList":[{"UserName":"@n","NickName":"N"}]})");
  EXPECT_EQ(wx().friends[0].auto_reply, 0);
  behaviour().welcome_enabled = 1;
  behaviour().set_friend_welcome_text("");
  apply(R"({"ModContactCount":1,"ModContactList":[{"UserName":"@m","NickName":"M"}]})");
  EXPECT_FALSE(pop_welcome());
}

TEST_F(DecodeTest, SendTextBody) {
  auto body =
      send_text_body(u"@to", u"a\"b\nc\\d 中 \U0001F600", "17000000002224444", "e987654321012345");
  ASSERT_TRUE(body);
  // Quote, line break and backslash are escaped, while Chinese characters and the emoji go out as
  // plain UTF-8. The message id fills both LocalID and ClientMsgId.
  EXPECT_EQ(*body, R"({"BaseRequest":{"Uin":12345,"Sid":"sid1","Skey":"@crypt_k",)"
                   R"("DeviceID":"e987654321012345"},"Msg":{"Type":1,"Content":"a\"b\nc\\d 中 )"
                   "\xF0\x9F\x98\x80"
                   R"(","FromUserName":"@me","ToUserName":"@to","LocalID":"17000000002224444",)"
                   R"("ClientMsgId":"17000000002224444"},"Scene":0})");
  // A character GB18030 lacks (a lone surrogate) reaches the wire as "?".
  EXPECT_NE(send_text_body(u"@to", std::u16string(1, char16_t(0xD800)), "1", "e")
                ->find(R"("Content":"?")"),
            std::string::npos);
  fake_clock->set_wall_time(1700000000);
  // The id is the time in seconds followed by the fixed digits 2224444.
  EXPECT_EQ(client_msg_id(), "17000000002224444");
  // Bodies that would pass 20,000 bytes are refused whole, never cut.
  std::size_t overhead = send_text_body(u"@to", u"", "1", "e")->size();
  // The size of an empty message gives the fixed part of the body. Each "a" adds one byte, so this
  // text fills it to exactly one below the capacity, the largest size accepted.
  std::u16string fits(kSendBodyCapacity - 1 - overhead, u'a');
  EXPECT_EQ(send_text_body(u"@to", fits, "1", "e")->size(), kSendBodyCapacity - 1);
  EXPECT_FALSE(send_text_body(u"@to", fits + u"a", "1", "e"));
  // The limit applies to bytes, not characters: 7000 characters of three UTF-8 bytes each make
  // 21,000.
  EXPECT_FALSE(send_text_body(u"@to", std::u16string(7000, u'中'), "1", "e"));
}

TEST_F(DecodeTest, MediaBodiesAndUploadRequest) {
  std::string req = build_upload_request("@me", "@to", "abc");
  Json::Value v = json(req);
  EXPECT_EQ(req.find('\n'), std::string::npos);
  // This is the well-known MD5 test value for "abc", so it checks the digest and its lower-case
  // hex form independently of the code.
  EXPECT_EQ(v["FileMd5"].asString(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(v["TotalLen"].asInt(), 3);
  EXPECT_EQ(v["DataLen"].asInt(), 3);
  EXPECT_EQ(v["UploadType"].asInt(), 2);
  EXPECT_EQ(v["MediaType"].asInt(), 4);
  EXPECT_EQ(v["StartPos"].asInt(), 0);
  EXPECT_EQ(v["ToUserName"].asString(), "@to");
  // The upload request carries Uin as a string, unlike the message bodies below, which carry it as
  // a number.
  EXPECT_TRUE(v["BaseRequest"]["Uin"].isString());
  EXPECT_EQ(v["BaseRequest"]["Skey"].asString(), "@crypt_k");
  EXPECT_LT(req.find("\"BaseRequest\""), req.find("\"ClientMediaId\""));  // sorted members

  // The size goes into totallen and the extension is taken from the file name. The XML uses single
  // quotes, so it sits in the JSON string without escaping.
  EXPECT_EQ(file_message_body("@crypt_m", "temp_received.mp3", 4321, "@to", "9", "e1"),
            R"({"BaseRequest":{"Uin":12345,"Sid":"sid1","Skey":"@crypt_k","DeviceID":"e1"},)"
            R"("Msg":{"Type":6,"Content":"<appmsg appid='wxeb7ec651dd0aefa9' sdkver=''>)"
            R"(<title>temp_received.mp3</title><des></des><action></action><type>6</type>)"
            R"(<content></content><url></url><lowurl></lowurl><appattach><totallen>4321)"
            R"(</totallen><attachid>@crypt_m</attachid><fileext>mp3</fileext></appattach>)"
            R"(<extinfo></extinfo></appmsg>","FromUserName":"@me","ToUserName":"@to",)"
            R"("LocalID":"9","ClientMsgId":"9"},"Scene":0})");
  EXPECT_EQ(image_message_body("@crypt_m", "@to", "9", "e1"),
            R"({"BaseRequest":{"Uin":12345,"Sid":"sid1","Skey":"@crypt_k","DeviceID":"e1"},)"
            R"("Msg":{"Type":3,"MediaId":"@crypt_m","FromUserName":"@me","ToUserName":"@to",)"
            R"("LocalID":"9","ClientMsgId":"9"},"Scene":0})");
  EXPECT_EQ(media_id_of(R"({"MediaId": "@crypt_abc", "x":1})"), "@crypt_abc");
  // An answer without a media id gives an empty string, which is how a caller can tell that the
  // upload brought none.
  EXPECT_EQ(media_id_of(R"({"BaseResponse":{"Ret":1}})"), "");
  // A placeholder without "," fails before any request.
  EXPECT_FALSE(fetch_message_image(u"[图片ID:123"));
  EXPECT_FALSE(fetch_message_voice(u"no placeholder"));
}

TEST_F(DecodeTest, LoginMarkers) {
  std::string uuid, code;
  EXPECT_TRUE(
      parse_jslogin_uuid(R"(window.QRLogin.code = 200; window.QRLogin.uuid = "gYk3=";)", uuid));
  // The uuid is whatever stands between the quotes, so the "=" inside it is kept. An answer
  // without quotes, or with only an opening one, is refused.
  EXPECT_EQ(uuid, "gYk3=");
  EXPECT_FALSE(parse_jslogin_uuid("window.QRLogin.code = 500;", uuid));
  EXPECT_FALSE(parse_jslogin_uuid("\"unterminated", uuid));
  EXPECT_TRUE(parse_poll_code("window.code=201;", code));
  EXPECT_EQ(code, "201");
  // The code has to be ended by ";". Without it the answer may be cut short, so the digits are not
  // accepted.
  EXPECT_FALSE(parse_poll_code("window.code=408", code));
  EXPECT_FALSE(parse_poll_code("", code));
}

TEST_F(DecodeTest, CredentialsXml) {
  SessionCredentials c;
  EXPECT_EQ(parse_credentials("<error><skey>@crypt_1</skey><wxsid>S</wxsid><wxuin>42</wxuin>"
                              "<pass_ticket>P%2B</pass_ticket></error>",
                              c),
            0);
  EXPECT_EQ(c.skey, "@crypt_1");
  EXPECT_EQ(c.wxsid, "S");
  EXPECT_EQ(c.wxuin, "42");
  // The ticket is kept percent-encoded, exactly as it was received.
  EXPECT_EQ(c.pass_ticket, "P%2B");
  // Only skey decides success. The unclosed wxsid reads as empty and also overwrites the "S" left
  // from the call before.
  EXPECT_EQ(parse_credentials("<skey>k</skey><wxsid>S", c), 0);  // the rest unchecked
  EXPECT_EQ(c.wxsid, "");
  // The result tells two failures apart: 1 when there is no skey element at all, 2 when it is
  // opened but never closed.
  EXPECT_EQ(parse_credentials("<error><ret>1</ret></error>", c), 1);
  EXPECT_EQ(parse_credentials("<skey>@crypt_1", c), 2);
}

TEST_F(DecodeTest, UnreachableRedirectTellsTheUserToRetry) {
  change_live_session([](LiveSession& l) {
    l.credentials.api_host = "127.0.0.1:1";
    l.credentials.redirect_path = "/x";
  });
  EXPECT_FALSE(fetch_credentials());
  EXPECT_EQ(app().last_notice(), u"登录失败，请重试");
}

}  // namespace
}  // namespace mirvo::wechat
