// The web session against the in-process stand-in service: login, loading,
// the sync loop's decoding and ends, sends and media. Pauses of the program go
// through the fake clock; only the stand-in's own answers take real time.
#include "wechat/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "automation/auto_reply.h"
#include "automation/behaviour.h"
#include "automation/chat_records.h"
#include "automation/floor_hooks.h"
#include "core/app_state.h"
#include "core/events.h"
#include "core/text_util.h"
#include "net/net_state.h"
#include "standin/standin.h"
#include "tests/support/standin_settings.h"
#include "tests/support/test_env.h"
#include "wechat/contacts.h"
#include "wechat/login.h"
#include "wechat/media.h"
#include "wechat/send.h"
#include "wechat/sync.h"
#include "wechat/tables.h"

namespace mirvo::wechat {
namespace {

using test::eventually;

class SessionTest : public test::TestEnv {
 protected:
  void SetUp() override {
    TestEnv::SetUp();
    install_automation_hooks();  // welcomes and answers as in the program
  }
  void start(standin::Options o = {}, standin::Scenario sc = standin::Scenario::basic()) {
    o.login_hold_ms = std::min(o.login_hold_ms, 300);
    o.synccheck_hold_ms = 200;
    o.scan_after_ms = o.scan_after_ms < 0 ? o.scan_after_ms : 0;
    o.confirm_after_ms = o.confirm_after_ms < 0 ? o.confirm_after_ms : 0;
    sa = std::make_unique<standin::Standin>(o, std::move(sc));
    std::string error;
    ASSERT_TRUE(sa->start(&error)) << error;
    ASSERT_TRUE(test::use_standin_settings(*sa));
  }

  void login() {
    ASSERT_TRUE(start_qr_login());
    // watch_step() is what moves the login forward, so calling it again and again as the predicate
    // is the work itself and not just a check.
    ASSERT_TRUE(eventually([] { return watch_step() == WatchResult::kLoginStarted; }));
    // Tests read the loaded tables straight after login(), so it must not return before this stage
    // is reached.
    ASSERT_TRUE(eventually([] { return app().login_stage.load() == 10; }));
  }

  void TearDown() override {
    app().stopping = true;
    EXPECT_TRUE(app().stop_threads(20000));
    if (sa) sa->stop();
    TestEnv::TearDown();
  }

  std::vector<IncomingMessage> wait_messages(std::size_t n) {
    std::vector<IncomingMessage> out;
    // The result is ignored on purpose. On a timeout the caller gets fewer messages than it asked
    // for and its own size check reports that; as the loop below empties the queue, it can also
    // get more.
    eventually([n] { return incoming_count() >= static_cast<int>(n); });
    while (auto m = pop_incoming()) out.push_back(*m);
    return out;
  }

  // Returns a copy made under the read lock, so the name stays valid when the sync thread changes
  // the table. The index is not checked and must be below the number of friends.
  std::string friend_user(int i) {
    RecordsReadLock r;
    return wx().friends[i].UserName.str();
  }

  std::unique_ptr<standin::Standin> sa;
};

TEST_F(SessionTest, LoginLoadsFriendPagesAndGroupBatches) {
  standin::Options o;
  o.contact_page_size = 1000;
  o.api_host_role = 1;  // the secondary host, although the answer names the primary too
  start(o, standin::Scenario::full_capacity(2500, 60, 3));
  login();
  WechatState& w = wx();
  EXPECT_EQ(live_session()->credentials.api_host, sa->api_host());
  auto session = sa->session();
  ASSERT_TRUE(session);
  EXPECT_EQ(live_session()->credentials.skey, session->skey);
  EXPECT_EQ(live_session()->credentials.pass_ticket, session->pass_ticket);
  EXPECT_EQ(w.friends.size(), 2500u);
  EXPECT_EQ(w.groups.size(), 60u);
  EXPECT_EQ(w.groups[59].member_count(), 3);
  EXPECT_GE(w.sync_key.Count, 1);
  EXPECT_FALSE(live_session()->own.UserName.empty());
  EXPECT_TRUE(sa->rejections().empty()) << sa->rejections()[0].rejection;

  // Three pages 2,000 ms apart; two batches (50 + 10) 1,000 ms apart.
  EXPECT_EQ(sa->requests_to("webwxgetcontact").size(), 3u);
  auto batches = sa->requests_to("webwxbatchgetcontact");
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_NE(batches[0].body.find("\"Count\":50,\"List\":[{\"UserName\":\"@@"), std::string::npos);
  EXPECT_NE(batches[1].body.find("\"Count\":10,"), std::string::npos);
  EXPECT_EQ(batches[0].body.rfind("{\"BaseRequest\":{\"Uin\": " + session->wxuin + ", \"Sid\": \"" +
                                      session->wxsid + "\", \"Skey\": \"",
                                  0),
            0u);
  auto sleeps = fake_clock->sleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 2000), 2);
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 1000), 1);
  EXPECT_EQ(sa->requests_to("webwxstatusnotify").size(), 1u);
}

