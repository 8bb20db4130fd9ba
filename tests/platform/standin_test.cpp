// The platform link against the stand-in platform: sign-in, relayed frames,
// answers delivered into WeChat, downloads and reconnection.
#include "standin/standin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "automation/floor_hooks.h"
#include "core/app_state.h"
#include "core/events.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "core/threads.h"
#include "net/net_state.h"
#include "platform/link.h"
#include "platform/sign_in.h"
#include "tests/support/standin_settings.h"
#include "tests/support/test_env.h"
#include "wechat/login.h"
#include "wechat/tables.h"

namespace mirvo {
namespace {

using test::eventually;

class PlatformStandinTest : public test::TestEnv {
 protected:
  void SetUp() override {
    TestEnv::SetUp();
    install_automation_hooks();
    net_state().diag = nullptr;
    // Answers go to WeChat as they come, before any login too.
    wechat::announce_logged_in();
    start_standin({});
  }
  void start_standin(standin::Options o) {
    if (sv) sv->stop();
    o.login_hold_ms = 2000;
    o.synccheck_hold_ms = 500;
    sv = test::start_standin(o);
    ASSERT_TRUE(sv);
  }
  void TearDown() override {
    TestEnv::TearDown();
    if (sv) sv->stop();
  }

  void sign_in_and_connect() {
    SignInResult r = platform_sign_in(u"mirvo", u"agent", u"secret");
    ASSERT_TRUE(r.ok) << wide_to_utf8(r.failure);
    ASSERT_TRUE(eventually([&] {
      auto c = app().module<PlatformState>().client;
      return sv->websocket_count() == 1 && c && c->connected();
    }));
  }

  // The WeChat session of the stand-in's account, so replies can be sent.
  void log_in_to_wechat() {
    ASSERT_TRUE(wechat::start_qr_login());
    ASSERT_TRUE(
        eventually([] { return wechat::watch_step() == wechat::WatchResult::kLoginStarted; }));
    ASSERT_TRUE(eventually([] { return app().login_stage.load() >= 10; }));
  }

  void acknowledged_frames_are_not_sent_again(bool close_frame);

