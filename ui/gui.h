#pragma once
// The desktop front end's entry.
#include <optional>
#include <string>

namespace mirvo::ui {

// Runs the start-up sequence: the application object, the "宋体" font mapping,
// libcurl's global state and the sign-in window, whose event loop is the
// process's until it ends through shutdown_and_exit. The settings must be in
// app().settings before the call. `site` and `account` (UTF-8, from --site and
// --account) fill the sign-in boxes in place of config.txt's values. Returns
// only if that loop ever returns.
int run_gui(int argc, char** argv, const std::optional<std::string>& site = std::nullopt,
            const std::optional<std::string>& account = std::nullopt);

}  // namespace mirvo::ui
