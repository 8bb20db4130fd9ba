/*
 * Holds the one process-wide state object and swaps it whole on a reset. A notice posted while no
 * sink is installed waits for the next sink, and both paths call the sink with the notice lock
 * released, so a sink may itself post or read a notice. Workers count themselves in and out, and
 * the stop waits on that count.
 */
#include "core/app_state.h"

#include <chrono>

namespace mirvo {

namespace {
std::unique_ptr<AppState>& current() {
  static std::unique_ptr<AppState> state = std::make_unique<AppState>();
  return state;
}
}  // namespace

AppState::AppState() : clock(std::make_shared<SystemClock>()) {}
AppState::~AppState() = default;

void AppState::set_notice_sink(NoticeSink sink) {
  std::u16string pending;
  NoticeSink deliver;
  {
    std::lock_guard g(notice_mu_);
    notice_sink_ = std::move(sink);
    if (notice_sink_ && notice_pending_) {
      pending = notice_;
      notice_pending_ = false;
      // A copy: the member may be replaced (and its captures destroyed) by
      // another thread while the call runs.
      deliver = notice_sink_;
    }
  }
  if (deliver) deliver(pending);
}

void AppState::post_notice(const std::u16string& text) {
  NoticeSink sink;
  {
    std::lock_guard g(notice_mu_);
    notice_ = text;
    sink = notice_sink_;
    // The text is stored even when a sink takes it, so last_notice returns it either way.
    notice_pending_ = !sink;
  }
  if (sink) sink(text);
}

std::u16string AppState::last_notice() {
  std::lock_guard g(notice_mu_);
  return notice_;
}

void AppState::thread_started() {
  std::lock_guard g(threads_mu_);
  ++threads_;
}

void AppState::thread_ended() {
  std::lock_guard g(threads_mu_);
  --threads_;
  threads_cv_.notify_all();
}

bool AppState::stop_threads(int timeout_ms) {
  // Set before waiting, because worker loops end on it. With no live threads the wait returns true
  // at once, even for a timeout of 0.
  stopping = true;
  std::unique_lock g(threads_mu_);
  return threads_cv_.wait_for(g, std::chrono::milliseconds(timeout_ms),
                              [this] { return threads_ == 0; });
}

int AppState::live_threads() {
  std::lock_guard g(threads_mu_);
  return threads_;
}

AppState& app() { return *current(); }

AppState& reset_app() {
  // The old state is destroyed here, so references from earlier app() calls dangle.
  current() = std::make_unique<AppState>();
  return *current();
}

void set_clock(std::shared_ptr<Clock> c) { app().clock = std::move(c); }

}  // namespace mirvo