  std::unique_ptr<standin::Standin> sv;
};

TEST_F(PlatformStandinTest, SignInStoresLinkAndRelaysByteExact) {
  sign_in_and_connect();
  const PlatformLink& link = platform_link();
  EXPECT_EQ(link.site_id, "20417");
  EXPECT_EQ(link.websocket_url.rfind("ws://", 0), 0u);
  EXPECT_EQ(read_file(app().config_txt_path), "site=mirvo\r\nname=agent\r\n");

  auto wk = sv->requests_to("/public/wkauth");
  ASSERT_EQ(wk.size(), 1u);
  EXPECT_EQ(wk[0].target, "/public/wkauth?sitename=mirvo&username=agent&sign=" + md5_hex("secret"));
  EXPECT_EQ(wk[0].header("Accept"), "application/json, text/plain, */*");
  auto joint = sv->requests_to("/public/jointauth/v1");
  ASSERT_EQ(joint.size(), 1u);
  EXPECT_EQ(joint[0].body,
            R"({"site":20417,"account":"mirvo","interface":"pwechat","expires":600000})");

  // Neither the password, its sign nor an authorization reaches the log.
  const std::string log = read_file(app().log_file_name);
  EXPECT_NE(log.find("start qq_login"), std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_EQ(log.find(md5_hex("secret")), std::string::npos);
  EXPECT_EQ(log.find(link.authorization), std::string::npos);
  EXPECT_NE(log.find("authorization\":\"\""), std::string::npos);

  {
    auto& st = app().module<PlatformState>();
    std::lock_guard g(st.mu);
    st.msg_id = 7;
  }
  ASSERT_EQ(send_visitor_message("@abc", "a\"b"), 0);
  ASSERT_TRUE(eventually([&] { return !sv->visitor_messages().empty(); }));
  EXPECT_TRUE(std::regex_match(
      sv->visitor_messages()[0].raw,
      std::regex(R"(\{"visitor":"@abc","id":\d+,"timestamp":\d+,"message":\{"o_type":"message",)"
                 R"("message_type":1,"direction":1,"msg_id":7,"content":"a\\"b"\}\})")))
      << sv->visitor_messages()[0].raw;

  ASSERT_EQ(send_visitor_info("@abc", A(u"张三")), 0);
  ASSERT_TRUE(eventually([&] { return !sv->visitor_infos().empty(); }));
  EXPECT_EQ(sv->visitor_infos()[0].nickname, "张三");
}

TEST_F(PlatformStandinTest, SignInFailuresTellTheRequestAndTheReasonApart) {
  using standin::Fault;
  const std::string host = app().settings.chat_host;
  const std::string unreachable = "the platform at " + host + " is unreachable: ";
  const std::string unclear = "the platform at " + host +
                              " answered, but the answer was not "
                              "understood (";
  struct Case {
    std::u16string password;
    std::optional<Fault> fault;
    std::u16string failure;  // the window's text
    std::string reason;      // the start of the operator's
  } cases[] = {
      {u"wrong", std::nullopt, u"登录失败...",
       "the platform refused the site, account or password (HTTP 403: wkauth: wrong sign)"},
      {u"secret", Fault{standin::Side::platform, Fault::drop, "/public/wkauth"}, u"登录失败...",
       unreachable},
      {u"secret", Fault{standin::Side::platform, Fault::malformed, "/public/wkauth"},
       u"登录失败...", unclear + "HTTP 200, "},
      {u"secret", Fault{standin::Side::platform, Fault::drop, "/public/jointauth"}, u"登录失败..",
       unreachable},
      {u"secret", Fault{standin::Side::platform, Fault::status, "/public/jointauth", 1, 0, 500},
       u"登录失败..", unclear + "HTTP 500, "},
  };
  for (const auto& c : cases) {
    sv->clear_faults();
    if (c.fault) sv->add_fault(*c.fault);
    SignInResult r = platform_sign_in(u"mirvo", u"agent", c.password);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.failure, c.failure) << c.reason;
    EXPECT_EQ(r.reason.rfind(c.reason, 0), 0u) << r.reason;
    // A connection error says what the connection met, beyond the host.
    if (c.reason == unreachable) {
      EXPECT_GT(r.reason.size(), unreachable.size() + 5) << r.reason;
    }
  }
  // Nothing listens there: the host and the refused connection.
  app().settings.chat_host = "127.0.0.1:1";
  SignInResult r = platform_sign_in(u"mirvo", u"agent", u"secret");
  EXPECT_EQ(r.failure, u"登录失败...");
  EXPECT_EQ(r.reason.rfind("the platform at 127.0.0.1:1 is unreachable: ", 0), 0u) << r.reason;
  EXPECT_NE(r.reason.find("port 1"), std::string::npos) << r.reason;
  EXPECT_FALSE(std::filesystem::exists(app().config_txt_path));
  EXPECT_FALSE(app().module<PlatformState>().started);
  EXPECT_EQ(read_file(app().log_file_name).find("secret"), std::string::npos);
}

TEST_F(PlatformStandinTest, LinkThreadThatDoesNotStartFailsTheSignIn) {
  auto& st = app().module<PlatformState>();
  st.thread_starter = [](const char*, std::function<void()>, std::size_t) { return false; };
  SignInResult r = platform_sign_in(u"mirvo", u"agent", u"secret");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.failure, u"登录失败，请重试");
  EXPECT_FALSE(st.started);
  EXPECT_FALSE(std::filesystem::exists(app().config_txt_path));
  EXPECT_NE(read_file(app().log_file_name).find("the link thread did not start"),
            std::string::npos);
  // The next attempt may succeed.
  st.thread_starter = start_thread;
  sign_in_and_connect();
}

TEST_F(PlatformStandinTest, JointAccountRules) {
  // UTF-8 only while it fits 100 bytes with its terminator; site "10000" has its own.
  const std::u16string long_site(34, u'站');  // 102 bytes in UTF-8, 68 in the local code page
  struct Case {
    std::u16string site;
    std::string site_id, account;
  } cases[] = {
      {u"商店", "20417", "商店"},
      {long_site, "20417", A(long_site)},
      {u"mirvo", "10000", "mirvo_wechat"},
  };
  for (const auto& c : cases) {
    standin::Options o;
    o.site_name = wide_to_utf8(c.site);
    o.site_id = c.site_id;
    start_standin(o);
    platform_sign_in(c.site, u"agent", u"secret");
    auto joint = sv->requests_to("/public/jointauth/v1");
    ASSERT_EQ(joint.size(), 1u) << c.site_id;
    EXPECT_EQ(joint[0].body, "{\"site\":" + c.site_id + ",\"account\":\"" + c.account +
                                 "\",\"interface\":\"pwechat\",\"expires\":600000}");
    app().stop_threads(10000);
    app().stopping = false;
    app().module<PlatformState>().started = false;
  }
}

TEST_F(PlatformStandinTest, AnswersReachWeChatAndMarkersAreHonoured) {
  log_in_to_wechat();
  sign_in_and_connect();
  auto& w = wechat::wx();
  const std::string friend_name = w.friends.at(0).UserName.str();
  const std::string group_name = w.groups.at(0).UserName.str();
  auto texts_to = [&](const std::string& to) {
    std::vector<std::string> out;
    for (const auto& t : sv->sent_texts())
      if (t.to == to) out.push_back(t.content);
    return out;
  };

  // The robot echoes a relayed text; the echo is sent to the friend.
  ASSERT_EQ(send_visitor_message(friend_name, "hello"), 0);
  ASSERT_TRUE(eventually([&] { return texts_to(friend_name).size() == 1; }));
  EXPECT_EQ(texts_to(friend_name)[0], "收到：hello");

  sv->push_answer(friend_name, "[vs=high_freq]");
  sv->push_answer(friend_name, "[vs=robot_stopped]");
  sv->push_answer(friend_name, "busy [vs=queue]");
  sv->push_answer(friend_name, "last");
  ASSERT_TRUE(eventually([&] { return texts_to(friend_name).size() == 3; }));
  EXPECT_EQ(texts_to(friend_name),
            (std::vector<std::string>{"收到：hello", "你打字太快,哥反应不过来了", "last"}));
  {
    wechat::HistoryLock lock;
    const auto& f = w.friends[0];
    ASSERT_EQ(f.history_count, 4);  // robot_stopped left no entry
    EXPECT_EQ(f.history[0].text, u"收到：hello");
    EXPECT_EQ(f.history[1].text, u"[vs=high_freq]");
    EXPECT_EQ(f.history[2].text, u"busy [vs=queue]");
    EXPECT_EQ(f.history[3].sender, ansi_to_wide(wechat::live_session()->own.NickName));
    EXPECT_EQ(f.last_reply, u"last");
  }

  sv->push_answer(group_name, "to the group");
  ASSERT_TRUE(eventually([&] { return texts_to(group_name).size() == 1; }));
  EXPECT_EQ(texts_to(group_name)[0], "to the group");
  // Answers are taken up to 4,999 characters. (Handed in directly: the stand-in
  // splits WebSocket messages over 4 KiB into fragments.)
  const std::string frame = R"({"o_type":"message","message_type":1,"visitor":")" + friend_name +
                            R"(","content":")" + std::string(6000, 'x') + R"("})";
  platform_frame_handler(nullptr, 1, frame.data(), frame.size());
  ASSERT_TRUE(eventually([&] { return texts_to(friend_name).size() == 4; }));
  EXPECT_EQ(texts_to(friend_name)[3], std::string(4999, 'x'));

  // A visitor in neither table still gets the text.
  sv->push_answer("@unknown", "anyone");
  ASSERT_TRUE(eventually([&] { return texts_to("@unknown").size() == 1; }));
}

