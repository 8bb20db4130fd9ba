#include "tests/support/test_env.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/config_files.h"

namespace mirvo::test {

void TestEnv::SetUp() {
  AppState& s = reset_app();
  fake_clock = std::make_shared<FakeClock>();
  s.clock = fake_clock;
  char tmpl[] = "/tmp/mirvo-test-XXXXXX";
  dir_ = mkdtemp(tmpl);
  old_cwd_ = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  s.settings.program_dir = dir_.string();
  s.settings.download_dir = dir_.string() + "/downloads";
  apply_settings_to_process();
}

void TestEnv::TearDown() {
  // Threads stop first because a running one could still use the directory removed below. A
  // timeout fails the test, but the cleanup goes on.
  EXPECT_TRUE(app().stop_threads(10000)) << "worker threads still running";
  std::filesystem::current_path(old_cwd_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TestEnv::read_file(const std::string& path) const {
  // A missing file reads as an empty string, just like an empty one.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void TestEnv::write_file(const std::string& path, const std::string& content) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool eventually(const std::function<bool()>& ready, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

ThreadLook look_at_thread(const std::string& name) {
  ThreadLook look;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    std::ifstream status(task.path() / "status");
    for (std::string key; status >> key;) {
      if (key == "State:") {
        std::string state;
        status >> state;
        look.sleeping = state == "S";
      } else if (key == "voluntary_ctxt_switches:") {
        status >> look.wakeups;
      }
    }
    look.found = true;
    return look;
  }
  return look;
}

}  // namespace mirvo::test
