#pragma once
// Worker threads start detached and are never joined; they end with the
// process. Each is counted in the process state so tests and the exit path can
// ask them to stop (app().stopping) and wait for them.
#include <cstddef>
#include <functional>

namespace mirvo {

constexpr std::size_t kLargeStack = 8u * 1024 * 1024;

// Starts `body` on a detached thread named `name` (at most 15 bytes kept:
// what ps -L, top -H and a debugger show), stack_bytes 0: the system default.
// Returns false when the thread could not be created.
bool start_thread(const char* name, std::function<void()> body, std::size_t stack_bytes = 0);

// True once the process (or a test) asked workers to end.
bool stop_requested();

// True when the process was started with `sig` ignored (nohup): a stop
// watcher leaves such a signal alone.
bool ignored_at_start(int sig);

}  // namespace mirvo
