#include "ui/feature_windows.h"

#include <array>
#include <string>

#include "automation/chat_records.h"
#include "core/app_state.h"
#include "core/text_util.h"
#include "ui/listen_windows.h"
#include "ui/mass_windows.h"
#include "ui/record_viewer.h"
#include "ui/redpacket_window.h"
#include "ui/settings_windows.h"
#include "wechat/tables.h"

namespace mirvo::ui {

namespace {

using Opener = std::function<void(QWidget*)>;

struct Entry {
  const char* name;
  Opener open;  // empty: the window is not available
};

template <class Window>
void run_modal(QWidget* parent) {
  Window w(parent);
  w.exec();
}

void run_record_viewer(QWidget* parent) {
  RecordViewer viewer(chat_record_folder(wechat::live_session()->credentials.wxuin), parent);
  viewer.exec();
}

// One line per feature, in the order of Feature; a new window registers its
// opener here.
std::array<Entry, 6> default_table() {
  return {{
      {"listen rules", run_modal<listen_manager_dlg>},
      {"mass tasks", run_modal<MassTask_dlg>},
      {"red-packet notification", run_modal<hongbao_dlg>},
      {"behaviour settings", run_modal<mysetting_dlg>},
      {"working hours", run_modal<mirvo_setting_dlg>},
      {"chat records", run_record_viewer},
  }};
}

struct FeatureTable {
  std::array<Entry, 6> entries = default_table();
  Entry& at(Feature f) { return entries[static_cast<std::size_t>(f)]; }
};

FeatureTable& table() { return app().module<FeatureTable>(); }

}  // namespace

bool open_feature(Feature feature, QWidget* parent) {
  const Entry& e = table().at(feature);
  if (!e.open) {
    write_log(std::string(e.name) + ": window not available");
    return false;
  }
  // Copied: the window may replace the table's entry while it runs.
  Opener open = e.open;
  open(parent);
  return true;
}

void set_feature_opener(Feature feature, std::function<void(QWidget* parent)> opener) {
  table().at(feature).open = std::move(opener);
}

}  // namespace mirvo::ui
