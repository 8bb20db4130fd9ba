#pragma once
// The desktop UI's entry in its loadable module. mirvo-robot opens the module
// only when it shows windows, so a headless robot maps no Qt library; the core
// stays in the executable, whose symbols the module uses, so process-wide
// state has one instance.
extern "C" {
// ui::run_gui, with --site and --account as UTF-8 texts (null when not given).
int mirvo_run_gui(int argc, char** argv, const char* site, const char* account);
}

namespace mirvo::ui {
inline constexpr char kGuiEntryName[] = "mirvo_run_gui";
using GuiEntry = decltype(&mirvo_run_gui);
}  // namespace mirvo::ui
