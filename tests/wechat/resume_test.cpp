// A stored session given up while its threads still wait on the service: a
// new QR login follows, and the old threads' late answers must not act on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "core/app_state.h"
#include "core/events.h"
#include "standin/standin.h"
#include "tests/support/standin_settings.h"
#include "tests/support/test_env.h"
#include "wechat/login.h"
#include "wechat/session_store.h"
#include "wechat/tables.h"

namespace mirvo::wechat {
namespace {

using test::eventually;

class ResumeTest : public test::TestEnv {
 protected:
  void SetUp() override {
    TestEnv::SetUp();
    standin::Options o;
    o.login_hold_ms = 300;
    // Every long poll is held until there is something to fetch.
    o.synccheck_hold_ms = 30000;
    sa = test::start_standin(o);
    ASSERT_TRUE(sa);
    app().settings.session_keep = true;
    set_event_sink([this](Event e, const std::string&) {
      std::lock_guard g(mu);
      events.push_back(e);
    });
  }

  void TearDown() override {
    set_event_sink(nullptr);
    app().stopping = true;
    EXPECT_TRUE(app().stop_threads(20000));
    if (sa) sa->stop();
    TestEnv::TearDown();
  }

  void qr_login() {
    ASSERT_TRUE(start_qr_login());
    ASSERT_TRUE(eventually([] { return watch_step() == WatchResult::kLoginStarted; }));
    ASSERT_TRUE(eventually([] { return app().login_stage.load() == 10; }));
  }

  // A run that kept its session and ended without logging out; the stand-in
  // keeps the session for the next start.
  void keep_a_session_and_stop() {
    ASSERT_NO_FATAL_FAILURE(qr_login());
    StoredSession s;
    ASSERT_EQ(load_stored_session(s), StoredLoad::kLoaded);
    app().stopping = true;
    ASSERT_TRUE(app().stop_threads(20000));
    app().stopping = false;
    std::lock_guard g(mu);
    events.clear();
  }

  // The stored session is resumed and `held` (a request path) waits on the
  // service when the front end gives up at its deadline and logs in by QR
  // code. Once the held call answers, the old login's threads end without a
  // trace, and the new session alone polls, fetches and keeps its file.
  // delay_ms: the resume's `held` request is answered that late (else it is
  // a long poll, held until there is news).
  void abandon_while_held(const std::string& held, int delay_ms = 0) {
    ASSERT_NO_FATAL_FAILURE(keep_a_session_and_stop());
    if (delay_ms > 0) {
      standin::Fault f;
      f.kind = standin::Fault::delay;
      f.path = held;
      f.delay_ms = delay_ms;
      sa->add_fault(f);
    }
    const std::size_t before = sa->requests_to(held).size();
    StoredSession stored;
    ASSERT_EQ(load_stored_session(stored), StoredLoad::kLoaded);
    ASSERT_TRUE(start_stored_login(stored));
    ASSERT_TRUE(sa->wait_for([&] { return sa->requests_to(held).size() > before; }, 20000));
    ASSERT_EQ(stored_login_state(), StoredLogin::kRunning);

    // What was sent before may be refused once the new login replaced it.
    const long long sent_before = sa->requests().back().seq;
    // Silence is no refusal: the next start tries the same session again.
    EXPECT_TRUE(abandon_stored_login());
    EXPECT_EQ(load_stored_session(stored), StoredLoad::kLoaded);
    ASSERT_NO_FATAL_FAILURE(qr_login());
    const std::string skey = sa->session()->skey;
    const std::size_t syncs = sa->requests_to("webwxsync").size();
    sa->inject_text(first_friend(), "新会话的消息");
    // Only the new session's sync loop is left.
    ASSERT_TRUE(eventually([] { return app().live_threads() == 1; })) << app().live_threads();
    ASSERT_TRUE(eventually([] { return incoming_count() >= 1; }));

    EXPECT_EQ(incoming_count(), 1);
    EXPECT_EQ(sa->requests_to("webwxsync").size(), syncs + 1);
    for (const standin::RecordedRequest& r : sa->rejections())
      if (r.seq > sent_before) ADD_FAILURE() << r.target << ": " << r.rejection;
    EXPECT_FALSE(login_failed());
    EXPECT_EQ(app().login_stage.load(), 10);
    EXPECT_EQ(stored_login_state(), StoredLogin::kResumed);
    EXPECT_NE(read_file(session_file_name()).find(skey), std::string::npos);
    std::lock_guard g(mu);
    EXPECT_EQ(std::count(events.begin(), events.end(), Event::LoggedIn), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), Event::SessionEnded), 0);
  }