TEST_F(SessionTest, QrExpiresAfterTenTimeouts) {
  standin::Options o;
  o.scan_after_ms = -1;  // nobody scans
  // Ten polls have to time out in real time; at 20 ms each that takes about 0.2 s.
  o.login_hold_ms = 20;
  start(o);
  ASSERT_TRUE(start_qr_login());
  // A PNG file starts with the byte 0x89 followed by the letters PNG, hence the offset of 1.
  EXPECT_EQ(qr_image().substr(1, 3), "PNG");
  EXPECT_EQ(qr_ready(), 1);
  ASSERT_TRUE(eventually([] { return poll_code() == "0"; }));
  // One call is enough here, as the wait above has already seen the final poll code.
  EXPECT_EQ(watch_step(), WatchResult::kExpired);
  EXPECT_TRUE(qr_expired());
  EXPECT_EQ(sa->requests_to("/cgi-bin/mmwebwx-bin/login").size(), 10u);
}

TEST_F(SessionTest, AnalyticsCookiesAppendedOncePerJar) {
  write_file(app().cookie_file_name, "# Netscape HTTP Cookie File\n");
  add_analytics_cookies("9701231234", "s2751231234");
  // The values differ from the first call on purpose: if the second call appended or replaced
  // anything, they would show in the file. The pair already in the jar wins.
  add_analytics_cookies("9709999999", "s2759999999");
  EXPECT_EQ(read_file(app().cookie_file_name),
            "# Netscape HTTP Cookie File\n"
            ".qq.com\tTRUE\t/\tFALSE\t1794851130\tpgv_pvi\t9701231234\r\n"
            ".qq.com\tTRUE\t/\tFALSE\t1794851130\tpgv_si\ts2751231234\r\n");
}

TEST_F(SessionTest, ScanThenConfirmPollsAgainAtOnce) {
  standin::Options o;
  o.scan_after_ms = -1;
  o.confirm_after_ms = -1;
  start(o);
  ASSERT_TRUE(start_qr_login());
  sa->scan();
  ASSERT_TRUE(eventually([] { return poll_code() == "201"; }));
  EXPECT_EQ(watch_step(), WatchResult::kWaiting);
  sa->confirm();
  ASSERT_TRUE(eventually([] { return watch_step() == WatchResult::kLoginStarted; }));
  ASSERT_TRUE(eventually([] { return app().login_stage.load() == 10; }));
  EXPECT_EQ(live_session()->credentials.api_host, sa->api_host());
}

TEST_F(SessionTest, IncomingMessagesAreQueuedNewestFirst) {
  start();
  login();
  standin::Scenario sc = sa->scenario();
  std::string f = friend_user(0);
  std::string g = wx().groups[0].UserName.str();
  sa->inject_text(f, "first");
  sa->inject_group_text(g, std::string(wx().groups[0].members[0].UserName()), "hi group");
  std::string img = sa->inject_image(f);
  std::string voice = sa->inject_voice(f);
  auto got = wait_messages(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Content, u"[声音ID:" + ansi_to_wide(voice) + u",请注意]");
  EXPECT_EQ(got[1].Content, u"[图片ID:" + ansi_to_wide(img) + u",点击显示]");
  EXPECT_EQ(got[2].FromUserName, ansi_to_wide(g));
  EXPECT_EQ(got[2].Content, u"hi group");
  EXPECT_EQ(got[2].addressed, 0);
  EXPECT_EQ(got[3].Content, u"first");

  auto image = fetch_message_image(got[1].Content);
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, "temp_received.png");
  EXPECT_EQ(read_file(*image).substr(1, 3), "PNG");
  auto sound = fetch_message_voice(got[0].Content);
  ASSERT_TRUE(sound);
  EXPECT_EQ(*sound, "temp_received.mp3");
  EXPECT_FALSE(read_file(*sound).empty());
  EXPECT_TRUE(sa->rejections().empty()) << sa->rejections()[0].rejection;

  // A friend can type a placeholder's form: its id stays one query value and
  // cannot add parameters or cut off the session's own skey.
  const std::string skey = live_session()->credentials.skey;
  for (const char* marker : {"[图片ID:", "[声音ID:"}) {
    fetch_message_image(utf8_to_wide(std::string(marker) + "1&skey=x#y,点击显示]"));
    fetch_message_voice(utf8_to_wide(std::string(marker) + "1&skey=x#y,请注意]"));
  }
  for (const char* path : {"webwxgetmsgimg", "webwxgetvoice"}) {
    auto sent = sa->requests_to(path);
    ASSERT_FALSE(sent.empty()) << path;
    EXPECT_NE(sent.back().target.find("MsgID=1%26skey%3Dx%23y&skey=" + skey), std::string::npos)
        << sent.back().target;
  }
}

