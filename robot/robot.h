#pragma once
// The robot engine: what runs once the WeChat login is done, for both front
// ends. It starts the workers in the main window's order, does the duties of
// the 1.5-second timer that touch no widget, and owns the exit path. A front
// end (the main window, the headless runner) drives it and shows what it
// reports through a RobotView.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "wechat/tables.h"

namespace mirvo::robot {

// What a front end shows. Every hook runs on the thread that calls
// Robot::tick(), at its place in the tick's order; the defaults show nothing.
class RobotView {
 public:
  virtual ~RobotView() = default;
  // The mass-sending label's text changed (UTF-8; empty: the label is hidden).
  virtual void mass_label_changed(const std::string& label) { (void)label; }
  // GroupsReloaded was 1: the group rows are to be filled again.
  virtual void refill_groups() {}
  // ContactsChanged was 2: both lists are to be rebuilt (every head image is
  // already reset to "to fetch").
  virtual void rebuild_lists() {}
  // The account's own head image is fetched and waits to be drawn.
  virtual void own_avatar_ready() {}
  // A visible contact's head image is fetched: show it in its row. Runs under
  // RecordsReadLock; `contact` is valid only during the call.
  virtual void show_head_image(bool group, int index, const wechat::ContactCommon& contact) {
    (void)group, (void)index, (void)contact;
  }
  // HistoryChanged was 1: the message columns are to be refreshed.
  virtual void history_changed() {}
  // The rows of the active list now on screen (at most 12).
  virtual wechat::VisibleRows visible_rows() { return {}; }
  // The working-hours check switched the automatic replies.
  virtual void paused_by_working_hours(bool paused) { (void)paused; }
};

// What writing out the histories did.
struct WriteOutReport {
  int written = 0;  // contacts whose entries reached their file
  int failed = 0;   // contacts whose entries are kept for a later try
};

struct ExitReport : WriteOutReport {
  int busy_workers = 0;     // workers that had not ended when the wait ran out
  bool logged_out = false;  // the service answered the logout
  // The logout was sent, but no answer confirmed it within its bound.
  bool logout_not_confirmed = false;
  // Not logged out with the session kept, but its last write failed: the
  // next start may not resume it.
  bool session_not_stored = false;
};

class Robot {
 public:
  explicit Robot(RobotView& view);
  Robot(const Robot&) = delete;
  Robot& operator=(const Robot&) = delete;

  // The start values, the stored tasks and settings, then `choices` (the
  // front end's ticks and switches, applied before any message is taken),
  // then the dispatcher, the media and avatar thread and the welcome sender.
  // Returns the names of the workers that could not be started.
  std::vector<std::string> start(const std::function<void()>& choices = {});
  // One 1.5-second timer tick.
  void tick();
  // Every contact's buffered history appended to its chat-record file; the
  // rings of those written are emptied.
  WriteOutReport write_out_histories();
  // Workers stopped (messages still queued are recorded, not answered),
  // histories written, and, when `logout`, the session ended: the logout
  // sent and the stored session deleted, unless the session is to be kept
  // for the next start ([session] keep), which then stays usable.
  ExitReport exit(bool logout);

  std::uint64_t ticks() const { return ticks_; }

 private:
  void show_head_images();

  RobotView& view_;
  std::uint64_t ticks_ = 0;
  std::string mass_label_;
};

// Text of the mass-sending label for a sending state and progress; empty while
// the label is hidden.
std::string mass_progress_label(int state, int position, int count);

}  // namespace mirvo::robot
