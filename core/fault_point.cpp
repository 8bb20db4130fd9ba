#include "core/fault_point.h"

#include <signal.h>

#include <algorithm>
#include <atomic>

namespace mirvo {
namespace {

// Set once before any thread starts, read by all. Plain storage, initialized
// before any constructor runs: the arming runs as its file's static object is
// built, maybe before this file's would be.
std::atomic<bool> armed{false};
char armed_name[64] = {};
std::atomic<int> passes_left{0};

}  // namespace

void fault_point(std::string_view name) {
  if (!armed.load(std::memory_order_acquire) || name != armed_name) return;
  if (passes_left.fetch_sub(1) == 1) ::raise(SIGKILL);
}

void arm_fault_point(std::string_view name, int count) {
  const std::size_t n = std::min(name.size(), sizeof armed_name - 1);
  std::copy_n(name.data(), n, armed_name);
  armed_name[n] = '\0';
  passes_left = count;
  armed.store(count > 0 && n == name.size(), std::memory_order_release);
}

}  // namespace mirvo
