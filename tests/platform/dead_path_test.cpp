// The platform link over a path that dies without a FIN or a reset: the
// stand-in platform listens on one end of a veth pair, the link runs in a
// network namespace on the other, and the stand-in's end is set down. Needs
// root (CI runs the suite as root) and iproute2.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.h"
#include "core/text_util.h"
#include "platform/link.h"
#include "platform/sign_in.h"
#include "standin/standin.h"
#include "tests/support/standin_settings.h"
#include "tests/support/test_env.h"

namespace mirvo {
namespace {

using test::eventually;
using SteadyClock = std::chrono::steady_clock;

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A namespace joined to the root one by a veth pair: `near` (the stand-in's
// end, in the root namespace) at address(1), `far` in the namespace at
// address(2). Removed with its pair when it goes.
class PathPair {
 public:
  PathPair() {
    // A /30 of 10.231.0.0/16 of this process's own, so parallel runs differ.
    const unsigned pid = static_cast<unsigned>(::getpid());
    ns_ = "mirvo-dead-" + std::to_string(pid);
    near_ = "mvdn" + std::to_string(pid);
    prefix_ = "10.231." + std::to_string(pid & 0xFF) + ".";
    base_ = static_cast<int>(((pid >> 8) & 0x3F) * 4);
    const std::string in_ns = "ip netns exec " + ns_ + " ";
    ok_ = run("ip netns add " + ns_) &&
          run("ip link add " + near_ + " type veth peer name mvdfar netns " + ns_) &&
          run("ip addr add " + address(1) + "/30 dev " + near_) &&
          run("ip link set " + near_ + " up") &&
          run(in_ns + "ip addr add " + address(2) + "/30 dev mvdfar") &&
          run(in_ns + "ip link set mvdfar up") && run(in_ns + "ip link set lo up");
  }
  ~PathPair() {
    run("ip link del " + near_);
    run("ip netns del " + ns_);
  }
  bool ok() const { return ok_; }
  std::string address(int host) const { return prefix_ + std::to_string(base_ + host); }
  bool set_up(bool up) { return run("ip link set " + near_ + (up ? " up" : " down")); }
  // Runs `f` on a thread inside the namespace; threads it starts stay there.
  bool inside(const std::function<void()>& f) {
    bool joined = false;
    std::thread t([&] {
      const int fd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      joined = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      if (joined) f();
    });
    t.join();
    return joined;
  }

 private:
  std::string ns_, near_, prefix_;
  int base_ = 0;
  bool ok_ = false;
};

class DeadPathTest : public test::TestEnv {
 protected:
  void dead_path(bool frame_in_flight);
};

// The link notices the dead path within 30 s and reconnects once it is back;
// a text written while it was dead arrives then (or one written after), and
// none of the frames the platform's TCP had acknowledged before is sent again.
// With a frame in flight the unacknowledged data bounds the wait; with none,
// the keep-alive probes, which ask nothing of the platform's program.
void DeadPathTest::dead_path(bool frame_in_flight) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root (CI runs as root)";
  PathPair path;
  if (!path.ok())
    GTEST_SKIP() << "could not set up a network namespace with a veth pair (ip netns, iproute2)";
  standin::Options o;
  o.bind_address = path.address(1);
  o.platform_host = path.address(1);
  o.drop_repeats = false;  // repeats are counted, not hidden
  auto sv = test::start_standin(o);
  ASSERT_TRUE(sv);
  PlatformState& st = app().module<PlatformState>();
  bool signed_in = false;
  // The sign-in starts the link thread: both in the namespace.
  ASSERT_TRUE(path.inside([&] { signed_in = platform_sign_in(u"mirvo", u"agent", u"secret").ok; }));
  ASSERT_TRUE(signed_in);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(st.mu);
    return st.client && st.client->connected() && sv->websocket_count() == 1;
  }));
  const std::vector<std::string> before = {"before", A(u"運 é ©")};
  for (const std::string& text : before) ASSERT_EQ(send_visitor_message("@a", text), 0);
  ASSERT_TRUE(eventually([&] { return sv->visitor_messages().size() == before.size(); }));

  ASSERT_TRUE(path.set_up(false));
  const auto cut = SteadyClock::now();
  const std::string late = A(u"誠 😀 late");
  if (frame_in_flight) {
    ASSERT_EQ(send_visitor_message("@a", late), 0);  // written, never acknowledged
  }
  ASSERT_TRUE(eventually([&] { return !st.client->connected(); }, 40000));
  const auto noticed = SteadyClock::now() - cut;
  const long long noticed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count();
  std::cout << "dead path noticed after " << noticed_ms << " ms ("
            << (frame_in_flight ? "a frame in flight" : "idle") << ")\n";
  EXPECT_LT(noticed_ms, 30000);

  ASSERT_TRUE(path.set_up(true));
  const auto back = SteadyClock::now();
  // Kept for the reconnect, or written on it.
  if (!frame_in_flight) send_visitor_message("@a", late);
  ASSERT_TRUE(eventually([&] { return sv->visitor_messages().size() > before.size(); }, 60000));
  std::cout
      << "relayed "
      << std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - back).count()
      << " ms after the path came back\n";
  app().stop_threads(10000);
  std::vector<std::string> got;
  for (const standin::VisitorMessage& m : sv->visitor_messages()) got.push_back(m.content);
  EXPECT_EQ(got, (std::vector<std::string>{"before", "運 é ©", "誠 😀 late"}));
  EXPECT_EQ(sv->platform_repeats(), 0u);
  sv->stop();
}

TEST_F(DeadPathTest, ADeadPathWithAFrameInFlightIsNoticedAndTheFrameGoesAgain) { dead_path(true); }

TEST_F(DeadPathTest, AnIdleDeadPathIsNoticedByKeepAlive) { dead_path(false); }

}  // namespace
}  // namespace mirvo
