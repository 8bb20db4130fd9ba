// The automation against the stand-in services: a real WeChat session and
// platform link, with the dispatcher, forwarding, red-packet notices and the
// welcome sender sending through them.
#include "standin/standin.h"

#include <gtest/gtest.h>

#include <memory>

#include "automation/behaviour.h"
#include "automation/dispatcher.h"
#include "automation/floor_hooks.h"
#include "automation/listen_rules.h"
#include "automation/red_packets.h"
#include "automation/welcome.h"
#include "core/app_state.h"
#include "core/text_util.h"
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

class AutomationStandinTest : public test::TestEnv {
 protected:
  void SetUp() override {
    TestEnv::SetUp();
    install_automation_hooks();
    net_state().diag = nullptr;
    standin::Options o;
    o.login_hold_ms = 2000;
    o.synccheck_hold_ms = 500;
    sv = test::start_standin(o);
    ASSERT_TRUE(sv);

    ASSERT_TRUE(wechat::start_qr_login());
    ASSERT_TRUE(
        eventually([] { return wechat::watch_step() == wechat::WatchResult::kLoginStarted; }));
    ASSERT_TRUE(eventually([] { return app().login_stage.load() >= 10; }));
  }
  void TearDown() override {
    TestEnv::TearDown();
    if (sv) sv->stop();
  }

  std::string user(const std::string& name) const { return sv->scenario().resolve(name); }

  // The friends (in table order) with this nickname (UTF-8).
  static std::vector<std::string> friends_named(const std::string& nick) {
    std::vector<std::string> out;
    // The running session shares this table, so the lock is held for the whole loop; the names are
    // copied out and stay valid after it.
    wechat::RecordsReadLock lock;
    for (auto& f : wechat::wx().friends) {
      // Nicknames are stored in the local code page, so the UTF-8 argument is converted before
      // comparing.
      if (f.NickName == utf8_to_ansi(nick)) out.push_back(f.UserName.str());
    }
    return out;
  }

  // Keeps the order of sending. Comparing the result with a one-element list therefore also proves
  // that nothing else went to that user.
  std::vector<std::string> texts_to(const std::string& to) const {
    std::vector<std::string> out;
    for (auto& t : sv->sent_texts()) {
      if (t.to == to) out.push_back(t.content);
    }
    return out;
  }

  std::unique_ptr<standin::Standin> sv;
};

TEST_F(AutomationStandinTest, RelaysThenForwardsByTheEnabledRule) {
  SignInResult r = platform_sign_in(u"mirvo", u"agent", u"secret");
  ASSERT_TRUE(r.ok) << wide_to_utf8(r.failure);
  ASSERT_TRUE(eventually([&] { return sv->websocket_count() == 1; }));
  const std::string zhang = user("张三");
  const std::string customers = user("客户一群");
  std::vector<std::string> wangs = friends_named("小王");
  // Two friends share this nickname, so a rule that names it has to reach both; the checks below
  // index both.
  ASSERT_EQ(wangs.size(), 2u);
  {
    wechat::RecordsReadLock lock;
    wechat::wx().friends[wechat::find_friend(zhang)].auto_reply = 1;
  }
  behaviour().group_mention_only = 0;
  ASSERT_TRUE(start_dispatcher());

  // Relayed to the platform's robot, after one announcement.
  sv->inject_text(zhang, "你好");
  ASSERT_TRUE(eventually([&] { return !sv->visitor_messages().empty(); }));
  EXPECT_EQ(sv->visitor_messages()[0].visitor, zhang);
  EXPECT_EQ(sv->visitor_messages()[0].content, "你好");
  ASSERT_EQ(sv->visitor_infos().size(), 1u);
  EXPECT_EQ(sv->visitor_infos()[0].nickname, "张三");

  // Forwarded by the rule instead: both friends named 小王 and the group.
  auto& t = listen_state().table;
  // Sources stand before [=>] and targets after it, each name closed by [;]. Here 张三 is the
  // source, 小王 and 客户一群 are the targets.
  t.rules[0] = A(u"张三[;][=>]小王[;]客户一群[;]");
  t.count = 1;
  ASSERT_TRUE(enable_rule(0));
  sv->inject_text(zhang, "转发这条");
  // The group is the last target in the rule. The friends are checked without a wait of their own,
  // which relies on targets being served in rule order.
  ASSERT_TRUE(eventually([&] { return !texts_to(customers).empty(); }));
  EXPECT_EQ(texts_to(wangs[0]), (std::vector<std::string>{"转发这条"}));
  EXPECT_EQ(texts_to(wangs[1]), (std::vector<std::string>{"转发这条"}));
  EXPECT_EQ(texts_to(customers), (std::vector<std::string>{"转发这条"}));

  // An image: announced to the platform, downloaded, uploaded once and sent
  // as an image message to each target.
  sv->inject_image(zhang);
  // Three messages: one for each 小王 and one for the group, all from a single upload that is
  // addressed to the sender, not to a target.
  ASSERT_TRUE(eventually([&] { return sv->media_messages().size() == 3; }));
  ASSERT_EQ(sv->uploads().size(), 1u);
  EXPECT_EQ(sv->uploads()[0].to, zhang);
  for (const auto& m : sv->media_messages()) {
    EXPECT_EQ(m.type, 3);
    EXPECT_TRUE(m.known_media);
  }
  int forwarded_texts = 0;
  for (const auto& v : sv->visitor_messages()) {
    if (v.content == "转发这条") ++forwarded_texts;
  }
  EXPECT_EQ(forwarded_texts, 0);  // the platform never saw the forwarded text
  // Read without waiting, so the notice for the image must reach the platform before the last
  // media message goes out.
  EXPECT_EQ(sv->visitor_messages().back().content, "收到图片，请您在手机上查看");
}

TEST_F(AutomationStandinTest, RedPacketNoticesAndWelcomeTexts) {
  ASSERT_TRUE(start_dispatcher());
  ASSERT_TRUE(start_welcome_sender());
  const std::string customers = user("客户一群");
  const std::string zhang = user("张三");
  // A rule names the group to watch before [:] and the friend to tell after it.
  apply_redpacket_rules(A(u"客户一群[:]张三[;]"));
  sv->inject_system_notice(customers, "王五发了一个红包");
  // The friend's text is awaited and the group's is then read at once, so the group has to be told
  // first.
  ASSERT_TRUE(eventually([&] { return !texts_to(zhang).empty(); }));
  EXPECT_EQ(
      texts_to(customers),
      (std::vector<std::string>{"我已通过[Mirvo微信机器人]通知群里的好友张三,本群正在发红包！"}));
  EXPECT_EQ(texts_to(zhang),
            (std::vector<std::string>{"Mirvo小助手通知您客户一群群里正在发红包！"}));
  EXPECT_TRUE(sv->visitor_messages().empty());

  // The sender is already running, so it must pick up both settings while it works.
  behaviour().welcome_enabled = 1;
  // %$ is replaced by the new friend's name: 欢迎%$ becomes 欢迎新朋友.
  behaviour().set_friend_welcome_text(A(u"欢迎%$"));
  const std::string newcomer = sv->add_friend("新朋友");
  ASSERT_TRUE(eventually([&] { return !texts_to(newcomer).empty(); }));
  EXPECT_EQ(texts_to(newcomer), (std::vector<std::string>{"欢迎新朋友"}));
}

}  // namespace
}  // namespace mirvo
