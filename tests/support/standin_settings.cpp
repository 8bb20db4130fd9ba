#include "tests/support/standin_settings.h"

#include "core/app_state.h"
#include "core/config_files.h"
#include "core/settings.h"

namespace mirvo::test {

::testing::AssertionResult use_standin_settings(const standin::Standin& sv) {
  std::string error;
  auto s = parse_settings(sv.settings_ini(), "standin", error);
  if (!s) return ::testing::AssertionFailure() << error;
  s->program_dir = app().settings.program_dir;
  s->download_dir = app().settings.download_dir;
  app().settings = *s;
  apply_settings_to_process();
  return ::testing::AssertionSuccess();
}

}  // namespace mirvo::test