TEST_F(SessionTest, ContactChangesAndWelcomes) {
  behaviour().welcome_enabled = 1;
  // The name replaces %$ in the text, so the friend Newbie gets 欢迎Newbie.
  behaviour().set_friend_welcome_text(A(u"欢迎%$"));
  behaviour().set_group_welcome_text(A(u"欢迎%$入群"));
  start();
  login();
  WechatState& w = wx();
  std::size_t friends = w.friends.size();
  std::string g = w.groups[0].UserName.str();
  int members = w.groups[0].member_count();
  std::string old = friend_user(0);

  std::string fresh = sa->add_friend("Newbie");
  sa->add_group_member(g, {standin::person_name("joiner"), "Joiner", ""});
  sa->rename(old, "Renamed");
  // The three changes may reach the program in different sync answers, so the wait is for all of
  // them together, read under the lock that keeps the sync thread out.
  ASSERT_TRUE(eventually([&] {
    TableLock t;
    return w.friends.size() == friends + 1 && w.groups[0].member_count() == members + 1 &&
           w.friends[0].NickName == "Renamed";
  }));
  auto first = pop_welcome();
  auto second = pop_welcome();
  ASSERT_TRUE(first && second);
  // Either welcome may be queued first, so both texts are searched for without regard to order.
  std::vector<std::string> texts = {first->Text.str(), second->Text.str()};
  EXPECT_NE(std::find(texts.begin(), texts.end(), A(u"欢迎Newbie")), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), A(u"欢迎Joiner入群")), texts.end());

  sa->remove_contact(fresh);
  ASSERT_TRUE(eventually([&] {
    TableLock t;
    return find_friend(fresh) < 0;
  }));
  EXPECT_EQ(w.friends.size(), friends);
}

TEST_F(SessionTest, StatusNotifyRebuildsGroups) {
  start();
  login();
  WechatState& w = wx();
  // Set to a value other than 1, so that the wait below sees this rebuild and not a mark left by
  // the login.
  w.GroupsReloaded = 2;
  w.groups[0].auto_reply = 1;
  std::string first = w.groups[0].UserName.str();
  std::string last = w.groups.back().UserName.str();
  // The list names the last group first. The rebuilt table must hold exactly these two in this
  // order, which moves the old first group from index 0 to 1 and shows whether its switch follows
  // the name or the position.
  sa->inject_status_notify({last, first});
  ASSERT_TRUE(eventually([&] { return w.GroupsReloaded == 1; }));
  TableLock t;
  ASSERT_EQ(w.groups.size(), 2u);
  EXPECT_EQ(w.groups[0].UserName, last);
  EXPECT_EQ(w.groups[1].UserName, first);
  EXPECT_EQ(w.groups[1].auto_reply, 1);  // the switch stays with its group
  EXPECT_EQ(w.groups[0].auto_reply, 0);
  EXPECT_EQ(w.ContactsChanged, 1);
}

