// The whole robot, headless, against the stand-in WeChat service and platform:
// each test logs in through the QR flow and watches what reaches the stand-ins.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "automation/chat_records.h"
#include "core/app_state.h"
#include "core/profile.h"
#include "core/text_util.h"
#include "tests/e2e/harness.h"
#include "tests/support/test_env.h"
#include "wechat/session_store.h"
#include "wechat/tables.h"

namespace mirvo::e2e {
namespace {

constexpr int kWaitMs = 20000;  // real time, generous for sanitizer builds
// A pause of 1 s in the robot takes 50 ms here, and the 20 s of kWaitMs give it 400 s of its own
// time.
constexpr int kSpeed = 20;

class RobotE2E : public test::TestEnv {
 protected:
  void SetUp() override {
    TestEnv::SetUp();
    // The fixture keeps its own pointer to the clock it gives the app, so that a test can move the
    // wall time under a running robot.
    clock_ = std::make_shared<ScaledClock>(kSpeed, 1700000000);
    app().clock = clock_;
  }
  void TearDown() override {
    // The robot's thread has to end before the base class takes down the environment it runs in.
    // h_ is empty when a test never called harness().
    if (h_) h_->shutdown();
    TestEnv::TearDown();
  }

  RobotHarness& harness(standin::Options o = RobotHarness::fast_options()) {
    h_ = std::make_unique<RobotHarness>(std::move(o));
    std::string err;
    // EXPECT, because the ASSERT macros return without a value and so do not compile in a function
    // that returns one.
    EXPECT_TRUE(h_->start(&err)) << err;
    return *h_;
  }
  // Starts the robot and waits until it runs.
  void run_robot(cli::Options o) {
    h_->start_robot(std::move(o));
    ASSERT_TRUE(h_->wait_running(kWaitMs)) << dump();
  }
  cli::Options reply_all() {
    cli::Options o;
    o.headless = true;
    o.reply_all = true;
    return o;
  }
  // Everything seen on both sides so far. Streamed into an assertion, it is built only when that
  // assertion fails. Needs harness() to have been called.
  std::string dump() const {
    std::string s;
    for (const std::string& l : h_->lines()) s += "out: " + l + "\n";
    for (const std::string& l : h_->errors()) s += "err: " + l + "\n";
    for (const standin::VisitorMessage& m : h_->standin().visitor_messages())
      s += "relayed: " + m.visitor + " " + m.content + "\n";
    for (const standin::SentText& t : h_->standin().sent_texts())
      s += "sent: " + t.to + " " + t.content + "\n";
    return s;
  }
  // Texts the stand-in received for webwxsendmsg addressed to `to`.
  std::vector<std::string> texts_to(const std::string& to) const {
    std::vector<std::string> out;
    for (const standin::SentText& t : h_->standin().sent_texts())
      if (t.to == to) out.push_back(t.content);
    return out;
  }
  // Compares the whole text, byte for byte, with everything sent to this recipient so far, so an
  // answer that arrived before the call also counts.
  bool wait_text_to(const std::string& to, const std::string& content) const {
    return h_->standin().wait_for(
        [&] {
          std::vector<std::string> t = texts_to(to);
          return std::find(t.begin(), t.end(), content) != t.end();
        },
        kWaitMs);
  }
  // For texts whose full wording is not the point of the test, such as group answers and notices.
  bool wait_text_containing(const std::string& to, const std::string& part) const {
    return h_->standin().wait_for(
        [&] {
          for (const std::string& t : texts_to(to))
            if (t.find(part) != std::string::npos) return true;
          return false;
        },
        kWaitMs);
  }
  std::vector<standin::VisitorMessage> relays_of(const std::string& visitor) const {
    std::vector<standin::VisitorMessage> out;
    for (const standin::VisitorMessage& m : h_->standin().visitor_messages())
      if (m.visitor == visitor) out.push_back(m);
    return out;
  }
  // The value is written as given, so callers pass non-ASCII text through A() themselves; section
  // and key are converted here.
  static void store(std::u16string_view section, std::u16string_view key, std::string value) {
    ASSERT_TRUE(profile_write(kConfigIni, A(section), A(key), value));
  }
  // The chat-record file of a contact after exit, in the local code page.
  std::string record_file(const std::string& nick_utf8, ChatKind kind) const {
    auto s = h_->standin().session();
    return read_file(chat_record_path(utf8_to_ansi(nick_utf8), kind, s ? s->wxuin : ""));
  }