TEST_F(PlatformStandinTest, AnswersReachWeChatWithEveryCharacter) {
  log_in_to_wechat();
  sign_in_and_connect();
  const std::string friend_name = wechat::wx().friends.at(0).UserName.str();
  // Local forms as long as the UTF-8 ones or longer; second bytes 0x5C.
  const std::string answers[] = {"Café 30°C", "OK © 👍", "祝您好運", "誠", "錦 \\ ok"};
  for (const std::string& a : answers) sv->push_answer(friend_name, a);
  ASSERT_TRUE(eventually([&] { return sv->sent_texts().size() == std::size(answers); }));
  for (std::size_t i = 0; i < std::size(answers); ++i) {
    EXPECT_EQ(sv->sent_texts()[i].to, friend_name);
    EXPECT_EQ(sv->sent_texts()[i].content, answers[i]);
  }
}

TEST_F(PlatformStandinTest, PictureAndVoiceAnswersAreSavedAndReportedNotSent) {
  std::mutex mu;
  std::vector<std::string> reported;
  set_event_sink([&](Event e, const std::string& text) {
    std::lock_guard g(mu);
    if (e == Event::FileAnswered) reported.push_back(text);
  });
  sign_in_and_connect();
  std::string url = sv->add_file("p.jpg", {"image/jpeg", "JPEGBYTES"});
  sv->push_frame(R"({"o_type":"message","message_type":2,"visitor":"@abc","pic_url":")" + url +
                 R"("})");
  // A voice the file server does not have.
  sv->push_frame(R"({"o_type":"message","message_type":6,"visitor":"@def","pic_url":")" +
                 url.substr(0, url.rfind('/')) + R"(/gone.mp3"})");
  const std::string saved = download_dir(app().settings) + "p.jpg.jpeg";
  ASSERT_TRUE(eventually([&] { return read_file(saved) == "JPEGBYTES"; }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(mu);
    return reported.size() == 2;
  }));
  set_event_sink(nullptr);
  EXPECT_EQ(reported[0], "@abc picture saved as " + saved);
  EXPECT_EQ(reported[1].rfind("@def voice could not be saved (", 0), 0u) << reported[1];
  EXPECT_TRUE(sv->sent_texts().empty());
  // What used to be printed is in the log.
  EXPECT_NE(read_file(app().log_file_name).find("IMAGE: " + url), std::string::npos);
}