TEST_F(SessionTest, RebuildDuringTheInitialGroupLoadLeavesEachGroupOnce) {
  start({}, standin::Scenario::full_capacity(4, 60, 2));  // two batches of groups
  // The login's first batch is held while the phone reports its chat list.
  standin::Fault held;
  held.kind = standin::Fault::delay;
  held.path = "webwxbatchgetcontact";
  held.delay_ms = 1000;
  sa->add_fault(held);
  // login() is not used here because it returns after loading, and the list has to arrive in the
  // middle of it.
  ASSERT_TRUE(start_qr_login());
  ASSERT_TRUE(eventually([] { return watch_step() == WatchResult::kLoginStarted; }));
  ASSERT_TRUE(
      sa->wait_for([&] { return !sa->requests_to("webwxbatchgetcontact").empty(); }, 20000));
  sa->inject_status_notify();
  ASSERT_TRUE(eventually([] { return app().login_stage.load() == 10; }));
  ASSERT_TRUE(eventually([] { return wx().GroupsReloaded == 1; }));
  TableLock t;
  // Comparing both sizes catches both errors: a group entered twice makes the table longer than
  // the set, and a lost one makes the set smaller than 60.
  std::set<std::string> names;
  for (const GroupRecord& g : wx().groups) names.insert(g.UserName.str());
  EXPECT_EQ(names.size(), 60u);
  EXPECT_EQ(wx().groups.size(), 60u);
}

TEST_F(SessionTest, SessionEndedElsewhereAfterSuccessfulCycles) {
  start();
  login();
  // One message is taken through the loop first, because an end before any successful cycle gives
  // no notice.
  sa->inject_text(friend_user(0), "one");
  wait_messages(1);
  sa->end_session("1101");
  ASSERT_TRUE(eventually([] { return app().live_threads() == 0; }));
  EXPECT_EQ(app().last_notice(),
            u"当前账号在其他终端(微信网页或电脑版)登录被迫下线，如需使用请重新登录");
}

TEST_F(SessionTest, SessionEndAfterAnUnreadableAnswerSaysSo) {
  start();
  login();
  sa->inject_text(friend_user(0), "one");
  wait_messages(1);
  standin::Fault f;
  f.kind = standin::Fault::malformed;
  f.path = "webwxsync";
  f.count = -1;
  sa->add_fault(f);
  std::size_t before = sa->requests_to("webwxsync").size();
  sa->inject_text(friend_user(0), "two");
  // The session may end only after the broken answer has been asked for; otherwise the loop could
  // see the 1101 first and give the notice for a login elsewhere.
  ASSERT_TRUE(sa->wait_for([&] { return sa->requests_to("webwxsync").size() > before; }, 10000));
  sa->end_session("1101");
  ASSERT_TRUE(eventually([] { return app().live_threads() == 0; }));
  EXPECT_EQ(app().last_notice(), u"微信服务器的应答无法读取，会话已结束，请重新登录");
}

TEST_F(SessionTest, StopDuringTheLongPollEndsSilently) {
  std::mutex mu;
  std::vector<Event> events;
  // The sink is called from other threads and writes to locals of this test, hence the mutex here
  // and the removal at the end, once no thread is live.
  set_event_sink([&](Event e, const std::string&) {
    std::lock_guard g(mu);
    events.push_back(e);
  });
  start();
  login();
  sa->inject_text(friend_user(0), "one");
  wait_messages(1);
  // Hold the next long poll; while it is held the robot stops and logs out.
  standin::Fault f;
  f.kind = standin::Fault::delay;
  f.path = "synccheck";
  f.delay_ms = 1000;
  sa->add_fault(f);
  std::size_t before = sa->requests_to("synccheck").size();
  ASSERT_TRUE(sa->wait_for([&] { return sa->requests_to("synccheck").size() > before; }, 10000));
  // The flag goes up before the service ends the session, so the same 1101 that brings a notice in
  // other tests must pass without notice or event.
  app().stopping = true;
  sa->end_session("1101");
  ASSERT_TRUE(eventually([] { return app().live_threads() == 0; }));
  EXPECT_EQ(app().last_notice(), u"");
  std::lock_guard g(mu);
  EXPECT_EQ(std::count(events.begin(), events.end(), Event::SessionEnded), 0);
  set_event_sink(nullptr);
}