  std::shared_ptr<ScaledClock> clock_;
  std::unique_ptr<RobotHarness> h_;
};

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

TEST_F(RobotE2E, OneMessageTravelsToThePlatformAndItsAnswerBackByteExact) {
  RobotHarness& h = harness();
  run_robot(reply_all());
  const std::string zhang = h.user_name("张三");
  // Quotes, a backslash followed by t, a '#' and an emoji outside the 16-bit range: a step that
  // escapes or re-encodes the text wrongly changes at least one of them. The platform's answer is
  // the same text behind "收到：", so one comparison covers both directions.
  const std::string text = "你好，订单 #42 的\"发货\"时间？路径 C:\\tmp 🙂";
  h.standin().inject_text(zhang, text);
  ASSERT_TRUE(wait_text_to(zhang, "收到：" + text)) << dump();

  // Relayed once under the friend's UserName, the friend announced once.
  std::vector<standin::VisitorMessage> relays = relays_of(zhang);
  // Counted before the second message goes out, which would add a relay of its own.
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0].content, text);
  h.standin().inject_text(zhang, "第二条");
  ASSERT_TRUE(wait_text_to(zhang, "收到：第二条")) << dump();
  int infos = 0;
  // The comparison adds 1 for each announcement of this friend; two messages must still give 1.
  for (const standin::VisitorInfo& v : h.standin().visitor_infos()) infos += v.visitor == zhang;
  EXPECT_EQ(infos, 1);
  for (const standin::SentText& t : h.standin().sent_texts()) {
    EXPECT_TRUE(t.known_recipient);
    EXPECT_EQ(t.from, h.standin().scenario().self.user_name);
  }

  // Stopping comes before the record check, because the file is read as it stands after exit. The
  // output lines outlive the run, so the waits below can still find them.
  EXPECT_EQ(h.stop_robot(), cli::kExitOk) << dump();
  EXPECT_TRUE(h.standin().logged_out());
  // The friend's chat-record file holds both sides of both exchanges.
  const std::string file = record_file("张三", ChatKind::kFriend);
  for (const std::string& s : {text, "收到：" + text, std::string("第二条")})
    EXPECT_TRUE(contains(file, utf8_to_ansi(s))) << s;
  EXPECT_TRUE(h.wait_line("received 张三 (friend, text): " + text, kWaitMs)) << dump();
  EXPECT_TRUE(h.wait_line("relayed 张三: " + text, kWaitMs)) << dump();
  EXPECT_TRUE(h.wait_line("answered 张三: 收到：" + text, kWaitMs)) << dump();
}

TEST_F(RobotE2E, AnswersThatArriveBeforeTheLoginIsDoneAreSentAfterItInOrder) {
  // The platform link is up from the sign-in; the phone confirms only later.
  standin::Options o = RobotHarness::fast_options();
  o.scan_after_ms = o.confirm_after_ms = -1;
  RobotHarness& h = harness(o);
  h.start_robot(reply_all());
  ASSERT_TRUE(h.wait_line("qr-shown", kWaitMs)) << dump();
  ASSERT_TRUE(test::eventually([&] { return h.standin().websocket_count() > 0; })) << dump();
  const std::string zhang = h.user_name("张三");
  const std::vector<std::string> answers = {"先到的回答一", "先到的回答二 運",
                                            "先到的回答三 🙂"};
  for (const std::string& a : answers) ASSERT_EQ(h.standin().push_answer(zhang, a), 1);
  ASSERT_TRUE(test::eventually([&] { return h.standin().frames_sent().size() >= answers.size(); }));
  h.standin().confirm();
  ASSERT_TRUE(h.wait_running(kWaitMs)) << dump();
  ASSERT_TRUE(
      h.standin().wait_for([&] { return texts_to(zhang).size() >= answers.size(); }, kWaitMs))
      << dump();
  EXPECT_EQ(texts_to(zhang), answers) << dump();
  for (const std::string& a : answers)
    EXPECT_TRUE(h.wait_line("answered 张三: " + a, kWaitMs)) << dump();
  for (const std::string& l : h.lines())
    EXPECT_EQ(l.find("answer-not-sent"), std::string::npos) << l;
}

