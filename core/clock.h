#pragma once
// Every pause and clock read of the program goes through Clock, so tests can
// swap in a FakeClock and never wait out the real pauses.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <vector>

#include "core/stop_signal.h"

namespace mirvo {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic milliseconds, for intervals and timeouts.
  virtual std::int64_t now_ms() = 0;
  // Wall-clock seconds since the epoch, for times of day and dates.
  virtual std::time_t wall_time() = 0;
  virtual void sleep_ms(std::int64_t ms) = 0;
  // Like sleep_ms, but ends once `stop` is set. This default, for clocks
  // whose sleeps are virtual, sleeps in short slices and looks between them.
  virtual void pause_ms(std::int64_t ms, const StopSignal& stop);
};

class SystemClock : public Clock {
 public:
  std::int64_t now_ms() override;
  std::time_t wall_time() override;
  void sleep_ms(std::int64_t ms) override;
  // One wait that the stop ends at once.
  void pause_ms(std::int64_t ms, const StopSignal& stop) override;
};

// Sleeps return at once (after yielding briefly) and advance virtual time; every
// requested pause is recorded so tests can assert the schedule.
class FakeClock : public Clock {
 public:
  explicit FakeClock(std::time_t wall = 1700000000) : wall_(wall) {}
  std::int64_t now_ms() override { return mono_ms_.load(); }
  std::time_t wall_time() override { return wall_.load() + mono_ms_.load() / 1000; }
  void sleep_ms(std::int64_t ms) override;
  // One recorded sleep, as sleep_ms.
  void pause_ms(std::int64_t ms, const StopSignal&) override { sleep_ms(ms); }
  void set_wall_time(std::time_t t) { wall_ = t - mono_ms_.load() / 1000; }
  std::vector<std::int64_t> sleeps();
  void clear_sleeps();

 private:
  std::atomic<std::int64_t> mono_ms_{0};
  std::atomic<std::time_t> wall_;
  std::mutex mu_;
  std::vector<std::int64_t> sleeps_;
};

// The process's clock (a SystemClock unless a test installed another).
Clock& clock();
inline void sleep_ms(std::int64_t ms) { clock().sleep_ms(ms); }
// A pause that a stop of the process (app().stopping) ends early.
void pause_ms(std::int64_t ms);
// Local broken-down time of the clock's wall time.
std::tm local_now();

}  // namespace mirvo
