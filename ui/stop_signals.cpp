#include "ui/stop_signals.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <atomic>
#include <cstdint>

#include "core/text_util.h"
#include "core/threads.h"

namespace mirvo::ui {

namespace {

// Written by the handler, read by a notifier on the user-interface thread:
// a signal handler may only write a descriptor, and any thread may run it.
int stop_fd = -1;
std::atomic<int> stops{0};
static_assert(std::atomic<int>::is_always_lock_free);

void on_signal(int sig) {
  if (stops.fetch_add(1) > 0) _exit(128 + sig);
  const std::uint64_t one = 1;
  if (::write(stop_fd, &one, sizeof one) < 0) _exit(128 + sig);
}

}  // namespace

void watch_stop_signals(std::function<void()> on_stop) {
  stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) {
    write_log("stop signals not watched: no eventfd");
    return;
  }
  auto* notifier =
      new QSocketNotifier(stop_fd, QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                   [notifier, on_stop = std::move(on_stop)] {
                     std::uint64_t count = 0;
                     if (::read(stop_fd, &count, sizeof count) < 0) return;
                     notifier->setEnabled(false);
                     write_log("stop signal: taking the exit path");
                     on_stop();
                   });
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP})
    if (!ignored_at_start(sig)) ::sigaction(sig, &sa, nullptr);
}

}  // namespace mirvo::ui