TEST_F(RobotE2E, GroupMessagesWithAndWithoutMentionUnderMentionOnly) {
  store(u"其他设置", u"只回复@", "1");
  RobotHarness& h = harness();
  run_robot(reply_all());
  const std::string group = h.user_name("客户一群");
  const std::string wu = h.user_name("王五");

  h.standin().inject_group_text(group, wu, "大家好，没有点名");
  // Recorded (so the dispatcher took it), but never relayed.
  ASSERT_TRUE(h.wait_line("大家好，没有点名", kWaitMs)) << dump();
  // Also serves as the end marker for the first message: by the time this one is relayed and
  // answered, a wrong relay of the earlier one has had its chance to appear and would make the
  // count 2.
  h.standin().inject_group_text(group, wu, "请问客服在吗", /*mention_self=*/true);
  ASSERT_TRUE(h.standin().wait_for([&] { return !relays_of(group).empty(); }, kWaitMs));
  ASSERT_TRUE(wait_text_containing(group, "请问客服在吗")) << dump();
  std::vector<standin::VisitorMessage> relays = relays_of(group);
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_TRUE(contains(relays[0].content, "请问客服在吗"));
  EXPECT_FALSE(contains(relays[0].content, "没有点名"));
  EXPECT_EQ(h.stop_robot(), cli::kExitOk);
}

TEST_F(RobotE2E, GroupMessagesAreRelayedAsTheGroupWithoutMentionOnly) {
  RobotHarness& h = harness();  // no config.ini: every switch off
  run_robot(reply_all());
  const std::string group = h.user_name("客户一群");
  h.standin().inject_group_text(group, h.user_name("王五"), "没有点名也回复");
  // Filters by the group's UserName: a relay under the member who wrote would leave the list empty
  // and run into the time-out.
  ASSERT_TRUE(h.standin().wait_for([&] { return !relays_of(group).empty(); }, kWaitMs)) << dump();
  EXPECT_TRUE(contains(relays_of(group)[0].content, "没有点名也回复"));
  EXPECT_EQ(h.stop_robot(), cli::kExitOk);
}

TEST_F(RobotE2E, AnEnabledListenRuleForwardsInsteadOfRelaying) {
  store(u"监听规则", u"总数", "1");
  // Sources stand before [=>] and targets after it, each name closed by [;]: messages from 张三 go
  // to 小王.
  store(u"监听规则", u"规则0", A(u"张三[;][=>]小王[;]"));
  RobotHarness& h = harness();
  cli::Options o = reply_all();
  // Picks the entry stored as 规则0. Replies to all stay on, so the empty relay list below shows
  // that the rule takes the message instead of adding to the relay.
  o.listen_rule = 0;
  run_robot(o);
  const std::string zhang = h.user_name("张三");
  // Duplicate nicknames: the first friend called 小王 is the target.
  const std::string wang = h.standin().scenario().contacts[2].user_name;
  h.standin().inject_text(zhang, "请转给小王");
  ASSERT_TRUE(wait_text_containing(wang, "请转给小王")) << dump();
  EXPECT_TRUE(relays_of(zhang).empty());
  EXPECT_TRUE(h.wait_line("forwarded 小王: 请转给小王", kWaitMs)) << dump();
  EXPECT_EQ(h.stop_robot(), cli::kExitOk);
}

TEST_F(RobotE2E, AnArmedMassTaskFiresAtItsTime) {
  // Due at 10:00:00 local time; the clock is moved just before it once running.
  store(u"群发任务", u"总数", "1");
  // Three [$...$] fields: the time as hour, minute and second, the text, and the recipients, each
  // closed by [;]. A friend and a group are both named, and both must get the text.
  store(u"群发任务", u"任务0", A(u"[$10- 0- 0$][$今晚八点直播$][$张三[;]客户一群[;]$]"));
  RobotHarness& h = harness();
  cli::Options o;
  o.headless = true;
  o.arm_tasks = {0};
  run_robot(o);
  std::tm due{};
  std::time_t now = std::time(nullptr);
  localtime_r(&now, &due);
  due.tm_hour = 9;
  due.tm_min = 59;
  due.tm_sec = 58;
  // Today's date at 09:59:58 leaves 2 s of virtual time, 100 ms of real time, before the task is
  // due. Set before the login, those 2 s could pass before the task is being watched.
  clock_->set_wall_time(std::mktime(&due));
  ASSERT_TRUE(wait_text_to(h.user_name("张三"), "今晚八点直播")) << dump();
  ASSERT_TRUE(wait_text_to(h.user_name("客户一群"), "今晚八点直播")) << dump();
  EXPECT_TRUE(h.wait_line("群发进度：已完成", kWaitMs)) << dump();
  EXPECT_EQ(h.stop_robot(), cli::kExitOk);
}

