// Every kind of wait the robot's threads make sleeps until its event, and a
// stop of the process ends them all at once; clearing the stop (as a test
// does) lets later waits sleep again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/clock.h"
#include "core/threads.h"
#include "net/net_io.h"
#include "platform/link.h"
#include "tests/support/test_env.h"
#include "wechat/login.h"
#include "wechat/tables.h"

namespace mirvo {
namespace {

class WaitsTest : public test::TestEnv {
 protected:
  struct Wait {
    const char* name;  // of its thread; the kernel keeps 15 bytes
    std::function<void()> body;
  };
  // Starts each wait on a thread of its name, sees it asleep and not ended,
  // then stops the process: every one ends well within the bound.
  void stop_ends(const std::vector<Wait>& waits) {
    std::atomic<int> ended{0};
    for (const Wait& w : waits)
      ASSERT_TRUE(start_thread(w.name, [&ended, body = w.body] {
        body();
        ++ended;
      }));
    for (const Wait& w : waits) {
      const std::string comm = std::string(w.name).substr(0, 15);
      EXPECT_TRUE(test::eventually([&] { return test::look_at_thread(comm).sleeping; })) << w.name;
    }
    EXPECT_EQ(ended, 0);
    EXPECT_TRUE(app().stop_threads(5000));
    EXPECT_EQ(ended, static_cast<int>(waits.size()));
  }
};

TEST_F(WaitsTest, EveryKindOfWaitSleepsUntilAStopEndsIt) {
  set_clock(std::make_shared<SystemClock>());  // pauses in real time
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A full store of kept frames (no link) holds the next sender.
  for (std::size_t i = 0; i < kKeptFramesMax; ++i) send_visitor_message("@a", std::to_string(i));
  const int readable = fds[0];
  stop_ends({
      {"pause", [] { pause_ms(3600000); }},
      {"pop", [] { EXPECT_FALSE(wechat::pop_incoming_wait(-1)); }},
      {"welcome", [] { EXPECT_FALSE(wechat::wait_welcome()); }},
      {"head-images-wanted", [] { EXPECT_FALSE(wechat::wait_head_images_wanted()); }},
      {"session", [] { EXPECT_FALSE(wechat::wait_session_up()); }},
      {"socket", [readable] { EXPECT_EQ(net_detail::wait_readable(readable, -1), -1); }},
      {"kept", [] { send_visitor_message("@a", "late"); }},
  });
  // The stop cleared: the descriptor and the token are fresh.
  app().stopping = false;
  stop_ends({
      {"pause", [] { pause_ms(3600000); }},
      {"socket", [readable] { EXPECT_EQ(net_detail::wait_readable(readable, 60000), -1); }},
  });
  ::close(fds[0]);
  ::close(fds[1]);
}

// The welcome and head-image threads' waits end on their own events too.
TEST_F(WaitsTest, WaitsWakeOnTheirEvents) {
  std::atomic<int> welcomes{0}, heads{0};
  ASSERT_TRUE(start_thread("welcome", [&] {
    if (wechat::wait_welcome()) ++welcomes;
  }));
  ASSERT_TRUE(start_thread("heads", [&] {
    if (wechat::wait_head_images_wanted()) ++heads;
  }));
  ASSERT_TRUE(test::eventually([] {
    return test::look_at_thread("welcome").sleeping && test::look_at_thread("heads").sleeping;
  }));
  wechat::WelcomeRequest r;
  r.UserName = "@new";
  ASSERT_TRUE(wechat::push_welcome(r));
  EXPECT_TRUE(test::eventually([&] { return welcomes == 1; }));
  // Rows whose images are all there want nothing; a row without one does.
  wechat::wx().friends.resize(2);
  wechat::wx().friends[0].head_img_state = 1;
  wechat::publish_visible_rows({false, {0}});
  EXPECT_EQ(heads, 0);
  wechat::publish_visible_rows({false, {0, 1}});
  EXPECT_TRUE(test::eventually([&] { return heads == 1; }));
}

}  // namespace
}  // namespace mirvo
