#pragma once
// The desktop program's stop signals (SIGINT, SIGTERM, SIGHUP: Ctrl+C in its
// terminal, the session's logout, a closed terminal), taken on the
// user-interface thread.
#include <functional>

namespace mirvo::ui {

// Installs the handlers. The first signal runs `on_stop` on the
// user-interface thread; a second one, while it runs or after, ends the
// process at once with what is on disk (code 128 + the signal).
void watch_stop_signals(std::function<void()> on_stop);

}  // namespace mirvo::ui
