#include "core/clock.h"

#include <algorithm>
#include <thread>

#include "core/app_state.h"

namespace mirvo {

std::int64_t SystemClock::now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::time_t SystemClock::wall_time() { return std::time(nullptr); }

void SystemClock::sleep_ms(std::int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void SystemClock::pause_ms(std::int64_t ms, const StopSignal& stop) {
  if (ms <= 0) return;
  std::mutex mu;
  std::condition_variable_any woken;
  std::unique_lock hold(mu);
  woken.wait_for(hold, stop.token(), std::chrono::milliseconds(ms), [] { return false; });
}

void Clock::pause_ms(std::int64_t ms, const StopSignal& stop) {
  // Slices short enough that a stop is seen well within a second.
  constexpr std::int64_t kSliceMs = 50;
  const std::int64_t end = now_ms() + ms;
  for (std::int64_t left = ms; left > 0 && !stop.load(); left = end - now_ms())
    sleep_ms(std::min(left, kSliceMs));
}

void FakeClock::sleep_ms(std::int64_t ms) {
  {
    std::lock_guard g(mu_);
    // Zero and negative requests are recorded too, though they leave virtual time unchanged.
    sleeps_.push_back(ms);
  }
  if (ms > 0) mono_ms_ += ms;
  // A short real pause keeps looping worker threads from spinning a core.
  std::this_thread::sleep_for(std::chrono::microseconds(200));
}

std::vector<std::int64_t> FakeClock::sleeps() {
  std::lock_guard g(mu_);
  return sleeps_;
}

void FakeClock::clear_sleeps() {
  std::lock_guard g(mu_);
  sleeps_.clear();
}

Clock& clock() { return *app().clock; }

void pause_ms(std::int64_t ms) {
  AppState& s = app();
  s.clock->pause_ms(ms, s.stopping);
}

std::tm local_now() {
  std::time_t t = clock().wall_time();
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

}  // namespace mirvo
