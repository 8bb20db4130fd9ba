// The robot under outside faults, end to end against the stand-ins: a link
// closed mid-session, a WeChat service answering errors, garbage and oversized
// bodies, both services gone for a while or restarted, chat records that
// cannot be written, and messages still pending at exit.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "automation/chat_records.h"
#include "core/app_state.h"
#include "core/text_util.h"
#include "net/net_state.h"
#include "tests/e2e/harness.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/test_env.h"
#include "wechat/sync.h"
#include "wechat/tables.h"

namespace mirvo::e2e {
namespace {

constexpr int kWaitMs = 30000;  // real time, generous for sanitizer builds
constexpr int kSpeed = 20;

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class Faults : public test::TestEnv {
 protected:
  void SetUp() override {
    TestEnv::SetUp();
    clock_ = std::make_shared<ScaledClock>(kSpeed, 1700000000);
    app().clock = clock_;
    h_ = std::make_unique<RobotHarness>();
    std::string err;
    ASSERT_TRUE(h_->start(&err)) << err;
  }
  void TearDown() override {
    if (h_) h_->shutdown();
    TestEnv::TearDown();
  }
  standin::Standin& st() { return h_->standin(); }
  void run_robot(bool pause = false) {
    cli::Options o;
    o.headless = true;
    o.reply_all = true;
    o.pause = pause;
    h_->start_robot(o);
    ASSERT_TRUE(h_->wait_running(kWaitMs)) << dump();
  }
  std::string dump() const {
    std::string s;
    for (const std::string& l : h_->lines()) s += "out: " + l + "\n";
    for (const std::string& l : h_->errors()) s += "err: " + l + "\n";
    return s;
  }
  // How many times each text reached the platform for `visitor`.
  std::map<std::string, int> relayed(const std::string& visitor) {
    std::map<std::string, int> n;
    for (const standin::VisitorMessage& m : st().visitor_messages())
      if (m.visitor == visitor) ++n[m.content];
    return n;
  }
  bool answered(const std::string& to, const std::string& text) {
    return st().wait_for(
        [&] {
          for (const standin::SentText& t : st().sent_texts())
            if (t.to == to && t.content == "收到：" + text) return true;
          return false;
        },
        kWaitMs);
  }
  std::string record_file(const std::string& nick_utf8) {
    return read_file(
        chat_record_path(utf8_to_ansi(nick_utf8), ChatKind::kFriend, st().session()->wxuin));
  }

  std::shared_ptr<ScaledClock> clock_;
  std::unique_ptr<RobotHarness> h_;
};

TEST_F(Faults, ALinkClosedMidSessionReconnectsAfterSixSecondsAndRelaysWhatCameMeanwhile) {
  run_robot();
  const std::string zhang = h_->user_name("张三");
  st().inject_text(zhang, "断线前");
  ASSERT_TRUE(answered(zhang, "断线前")) << dump();

  st().close_websockets(/*with_close_frame=*/false);
  const std::int64_t closed_at = clock_->now_ms();
  ASSERT_TRUE(st().wait_for([&] { return st().websocket_count() == 0; }, kWaitMs));
  // Texts that arrive while the link is down wait for it, in order.
  for (const char* t : {"断线中一", "断线中二", "断线中三"}) st().inject_text(zhang, t);
  ASSERT_TRUE(st().wait_for([&] { return st().websocket_count() == 1; }, kWaitMs)) << dump();
  EXPECT_GE(clock_->now_ms() - closed_at, 6000);
  for (const char* t : {"断线中一", "断线中二", "断线中三"}) EXPECT_TRUE(answered(zhang, t)) << t;

  // Each once (one webwxsync answer's texts leave newest first, as the stack gives them).
  std::map<std::string, int> expected = {
      {"断线前", 1}, {"断线中一", 1}, {"断线中二", 1}, {"断线中三", 1}};
  EXPECT_EQ(relayed(zhang), expected);
  EXPECT_EQ(h_->stop_robot(), cli::kExitOk) << dump();
}

TEST_F(Faults, BadWechatAnswersLoseNoMessageAndDuplicateNone) {
  // The raw-answer bound is lowered so an oversized answer needs no huge body.
  net_state().max_web_answer = 256 * 1024;
  run_robot();
  const std::string zhang = h_->user_name("张三");
  struct Case {
    const char* name;
    standin::Fault fault;
  };
  auto fault = [](standin::Fault::Kind kind, const char* path) {
    standin::Fault f;
    f.kind = kind;
    f.path = path;
    f.count = 2;
    f.http_status = 503;
    f.size = 1024 * 1024;
    return f;
  };
  const Case cases[] = {
      {"webwxsync 503", fault(standin::Fault::status, "webwxsync")},
      {"webwxsync garbage", fault(standin::Fault::malformed, "webwxsync")},
      {"webwxsync empty", fault(standin::Fault::empty, "webwxsync")},
      {"webwxsync oversized", fault(standin::Fault::oversized, "webwxsync")},
      {"webwxsync dropped", fault(standin::Fault::drop, "webwxsync")},
      {"synccheck 500", fault(standin::Fault::status, "synccheck")},
      {"synccheck garbage", fault(standin::Fault::malformed, "synccheck")},
      {"synccheck dropped", fault(standin::Fault::drop, "synccheck")},
      {"webwxsendmsg 500", fault(standin::Fault::status, "webwxsendmsg")},
  };
  for (const Case& c : cases) {
    st().add_fault(c.fault);
    st().inject_text(zhang, c.name);
    EXPECT_TRUE(st().wait_for([&] { return relayed(zhang)[c.name] == 1; }, kWaitMs))
        << c.name << "\n"
        << dump();
    if (std::string_view(c.name).starts_with("webwxsendmsg")) {
      // The answer WeChat refused is said so, never reported as answered.
      const std::string answer = std::string("张三: 收到：") + c.name;
      EXPECT_TRUE(test::eventually(
          [&] { return h_->line_time("answer-not-sent " + answer).has_value(); }, kWaitMs))
          << dump();
      EXPECT_FALSE(h_->line_time("answered " + answer)) << dump();
    }
    st().clear_faults();
  }
  // Every text relayed exactly once, and the session still carries traffic.
  for (const auto& [text, n] : relayed(zhang)) EXPECT_EQ(n, 1) << text;
  st().inject_text(zhang, "之后");
  EXPECT_TRUE(answered(zhang, "之后")) << dump();
  EXPECT_EQ(h_->stop_robot(), cli::kExitOk) << dump();
}

TEST_F(Faults, BothServicesGoneForAWhileThenBack) {
  run_robot();
  const std::string zhang = h_->user_name("张三");
  st().inject_text(zhang, "之前");
  ASSERT_TRUE(answered(zhang, "之前")) << dump();
  // Gone: connections refused on both sides (the long poll a few times, fewer
  // than the failures that end the session), the link dropped.
  standin::Fault gone;
  gone.kind = standin::Fault::refuse;
  gone.count = 3;
  st().add_fault(gone);
  gone.side = standin::Side::platform;
  gone.count = -1;
  st().add_fault(gone);
  st().close_websockets(false);
  st().inject_text(zhang, "期间");
  ASSERT_TRUE(st().wait_for([&] { return st().websocket_count() == 0; }, kWaitMs));
  clock_->sleep_ms(15000);  // the link retries a couple of times against the refusal
  st().clear_faults();
  EXPECT_TRUE(answered(zhang, "期间")) << dump();
  EXPECT_EQ(relayed(zhang)["期间"], 1);
  EXPECT_EQ(h_->stop_robot(), cli::kExitOk) << dump();
}

TEST_F(Faults, TheStandinKilledAndRestartedIsRejoinedAndNothingIsRelayedTwice) {
  run_robot();
  const std::string zhang = h_->user_name("张三");
  st().inject_text(zhang, "重启前");
  ASSERT_TRUE(answered(zhang, "重启前")) << dump();
  // Both services gone: ports closed, the long poll and the link cut. Texts
  // sent meanwhile wait on the service's side.
  const std::int64_t down_at = clock_->now_ms();
  st().stop();
  for (const char* t : {"停机中一", "停机中二"}) st().inject_text(zhang, t);
  clock_->sleep_ms(5000);  // fewer failed long polls than end the session
  std::string error;
  ASSERT_TRUE(st().start(&error)) << error;
  ASSERT_TRUE(st().wait_for([&] { return st().websocket_count() == 1; }, kWaitMs)) << dump();
  EXPECT_GE(clock_->now_ms() - down_at, 6000);
  for (const char* t : {"停机中一", "停机中二"}) EXPECT_TRUE(answered(zhang, t)) << t;
  st().inject_text(zhang, "重启后");
  EXPECT_TRUE(answered(zhang, "重启后")) << dump();

  std::map<std::string, int> expected = {
      {"重启前", 1}, {"停机中一", 1}, {"停机中二", 1}, {"重启后", 1}};
  EXPECT_EQ(relayed(zhang), expected);
  EXPECT_EQ(h_->stop_robot(), cli::kExitOk) << dump();
  const std::string file = record_file("张三");
  for (const auto& [text, n] : expected)
    EXPECT_EQ(occurrences(file, "\r\n" + utf8_to_ansi(text) + "#]#"), 1u) << text;
}

TEST_F(Faults, AFullDiskOrABlockedRecordFolderIsToldAndLosesNoRecord) {
  run_robot(/*pause=*/true);
  const std::string zhang = h_->user_name("张三");
  const std::string folder = chat_record_folder(st().session()->wxuin);
  const std::string path =
      chat_record_path(utf8_to_ansi("张三"), ChatKind::kFriend, st().session()->wxuin);
  std::vector<std::string> texts;
  // A batch fills the ring: its hundredth entry sends the ring to the file.
  auto send_batch = [&] {
    for (int i = 0; i < wechat::kHistorySize; ++i) {
      texts.push_back("记录" + std::to_string(texts.size()) + " é°© 運誠😀");
      st().inject_text(zhang, texts.back());
    }
  };
  auto holds_all = [&] {
    const std::string f = read_file(path);
    for (const std::string& t : texts)
      if (f.find(utf8_to_ansi(t)) == std::string::npos) return false;
    return f.find("\r\n1970-12-12\r\n") == std::string::npos;  // header stamped
  };
  send_batch();
  ASSERT_TRUE(st().wait_for(holds_all, kWaitMs)) << dump();
  const std::string before = read_file(path);

  {
    SCOPED_TRACE("disk full");
    test::FileSizeLimit full(before.size() + 64);  // the batch starts to land, then no room
    send_batch();
    EXPECT_TRUE(h_->wait_line(
        "notice 聊天记录写入失败（磁盘已满或出错），记录暂存在内存中，稍后重试", kWaitMs))
        << dump();
  }
  EXPECT_EQ(read_file(path), before);
  {
    SCOPED_TRACE("a plain file where the account's folder was");
    std::filesystem::rename(folder, folder + ".aside");
    write_file(folder, "x");
    send_batch();
    EXPECT_TRUE(h_->wait_line("notice 无法创建聊天记录文件，请检查程序目录是否可写", kWaitMs))
        << dump();
    std::filesystem::remove(folder);
    std::filesystem::rename(folder + ".aside", folder);
  }
  EXPECT_EQ(read_file(path), before);

  // Room again: the next write takes the held entries with the new ones.
  send_batch();
  EXPECT_TRUE(st().wait_for(holds_all, kWaitMs)) << dump();
  EXPECT_EQ(h_->stop_robot(), cli::kExitOk) << dump();
  const std::string after = read_file(path);
  // The name line and every byte after the header stay; each text is there once.
  const auto lines = split_header(before);
  const std::size_t header = lines[0].size() + lines[1].size() + lines[2].size() + 6;
  EXPECT_EQ(split_header(after)[0], lines[0]);
  EXPECT_EQ(after.substr(header, before.size() - header), before.substr(header));
  for (const std::string& t : texts)
    EXPECT_EQ(occurrences(after, "\r\n" + utf8_to_ansi(t) + "#]#"), 1u) << t;
  for (const std::string& l : h_->lines())
    EXPECT_EQ(l.find("could not be written"), std::string::npos) << l;
}

TEST_F(Faults, MessagesPendingAtExitAreAllRecorded) {
  // Replies paused: the texts are only recorded, and the stop comes while the
  // dispatcher may still hold some of them.
  run_robot(/*pause=*/true);
  const std::string zhang = h_->user_name("张三");
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) texts.push_back("待记录" + std::to_string(i) + " é°© 運誠");
  for (const std::string& t : texts) st().inject_text(zhang, t);
  // The dispatcher takes the newest first: once it has the last text, the
  // whole answer is in the robot, most of it still on the incoming stack.
  ASSERT_TRUE(h_->wait_line(texts.back(), kWaitMs)) << dump();
  EXPECT_EQ(h_->stop_robot(), cli::kExitOk) << dump();
  const std::string file = record_file("张三");
  for (const std::string& t : texts) EXPECT_NE(file.find(utf8_to_ansi(t)), std::string::npos) << t;
}

// A stop whose logout nobody answers ends within the logout's bound (plus
// the workers' wait), and says so rather than claiming a logout.
TEST_F(Faults, AnUnansweredLogoutHoldsTheExitOnlyForItsBound) {
  run_robot();
  standin::Fault held;
  held.kind = standin::Fault::delay;
  held.path = "webwxlogout";
  held.count = -1;
  held.delay_ms = 120000;
  st().add_fault(held);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(h_->stop_robot(kWaitMs), cli::kExitOk) << dump();
  EXPECT_LT(std::chrono::steady_clock::now() - asked,
            std::chrono::milliseconds(wechat::kLogoutBoundMs + 8000))
      << dump();
  EXPECT_TRUE(h_->wait_line("logout not confirmed", 0)) << dump();
  for (const std::string& l : h_->lines()) EXPECT_NE(l, "logged out");
  EXPECT_FALSE(st().logged_out());
}

}  // namespace
}  // namespace mirvo::e2e
