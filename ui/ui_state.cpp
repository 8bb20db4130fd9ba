/*
 * Supplies the default process exit and browser actions as replaceable functions, held in the
 * process-wide state.
 */
#include "ui/ui_state.h"

#include <QDesktopServices>

#include "core/app_state.h"
#include "core/config_files.h"

namespace mirvo::ui {

UiState::UiState()
    : exit_process([] { shutdown_and_exit(); }),
      open_url([](const QUrl& url) { QDesktopServices::openUrl(url); }) {}

UiState& ui_state() { return app().module<UiState>(); }

}  // namespace mirvo::ui