TEST_F(PlatformStandinTest, LinkComesBackAfterTheServerClosesIt) {
  sign_in_and_connect();
  auto connects = [&] { return sv->requests_to("/ws/pwechat").size(); };
  ASSERT_EQ(connects(), 1u);
  sv->close_websockets();
  ASSERT_TRUE(eventually([&] {
    auto c = app().module<PlatformState>().client;
    return connects() == 2 && sv->websocket_count() == 1 && c->connected();
  }));
  auto sleeps = fake_clock->sleeps();
  EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 6000), sleeps.end());
  EXPECT_EQ(send_visitor_message("@abc", "again"), 0);
  ASSERT_TRUE(eventually([&] { return !sv->visitor_messages().empty(); }));
  EXPECT_EQ(sv->visitor_messages().back().content, "again");
}

// Frames the platform's TCP acknowledged are never sent again after a
// reconnect, however soon after them the link closes; a platform that does
// not drop repeats (the stand-in's switch off) counts none.
void PlatformStandinTest::acknowledged_frames_are_not_sent_again(bool close_frame) {
  standin::Options o;
  o.drop_repeats = false;
  start_standin(o);
  sign_in_and_connect();
  standin::Standin& sv = *this->sv;
  const std::vector<std::string> texts = {"one", A(u"二 運"), "three é ©", A(u"誠 😀")};
  for (const std::string& text : texts) ASSERT_EQ(send_visitor_message("@a", text), 0) << text;
  ASSERT_EQ(send_visitor_info("@a", A(u"张三")), 0);
  ASSERT_TRUE(eventually([&] { return sv.visitor_messages().size() == texts.size(); }));
  sv.close_websockets(close_frame);
  auto& st = app().module<PlatformState>();
  ASSERT_TRUE(eventually([&] {
    return sv.requests_to("/ws/pwechat").size() == 2 && sv.websocket_count() == 1 &&
           st.client->connected();
  }));
  ASSERT_EQ(send_visitor_message("@a", "after"), 0);
  ASSERT_TRUE(eventually([&] { return sv.visitor_messages().size() > texts.size(); }));
  app().stop_threads(10000);
  std::vector<std::string> got;
  for (const standin::VisitorMessage& m : sv.visitor_messages()) got.push_back(m.content);
  std::vector<std::string> want;
  for (const std::string& text : texts) want.push_back(ansi_to_utf8(text));
  want.push_back("after");
  EXPECT_EQ(got, want);
  EXPECT_EQ(sv.visitor_infos().size(), 1u);
  EXPECT_EQ(sv.platform_repeats(), 0u);
}