TEST_F(RobotE2E, ARedPacketNoticeNamesTheChosenMembers) {
  // The group stands before [:] and the members to tell after it. The group and 王五 get different
  // wordings, so the two waits below cannot be met by the same text.
  store(u"红包通知", u"通知规则", A(u"客户一群[:]王五[;]"));
  RobotHarness& h = harness();
  cli::Options o;
  o.headless = true;
  o.redpacket = true;
  o.pause = true;  // red-packet notices do not depend on replies
  run_robot(o);
  const std::string group = h.user_name("客户一群");
  const std::string wu = h.user_name("王五");
  h.standin().inject_system_notice(group, "收到红包，请在手机上查看");
  ASSERT_TRUE(wait_text_containing(group, "本群正在发红包")) << dump();
  ASSERT_TRUE(wait_text_containing(wu, "群里正在发红包")) << dump();
  EXPECT_TRUE(h.standin().visitor_messages().empty());
  EXPECT_EQ(h.stop_robot(), cli::kExitOk);
}

TEST_F(RobotE2E, ANewFriendGetsTheWelcomeText) {
  store(u"其他设置", u"欢迎词", "1");
  // %$ stands for the new friend's nickname: 新朋友 turns it into "新朋友，欢迎光临本店". The entry 欢迎词 above
  // is the switch, this one the text.
  store(u"其他设置", u"好友欢迎词", A(u"%$，欢迎光临本店"));
  RobotHarness& h = harness();
  cli::Options o;
  o.headless = true;
  run_robot(o);
  // Added only once the robot runs, so the friend arrives as a change and not as part of the
  // contact list loaded at login.
  const std::string user = h.standin().add_friend("新朋友");
  ASSERT_TRUE(wait_text_to(user, "新朋友，欢迎光临本店")) << dump();
  EXPECT_EQ(h.stop_robot(), cli::kExitOk);
}

TEST_F(RobotE2E, ADroppedWebSocketReconnectsWhileMessagesKeepComing) {
  RobotHarness& h = harness();
  std::mutex mu;
  std::vector<std::string> notices;
  cli::RunnerConfig config;
  // Called by the robot while the test body polls the list, hence a lock of its own.
  config.notify = [&](const std::string& n) {
    std::lock_guard g(mu);
    notices.push_back(n);
  };
  auto told = [&](const std::string& part) {
    std::lock_guard g(mu);
    return std::any_of(notices.begin(), notices.end(),
                       [&](const std::string& n) { return n.find(part) != std::string::npos; });
  };
  h.start_robot(reply_all(), config);
  ASSERT_TRUE(h.wait_running(kWaitMs)) << dump();
  const std::string zhang = h.user_name("张三");
  h.standin().inject_text(zhang, "断线前");
  ASSERT_TRUE(wait_text_to(zhang, "收到：断线前")) << dump();
  h.standin().close_websockets(/*with_close_frame=*/false);
  // One connection was also the state before the drop. Seeing 0 first makes the later wait for 1
  // mean a new link and not the old one.
  ASSERT_TRUE(h.standin().wait_for([&] { return h.standin().websocket_count() == 0; }, kWaitMs));
  // The sync loop goes on while the link is down; what cannot be relayed is
  // still recorded.
  h.standin().inject_text(zhang, "断线中");
  ASSERT_TRUE(h.standin().wait_for([&] { return h.standin().websocket_count() == 1; }, kWaitMs));
  h.standin().inject_text(zhang, "重连后");
  EXPECT_TRUE(wait_text_to(zhang, "收到：重连后")) << dump();
  // A service manager heard of the gap, and of the end of it.
  EXPECT_TRUE(test::eventually([&] { return told("STATUS=platform link down"); }));
  EXPECT_TRUE(test::eventually([&] {
    std::lock_guard g(mu);
    // Searched from the end and only among STATUS= notices, because a "running" status was already
    // sent before the drop; only the latest one shows that the gap was reported as over.
    auto last = std::find_if(notices.rbegin(), notices.rend(),
                             [](const std::string& n) { return n.rfind("STATUS=", 0) == 0; });
    return last != notices.rend() && last->rfind("STATUS=running, logged in as ", 0) == 0;
  }));
  EXPECT_EQ(h.stop_robot(), cli::kExitOk);
  EXPECT_TRUE(contains(record_file("张三", ChatKind::kFriend), utf8_to_ansi("断线中")));
}

