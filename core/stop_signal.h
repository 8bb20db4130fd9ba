#pragma once
// The process's stop, heard by every kind of wait at once: a flag for loops,
// a descriptor for poll() (readable while the stop is set) and a stop token
// for condition_variable_any waits. Setting it wakes them all; clearing it
// (a test that runs on) gives later waits a fresh token.
#include <atomic>
#include <mutex>
#include <stop_token>

namespace mirvo {

class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  StopSignal& operator=(bool stop);
  bool load() const { return on_.load(); }
  operator bool() const { return load(); }
  // Readable while the stop is set; -1 when no descriptor could be made (a
  // poll then ends only by its own events and timeout).
  int fd() const { return fd_; }
  // Requested once the stop is set.
  std::stop_token token() const;

 private:
  std::atomic<bool> on_{false};
  mutable std::mutex mu_;
  std::stop_source source_;
  int fd_ = -1;
};

}  // namespace mirvo