TEST_F(PlatformStandinTest, AcknowledgedFramesAreNotSentAgainAfterAClose) {
  acknowledged_frames_are_not_sent_again(true);
}

TEST_F(PlatformStandinTest, AcknowledgedFramesAreNotSentAgainAfterACut) {
  acknowledged_frames_are_not_sent_again(false);
}

TEST_F(PlatformStandinTest, MessagesWhileTheLinkIsDownAreSentAfterTheReconnect) {
  standin::RobotScript quiet;
  quiet.enabled = false;
  sv->set_robot(quiet);
  net_state().ws_idle_ms = 1;  // kept frames leave one per idle tick
  sign_in_and_connect();
  auto& st = app().module<PlatformState>();
  std::vector<std::string> events;
  std::mutex events_mu;
  set_event_sink([&](Event e, const std::string& text) {
    std::lock_guard g(events_mu);
    if (e == Event::Relayed) events.push_back(text);
  });
  auto drop_link = [&] {
    sv->add_fault({standin::Side::platform, standin::Fault::refuse, "", -1});
    sv->close_websockets();
    ASSERT_TRUE(eventually([&] { return !st.client->connected(); }));
  };
  auto contents = [&] {
    std::vector<std::string> out;
    for (const auto& m : sv->visitor_messages()) out.push_back(m.content);
    return out;
  };

  drop_link();
  EXPECT_NE(send_visitor_info("@a", A(u"张三")), 0);
  EXPECT_NE(send_visitor_message("@a", A(u"Café")), 0);
  EXPECT_NE(send_visitor_message("@b", "two"), 0);
  sv->clear_faults();
  ASSERT_TRUE(eventually([&] { return contents().size() == 2; }));
  EXPECT_EQ(contents(), (std::vector<std::string>{"Café", "two"}));
  ASSERT_EQ(sv->visitor_infos().size(), 1u);
  EXPECT_EQ(sv->visitor_infos()[0].nickname, "张三");
  // Back to sending at once, after what was kept.
  EXPECT_EQ(send_visitor_message("@c", "now"), 0);
  ASSERT_TRUE(eventually([&] { return contents().size() == 3; }));
  EXPECT_EQ(contents().back(), "now");
  {
    std::lock_guard g(events_mu);
    EXPECT_EQ(events, (std::vector<std::string>{"@a Café", "@b two", "@c now"}));
  }

  // Past the 1,000 kept (a frame written as the link fell is kept again
  // too), a sender waits for the reconnect to make room: none is dropped and
  // the order holds.
  sv->clear_records();
  drop_link();
  auto kept = [&] {
    std::lock_guard g(st.send_mu);
    return st.kept.size();
  };
  int sent = 0;
  while (kept() < kKeptFramesMax) send_visitor_message("@a", "m" + std::to_string(sent++));
  std::thread late([sent] {
    for (int i = sent; i < sent + 5; ++i) send_visitor_message("@a", "m" + std::to_string(i));
  });
  sv->clear_faults();
  auto sent_ms = [&] {
    std::vector<std::string> out;
    for (const std::string& c : contents())
      if (c.starts_with("m")) out.push_back(c);
    return out;
  };
  const bool all_in = eventually([&] { return sent_ms().size() == std::size_t(sent) + 5; });
  late.join();
  ASSERT_TRUE(all_in) << sent_ms().size();
  std::vector<std::string> expected;
  for (int i = 0; i < sent + 5; ++i) expected.push_back("m" + std::to_string(i));
  EXPECT_EQ(sent_ms(), expected);
  set_event_sink(nullptr);
}

