#pragma once
// The windows the main window opens from its tabs and banner tools, in one
// table. A feature without a registered window opens nothing and says so in
// the log.
#include <QWidget>
#include <functional>

namespace mirvo::ui {

enum class Feature {
  kListenRules,        // tab "监听转发"
  kMassTasks,          // tab "定时群发"
  kRedPackets,         // tab "红包通知"
  kBehaviourSettings,  // banner "设置"
  kWorkingHours,       // banner "定时"
  kChatRecords,        // banner "聊天记录", after the histories were written out
};

// Runs the feature's window modally over `parent`. False when no window is
// registered for it.
bool open_feature(Feature feature, QWidget* parent);

// Replaces a feature's opener for the rest of this process state (tests record
// the opening instead of running a modal window). An empty opener unregisters.
void set_feature_opener(Feature feature, std::function<void(QWidget* parent)> opener);

}  // namespace mirvo::ui
