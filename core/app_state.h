#pragma once
// The process-wide state lives here, in one object that tests replace with a
// fresh one (reset_app). Each subsystem keeps its own state struct in a slot of
// this object (app().module<T>()), so nothing outlives a reset.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "core/clock.h"
#include "core/settings.h"
#include "core/stop_signal.h"

namespace mirvo {

using NoticeSink = std::function<void(const std::u16string&)>;

class AppState {
 public:
  AppState();
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  int instance_index = 0;
  std::string cookie_file_name = "cookies_0.txt";
  std::string log_file_name = "log_0.txt";
  std::string config_txt_path;  // program_dir + "config.txt"
  std::atomic<int> login_stage{0};
  std::mutex log_lock;
  std::recursive_mutex config_lock;
  Settings settings;
  std::shared_ptr<Clock> clock;

  // Set when the process (or a test) winds down; worker loops end on it and
  // every wait ends at once.
  StopSignal stopping;

  // A subsystem's state, created on first use and kept until the reset.
  template <class T>
  T& module() {
    std::lock_guard g(modules_mu_);
    auto& slot = modules_[std::type_index(typeid(T))];
    if (!slot) slot = std::shared_ptr<void>(new T(), [](void* p) { delete static_cast<T*>(p); });
    return *static_cast<T*>(slot.get());
  }

  // Notice hand-off: the latest text wins; a sink installed later still gets
  // the text that was pending.
  void set_notice_sink(NoticeSink sink);
  void post_notice(const std::u16string& text);
  std::u16string last_notice();

  // Worker-thread bookkeeping, so a test or the exit path can wait for them.
  void thread_started();
  void thread_ended();
  // Sets `stopping` and waits up to timeout_ms for workers to end; true when all did.
  bool stop_threads(int timeout_ms);
  int live_threads();

 private:
  std::recursive_mutex modules_mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> modules_;
  std::mutex notice_mu_;
  NoticeSink notice_sink_;
  std::u16string notice_;
  bool notice_pending_ = false;
  std::mutex threads_mu_;
  std::condition_variable threads_cv_;
  int threads_ = 0;
};

AppState& app();
// Replaces the process state with a fresh one (tests). Worker threads of the old
// state must have ended (stop_threads) before.
AppState& reset_app();
// Installs a clock in the current state.
void set_clock(std::shared_ptr<Clock> c);

}  // namespace mirvo