// An answer that comes due while the robot's link is down is kept by the
// platform and reaches the robot after the reconnect.
TEST_F(PlatformStandinTest, AnAnswerDueWhileTheLinkIsDownArrivesAfterTheReconnect) {
  standin::RobotScript slow;
  slow.delay_ms = 300;
  sv->set_robot(slow);
  sign_in_and_connect();
  std::mutex mu;
  std::vector<std::string> answers;
  set_event_sink([&](Event e, const std::string& text) {
    std::lock_guard g(mu);
    // No WeChat session here: WeChat refuses the send, the answer still got to it.
    if (e == Event::AnswerDelivered || e == Event::AnswerNotSent) answers.push_back(text);
  });
  sv->add_fault({standin::Side::platform, standin::Fault::refuse, "", -1});
  ASSERT_EQ(send_visitor_message("@a", A(u"運 é")), 0);
  ASSERT_TRUE(eventually([&] { return sv->visitor_messages().size() == 1; }));
  sv->close_websockets();
  auto& st = app().module<PlatformState>();
  ASSERT_TRUE(eventually([&] { return !st.client->connected(); }));
  // Past the answer's delay while no link is open.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  {
    std::lock_guard g(mu);
    EXPECT_TRUE(answers.empty());
  }
  sv->clear_faults();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(mu);
    return answers.size() == 1;
  }));
  EXPECT_EQ(answers[0], "@a 收到：運 é");
  set_event_sink(nullptr);
}

// Answers the platform had queued on a link as it closed (after a close frame,
// or cut) are not lost there: they go out before the close frame or come on
// the next link, in order.
void answers_queued_as_the_link_closes_all_arrive(standin::Standin& sv, bool with_close_frame) {
  std::mutex mu;
  std::vector<std::string> answers, expected;
  set_event_sink([&](Event e, const std::string& text) {
    std::lock_guard g(mu);
    // No WeChat session here: WeChat refuses the send, the answer still got to it.
    if (e == Event::AnswerDelivered || e == Event::AnswerNotSent) answers.push_back(text);
  });
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(sv.push_answer("@a", std::to_string(i)), 1);
    expected.push_back("@a " + std::to_string(i));
  }
  sv.close_websockets(with_close_frame);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard g(mu);
    return answers.size() >= expected.size();
  }));
  {
    std::lock_guard g(mu);
    EXPECT_EQ(answers, expected);
  }
  set_event_sink(nullptr);
}

TEST_F(PlatformStandinTest, AnswersQueuedAsTheLinkClosesWithACloseFrameAllArriveInOrder) {
  sign_in_and_connect();
  answers_queued_as_the_link_closes_all_arrive(*sv, true);
}

TEST_F(PlatformStandinTest, AnswersQueuedAsTheLinkIsCutAllArriveInOrder) {
  sign_in_and_connect();
  answers_queued_as_the_link_closes_all_arrive(*sv, false);
}

// The link sends a frame again, byte for byte with its id, when a closing
// connection may have lost it: the platform takes it once.
TEST_F(PlatformStandinTest, AFrameSentAgainIsTakenOnce) {
  sign_in_and_connect();
  ASSERT_EQ(send_visitor_message("@a", "once"), 0);
  ASSERT_TRUE(eventually([&] { return sv->visitor_messages().size() == 1; }));
  const std::string frame = sv->visitor_messages()[0].raw;
  auto client = app().module<PlatformState>().client;
  ASSERT_EQ(websocket_send(*client, kWsText, frame), 0);
  ASSERT_EQ(send_visitor_message("@a", "once"), 0);  // the same text anew: a new id
  ASSERT_TRUE(eventually([&] { return sv->visitor_messages().size() == 2; }));
  EXPECT_NE(sv->visitor_messages()[1].raw, frame);
  EXPECT_EQ(sv->visitor_messages()[1].content, "once");
}

}  // namespace
}  // namespace mirvo
