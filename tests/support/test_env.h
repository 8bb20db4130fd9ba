#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/app_state.h"
#include "core/clock.h"

namespace mirvo::test {

// Gives each test a fresh process state, a FakeClock and an empty working
// directory (also used as program_dir) that is removed afterwards.
class TestEnv : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string dir() const { return dir_.string() + "/"; }
  std::string read_file(const std::string& path) const;
  void write_file(const std::string& path, const std::string& content) const;

  std::shared_ptr<FakeClock> fake_clock;

 private:
  std::filesystem::path dir_;
  std::filesystem::path old_cwd_;
};

// Polls a condition that another thread makes true (real time, bounded).
bool eventually(const std::function<bool()>& ready, int timeout_ms = 20000);

// What /proc tells of this process's thread named `name` (the first such):
// whether there is one, whether it sleeps in a wait now, and how often it has
// given up the processor to wait (its wake-ups).
struct ThreadLook {
  bool found = false;
  bool sleeping = false;
  long long wakeups = 0;
};
ThreadLook look_at_thread(const std::string& name);

}  // namespace mirvo::test