TEST_F(SessionTest, GroupRebuildKeepsEveryEntryWrittenDuringIt) {
  start({}, standin::Scenario::full_capacity(4, 60, 2));  // two batches of groups
  login();
  WechatState& w = wx();
  w.GroupsReloaded = 2;
  const std::string g = w.groups[0].UserName.str();
  const std::string nick = w.groups[0].NickName.str();
  // Messages and replies go into one group for as long as the rebuild runs.
  std::atomic<bool> rebuilt{false};
  int written = 0;
  std::thread writer([&] {
    while (!rebuilt || written < 250) {
      std::string text = "e" + std::to_string(written);
      if (written % 10 == 9) {
        deliver_reply(g, text);
      } else {
        record_history(ansi_to_wide(text), ansi_to_wide(g), 1700000000);
      }
      ++written;
    }
  });
  sa->inject_status_notify();
  EXPECT_TRUE(eventually([&] { return w.GroupsReloaded == 1; }));
  rebuilt = true;
  writer.join();
  {
    RecordsReadLock records;
    HistoryLock history;
    int i = find_group(g);
    ASSERT_GE(i, 0);
    ASSERT_TRUE(
        write_chat_record(w.groups[i], ChatKind::kGroup, live_session()->credentials.wxuin));
  }
  const std::string file =
      read_file(chat_record_path(nick, ChatKind::kGroup, live_session()->credentials.wxuin));
  std::vector<int> seen(written, 0);
  std::regex entry("\\)\r\ne([0-9]+)#\\]#");
  for (auto it = std::sregex_iterator(file.begin(), file.end(), entry);
       it != std::sregex_iterator(); ++it) {
    int n = std::stoi((*it)[1]);
    ASSERT_LT(n, written);
    ++seen[n];
  }
  for (int n = 0; n < written; ++n) ASSERT_EQ(seen[n], 1) << "entry e" << n << " of " << written;
}

TEST_F(SessionTest, SessionEndedBeforeAnySuccessfulCycleIsSilent) {
  start();
  // Without a usable webwxinit the first synccheck is refused.
  standin::Fault f;
  f.kind = standin::Fault::malformed;
  f.path = "webwxinit";
  f.count = 2;
  sa->add_fault(f);
  login();
  // The login reaches its last stage even without a readable webwxinit, but no sync key was
  // loaded, so the loop starts with an empty one.
  EXPECT_EQ(wx().sync_key.Count, 0);
  ASSERT_TRUE(eventually([] { return app().live_threads() == 0; }));
  EXPECT_EQ(app().last_notice(), u"");
}

TEST_F(SessionTest, LostSyncKeyEndsWithNetworkNotice) {
  start();
  login();
  // Hold the next synccheck, drop the key while it is held, then give it news.
  standin::Fault f;
  f.kind = standin::Fault::delay;
  f.path = "synccheck";
  f.delay_ms = 300;
  sa->add_fault(f);
  std::size_t before = sa->requests_to("synccheck").size();
  ASSERT_TRUE(sa->wait_for([&] { return sa->requests_to("synccheck").size() > before; }, 10000));
  // Dropped while the poll is out, so the poll itself still went with a good key. The news then
  // makes the loop fetch messages, and that is where the empty key is met.
  wx().sync_key = SyncKey{};
  sa->inject_text(friend_user(0), "news");
  ASSERT_TRUE(eventually([] { return app().live_threads() == 0; }));
  EXPECT_EQ(app().last_notice(), u"网络出错，请重新登录!");
  EXPECT_NE(read_file("log_0.txt").find(A(u"网络出错3")), std::string::npos);
}

// A synccheck that gets no answer far past its hold time (a dead path sends
// no byte) is given up at the web request's bound and polled again; the news
// comes on the next poll, long before the held one would have ended.
TEST_F(SessionTest, ASynccheckHeldPastItsBoundIsPolledAgain) {
  // 60 s in the program: 35 s past the service's 25-s hold. Set before any
  // request, so the poll the fault holds has it whenever it began.
  net_state().web_timeout_ms = 1000;
  start();
  login();
  sa->add_fault({standin::Side::wechat, standin::Fault::delay, "synccheck", 1, 8000});
  const std::size_t before = sa->requests_to("synccheck").size();
  ASSERT_TRUE(sa->wait_for([&] { return sa->requests_to("synccheck").size() > before; }, 10000));
  const auto held = std::chrono::steady_clock::now();
  sa->inject_text(friend_user(0), "after the held poll");
  auto got = wait_messages(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Content, u"after the held poll");
  EXPECT_LT(std::chrono::steady_clock::now() - held, std::chrono::seconds(6));
}

