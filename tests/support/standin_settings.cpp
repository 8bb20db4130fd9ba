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

std::unique_ptr<standin::Standin> start_standin(standin::Options o) {
  // Both delays are overwritten in the local copy, so values the caller put there have no effect.
  o.scan_after_ms = 0;
  o.confirm_after_ms = 0;
  auto sv = std::make_unique<standin::Standin>(o);
  std::string error;
  if (!sv->start(&error)) {
    ADD_FAILURE() << "stand-in: " << error;
    return nullptr;
  }
  if (::testing::AssertionResult used = use_standin_settings(*sv); !used) {
    ADD_FAILURE() << used.message();
    return nullptr;
  }
  return sv;
}

}  // namespace mirvo::test