TEST_F(RobotE2E, TheSessionEndingElsewhereEndsTheRobotWithItsRecordsWritten) {
  RobotHarness& h = harness();
  // Set after harness(), whose start() replaces the process settings and keeps only the two
  // directories; set earlier, the switch would be lost.
  app().settings.session_keep = true;
  run_robot(reply_all());
  // Shows that the session really was saved, so that its absence at the end means it was removed.
  EXPECT_TRUE(std::filesystem::exists(wechat::session_file_name()));
  const std::string zhang = h.user_name("张三");
  h.standin().inject_text(zhang, "最后一条");
  ASSERT_TRUE(wait_text_to(zhang, "收到：最后一条")) << dump();
  h.standin().end_session("1101");
  // wait_exit() and not stop_robot(): the robot has to end by itself, with the code for an ended
  // session.
  EXPECT_EQ(h.wait_exit(kWaitMs), cli::kExitSessionEnded) << dump();
  EXPECT_TRUE(h.wait_line("当前账号在其他终端", kWaitMs)) << dump();
  // The service had already closed the session, so the robot sends no logout for it.
  EXPECT_FALSE(h.standin().logged_out());
  EXPECT_TRUE(contains(record_file("张三", ChatKind::kFriend), utf8_to_ansi("收到：最后一条")));
  // A session the service ended is of no use at the next start.
  EXPECT_FALSE(std::filesystem::exists(wechat::session_file_name()));
}

TEST_F(RobotE2E, ALoginThreadThatGivesUpEndsTheWaitAtOnce) {
  RobotHarness& h = harness();
  standin::Fault f;
  f.kind = standin::Fault::empty;
  f.path = "webwxnewloginpage";
  f.count = -1;
  h.standin().add_fault(f);
  cli::RunnerConfig config;
  // One hour; even counted in virtual time that is 180 s of real time, nine times kWaitMs. An exit
  // within the wait therefore comes from the failed login and not from this limit.
  config.login_timeout_ms = 3600000;  // far beyond the wait below
  h.start_robot(reply_all(), config);
  EXPECT_EQ(h.wait_exit(kWaitMs), cli::kExitLoginFailed) << dump();
  EXPECT_TRUE(h.wait_line("登录失败，请重试", 0)) << dump();
}

TEST_F(RobotE2E, AWrongPasswordEndsWithTheSignInCode) {
  standin::Options o = RobotHarness::fast_options();
  o.password = "another";
  RobotHarness& h = harness(o);
  h.start_robot(reply_all(), {}, "secret");
  EXPECT_EQ(h.wait_exit(kWaitMs), cli::kExitSignInFailed) << dump();
  EXPECT_FALSE(h.standin().logged_in());
}

TEST_F(RobotE2E, AnExpiredQrCodeEndsWithTheLoginCode) {
  standin::Options o = RobotHarness::fast_options();
  o.scan_after_ms = o.confirm_after_ms = -1;  // nobody scans
  // Each poll for a scan returns after 20 ms instead of 2 s, so the polls that lead up to the
  // expiry fit into the wait.
  o.login_hold_ms = 20;
  RobotHarness& h = harness(o);
  h.start_robot(reply_all());
  EXPECT_EQ(h.wait_exit(kWaitMs), cli::kExitLoginFailed) << dump();
  EXPECT_TRUE(h.wait_line("qr-shown", kWaitMs));
  // The code is drawn in the terminal too: its quiet zone is a row of light blocks.
  EXPECT_TRUE(h.wait_line("████████████████████", 0)) << dump();
  // The saved picture is the stand-in's PNG.
  EXPECT_EQ(read_file("login_qr.png").substr(1, 3), "PNG");
}

}  // namespace
}  // namespace mirvo::e2e
