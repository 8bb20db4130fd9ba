#include "core/stop_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace mirvo {

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
  if (fd_ >= 0) ::close(fd_);
}

StopSignal& StopSignal::operator=(bool stop) {
  std::lock_guard g(mu_);
  if (stop == on_.load()) return *this;
  // The flag first: a waiter woken by the descriptor or the token sees it.
  on_ = stop;
  std::uint64_t one = 1;
  if (stop) {
    if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
    source_.request_stop();
  } else {
    if (fd_ >= 0) (void)!::read(fd_, &one, sizeof one);
    source_ = std::stop_source();
  }
  return *this;
}

std::stop_token StopSignal::token() const {
  std::lock_guard g(mu_);
  return source_.get_token();
}

}  // namespace mirvo
