/*
 * Passes the C entry point's arguments on to run_gui, with nullable strings as optionals.
 */
#include "ui/module/gui_module.h"

#include <optional>
#include <string>

#include "ui/gui.h"

namespace {
// An empty string still counts as given; only null becomes nullopt.
std::optional<std::string> given(const char* text) {
  if (!text) return std::nullopt;
  return std::string(text);
}
}  // namespace

extern "C" __attribute__((visibility("default"))) int mirvo_run_gui(int argc, char** argv,
                                                                    const char* site,
                                                                    const char* account) {
  return mirvo::ui::run_gui(argc, argv, given(site), given(account));
}
