#pragma once
// The desktop front end's entry.

namespace mirvo::ui {

// Runs the start-up sequence: the application object, the "宋体" font mapping,
// libcurl's global state and the sign-in window, whose event loop is the
// process's until it ends through shutdown_and_exit. The settings must be in
// app().settings before the call. Returns only if that loop ever returns.
int run_gui(int argc, char** argv);

}  // namespace mirvo::ui