  static std::string first_friend() {
    RecordsReadLock r;
    return wx().friends.at(0).UserName.str();
  }

  std::unique_ptr<standin::Standin> sa;
  std::mutex mu;
  std::vector<Event> events;
};

TEST_F(ResumeTest, AbandonedWhileItsFirstPollIsHeld) { abandon_while_held("synccheck"); }

TEST_F(ResumeTest, AbandonedWhileItsWebwxinitIsHeld) { abandon_while_held("webwxinit", 3000); }

TEST_F(ResumeTest, AbandonedLoopWhosePollAnswersBeforeTheNextLoginEndsUnheard) {
  ASSERT_NO_FATAL_FAILURE(keep_a_session_and_stop());
  const std::size_t polls = sa->requests_to("synccheck").size();
  StoredSession stored;
  ASSERT_EQ(load_stored_session(stored), StoredLoad::kLoaded);
  ASSERT_TRUE(start_stored_login(stored));
  ASSERT_TRUE(sa->wait_for([&] { return sa->requests_to("synccheck").size() > polls; }, 20000));
  ASSERT_TRUE(eventually([] { return app().login_stage.load() == 10; }));
  const std::string kept = read_file(session_file_name());
  EXPECT_TRUE(abandon_stored_login());

  // The service still takes the session: its poll reports news.
  const std::size_t syncs = sa->requests_to("webwxsync").size();
  sa->inject_text(first_friend(), "没人取的消息");
  ASSERT_TRUE(eventually([] { return app().live_threads() == 0; })) << app().live_threads();
  EXPECT_EQ(sa->requests_to("webwxsync").size(), syncs);
  EXPECT_EQ(incoming_count(), 0);
  EXPECT_EQ(read_file(session_file_name()), kept);
  std::lock_guard g(mu);
  EXPECT_TRUE(events.empty());
}

TEST_F(ResumeTest, LostWebwxinitRequestsAreTriedAgainAndOnlyARefusalEndsTheSession) {
  // A request the service drops on a kept connection may be sent again by
  // the request layer itself: the counts here are what reaches the service.
  struct Case {
    const char* name;
    int dropped;     // webwxinit requests the service never answers (-1: every one)
    bool expire;     // the service refuses the session (Ret 1101)
    bool resumed;    // the resume goes on without a scan
    bool kept_file;  // the stored file outlives the front end giving up
  } cases[] = {
      {"one lost", 1, false, true, true},
      {"four lost", 4, false, true, true},
      {"every try lost", -1, false, false, true},
      {"refused", 0, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(keep_a_session_and_stop());
    if (c.dropped != 0) {
      standin::Fault f;
      f.kind = standin::Fault::drop;
      f.path = "webwxinit";
      f.count = c.dropped;
      sa->add_fault(f);
    }
    if (c.expire) sa->expire_session();
    fake_clock->clear_sleeps();
    write_file("log_0.txt", "");
    StoredSession stored;
    ASSERT_EQ(load_stored_session(stored), StoredLoad::kLoaded);
    ASSERT_TRUE(start_stored_login(stored));
    // Loaded, or given up (the first poll is held until there is news).
    ASSERT_TRUE(eventually([] { return login_failed() || app().login_stage.load() == 10; }));
    EXPECT_EQ(!login_failed(), c.resumed);
    sa->clear_faults();
    // Each try the service did not answer is told with its pause (virtual
    // time, about a minute in all).
    const std::string log = read_file("log_0.txt");
    if (c.dropped < 0 || c.dropped > 2) {
      EXPECT_NE(log.find("webwxinit: no answer, trying again in 5 s"), std::string::npos) << log;
      const std::vector<std::int64_t> sleeps = fake_clock->sleeps();
      EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 5000), sleeps.end());
    }
    if (c.dropped < 0) {
      EXPECT_NE(log.find("trying again in 25 s"), std::string::npos) << log;
      EXPECT_NE(log.find("the stored session is kept for the next start"), std::string::npos);
    }
    EXPECT_EQ(log.find("refused") != std::string::npos, c.expire) << log;
    if (!c.resumed) {
      EXPECT_EQ(abandon_stored_login(), c.kept_file);
    }
    EXPECT_EQ(std::filesystem::exists(session_file_name()), c.kept_file);
    app().stopping = true;
    ASSERT_TRUE(app().stop_threads(20000));
    app().stopping = false;
  }
}

}  // namespace
}  // namespace mirvo::wechat