TEST_F(SessionTest, SendTextAndMedia) {
  start();
  login();
  std::string f = friend_user(0);
  // Quotes, a line break and Chinese text show that the content is escaped and encoded correctly
  // on its way into the request.
  send_text(ansi_to_wide(f), u"friend", u"say \"hi\"\nnext line 中文");
  send_text(u"filehelper", u"", u"never");
  send_text(u"weixin", u"", u"never");
  ASSERT_TRUE(sa->wait_for([&] { return !sa->sent_texts().empty(); }, 10000));
  auto sent = sa->sent_texts();
  // Exactly one text may arrive: the calls for filehelper and weixin must send nothing.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, f);
  EXPECT_EQ(sent[0].content, "say \"hi\"\nnext line 中文");
  EXPECT_TRUE(sent[0].known_recipient);
  EXPECT_EQ(sent[0].local_id, sent[0].client_msg_id);
  EXPECT_EQ(sent[0].local_id.size(), 17u);

  write_file("song.mp3", std::string(3000, 'm'));
  auto answer = upload_media("song.mp3", f);
  ASSERT_TRUE(answer);
  std::string media_id = media_id_of(*answer);
  ASSERT_EQ(media_id.rfind("@crypt", 0), 0u) << *answer;
  // With a file name the upload goes out as a file message, type 6, with title and length; without
  // one, as for the picture below, it is an image message, type 3.
  ASSERT_TRUE(send_media_message(media_id, std::string("song.mp3"), f));
  write_file("pic.png", "\x89PNG fake");
  auto pic = upload_media("pic.png", f);
  ASSERT_TRUE(pic);
  ASSERT_TRUE(send_media_message(media_id_of(*pic), std::nullopt, f));
  auto uploads = sa->uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].data, std::string(3000, 'm'));
  EXPECT_EQ(uploads[0].media_type, "doc");
  EXPECT_EQ(uploads[1].media_type, "pic");
  auto media = sa->media_messages();
  ASSERT_EQ(media.size(), 2u);
  EXPECT_EQ(media[0].type, 6);
  EXPECT_NE(media[0].content.find("<title>song.mp3</title>"), std::string::npos);
  EXPECT_NE(media[0].content.find("<totallen>3000</totallen>"), std::string::npos);
  EXPECT_TRUE(media[0].known_media);
  EXPECT_EQ(media[1].type, 3);
  EXPECT_TRUE(media[1].known_media);

  // Files over 5,000,000 bytes are refused before any request.
  write_file("big.mp3", std::string(kMediaLimit + 1, 'x'));
  EXPECT_FALSE(upload_media("big.mp3", f));
  EXPECT_EQ(sa->uploads().size(), 2u);

  logout();
  EXPECT_TRUE(sa->logged_out());
  // Checked after logout() so that the logout request is covered as well.
  EXPECT_TRUE(sa->rejections().empty()) << sa->rejections()[0].rejection;
}

TEST_F(SessionTest, HeadImagesOnlyForVisibleRows) {
  start();
  login();
  WechatState& w = wx();
  publish_visible_rows({false, {1, 0, 99999}});
  EXPECT_TRUE(head_image_pass());
  EXPECT_EQ(w.friends[0].head_img_state, 1);
  EXPECT_EQ(w.friends[1].head_img_state, 1);
  EXPECT_GT(w.friends[0].head_img_size(), 0);
  EXPECT_EQ(w.groups[0].head_img_state, 0);
  EXPECT_EQ(w.HeadImagesChanged, 1);
  EXPECT_EQ(sa->requests_to("webwxgetheadimg").size(), 0u);
  // Already fetched rows are not asked again.
  std::size_t before = sa->requests().size();
  EXPECT_FALSE(head_image_pass());
  EXPECT_EQ(sa->requests().size(), before);

  fetch_own_head_image();
  EXPECT_EQ(w.own_avatar_state, 1);
  EXPECT_LE(w.own_head_img.size(), kOwnHeadImgMax);

  // Limits: 350,000 bytes are kept, 350,001 are dropped (fetched, no image).
  auto image_url = [&](std::size_t size) {
    std::string id = sa->inject_image(friend_user(5), "",
                                      standin::MediaBody{"image/png", std::string(size, 'p')});
    return "/cgi-bin/mmwebwx-bin/webwxgetmsgimg?MsgID=" + id +
           "&skey=" + live_session()->credentials.skey;
  };
  w.friends[2].HeadImgUrl = image_url(kFriendHeadImgMax);
  w.friends[3].HeadImgUrl = image_url(kFriendHeadImgMax + 1);
  publish_visible_rows({false, {2, 3}});
  EXPECT_TRUE(head_image_pass());
  EXPECT_EQ(w.friends[2].head_img_size(), static_cast<int>(kFriendHeadImgMax));
  EXPECT_EQ(w.friends[3].head_img_state, 1);
  EXPECT_EQ(w.friends[3].head_img_size(), 0);
}

}  // namespace
}  // namespace mirvo::wechat
