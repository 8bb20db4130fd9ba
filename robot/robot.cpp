#include "robot/robot.h"

#include "automation/auto_reply.h"
#include "automation/behaviour.h"
#include "automation/chat_records.h"
#include "automation/dispatcher.h"
#include "automation/listen_rules.h"
#include "automation/mass_tasks.h"
#include "automation/welcome.h"
#include "core/app_state.h"
#include "core/events.h"
#include "core/journal.h"
#include "core/metrics.h"
#include "core/text_util.h"
#include "core/threads.h"
#include "wechat/journal_entries.h"
#include "wechat/media.h"
#include "wechat/session_store.h"
#include "wechat/sync.h"

namespace mirvo::robot {

namespace {

// How long the exit path waits for the workers to end.
constexpr int kWorkerStopMs = 3000;
// The working-hours check runs on every third tick.
constexpr std::uint64_t kWorkingHoursEvery = 3;

// What the last run left unfinished is taken up as if it had just come: the
// messages go to the dispatcher, the answers to WeChat, on a thread of their
// own, since both wait for room as their producers do.
void replay_unfinished() {
  using namespace wechat;
  std::vector<IncomingMessage> messages;
  std::vector<JournalEntry> answers, records;
  for (JournalEntry& e : take_unfinished_entries()) {
    if (std::optional<IncomingMessage> m = incoming_from_journal(e)) {
      messages.push_back(std::move(*m));
    } else if (e.kind == JournalKind::kAnswer) {
      answers.push_back(std::move(e));
    } else if (e.kind == JournalKind::kRecord) {
      records.push_back(std::move(e));
    } else {
      write_log("journal: entry " + std::to_string(e.id) + " of kind " +
                std::to_string(static_cast<int>(e.kind)) + " unreadable, dropped");
      journal_done(e.id);
    }
  }
  if (messages.empty() && answers.empty() && records.empty()) return;
  // The records first: a message or answer taken up again is recorded only
  // when its file does not hold it yet.
  const int appended = replay_record_entries(records, live_session()->credentials.wxuin);
  const std::string said = std::to_string(messages.size()) + " messages, " +
                           std::to_string(answers.size()) + " answers, " +
                           std::to_string(appended) + " record entries";
  write_log("replayed " + said + " from the journal");
  emit_event(Event::Replayed, said + " from the journal");
  post_main_notice(u"上次运行未处理完的消息已补发：" + ansi_to_wide(said));
  auto take_up = [messages, answers]() mutable {
    push_incoming(std::move(messages));
    for (const JournalEntry& e : answers)
      if (!replay_answer(e)) journal_done(e.id);
  };
  if (!start_thread("replay", take_up)) take_up();
}

}  // namespace

std::string mass_progress_label(int state, int position, int count) {
  switch (state) {
    case kMassWaiting:
      return "群发进度：等待开始";
    case kMassSending:
      return "群发进度：" + std::to_string(position) + "/" + std::to_string(count);
    case kMassFinished:
      return "群发进度：已完成";
    default:
      return {};
  }
}

Robot::Robot(RobotView& view) : view_(view) {}

std::vector<std::string> Robot::start(const std::function<void()>& choices) {
  using namespace wechat;
  WechatState& w = wx();
  {
    RecordsReadLock records;
    HistoryLock history;
    for (FriendRecord& f : w.friends) {
      f.auto_reply = 0;
      f.listen_watch = 0;
      f.forward_target = 0;
      f.last_msg.clear();
      f.last_reply.clear();
      f.last_time.clear();
    }
  }
  BehaviourSettings& b = behaviour();
  b.reply_paused = 0;
  b.group_mention_only = 1;
  b.auto_select_new_friends = 1;
  b.welcome_enabled = 1;
  w.GroupsReloaded = 1;
  w.ContactsChanged = 1;
  publish_visible_rows(view_.visible_rows());
  load_tasks();
  load_settings();
  listen_state().listening_enabled = 0;
  mass_state().table.current_task = 0;
  // The front end's choices must hold before the dispatcher takes the
  // messages that arrived during login.
  if (choices) choices();

  std::vector<std::string> failed;
  if (!start_dispatcher()) failed.emplace_back("dispatcher");
  replay_unfinished();
  start_head_image_thread();
  if (!start_welcome_sender()) failed.emplace_back("welcome sender");
  // The front end's timer starts with the workers: healthy from here on.
  timer_ran();
  return failed;
}

void Robot::tick() {
  using namespace wechat;
  WechatState& w = wx();
  timer_ran();
  schedule_tick();
  journal_sync_lazily();
  MassState& m = mass_state();
  std::string label =
      mass_progress_label(m.mass_state.load(), m.send_list.progress.load(), m.send_list.count());
  if (label != mass_label_) {
    mass_label_ = label;
    view_.mass_label_changed(label);
  }
  if (w.GroupsReloaded.load() == 1) {
    view_.refill_groups();
    w.GroupsReloaded = 2;
  }
  if (w.ContactsChanged.load() == 2) {
    {
      RecordsReadLock records;
      for (FriendRecord& f : w.friends) f.head_img_state = 0;
      for (GroupRecord& g : w.groups) g.head_img_state = 0;
    }
    view_.rebuild_lists();
    w.HeadImagesChanged = 0;
    w.ContactsChanged = 1;
  }
  if (w.own_avatar_state.load() == 1) view_.own_avatar_ready();
  if (w.HeadImagesChanged.load() == 1) show_head_images();
  if (w.HistoryChanged.load() == 1) view_.history_changed();
  w.HistoryChanged = 0;
  w.HeadImagesChanged = 0;
  publish_visible_rows(view_.visible_rows());
  if (++ticks_ % kWorkingHoursEvery == 0 && working_hours_check())
    view_.paused_by_working_hours(behaviour().reply_paused.load() != 0);
}

void Robot::show_head_images() {
  using namespace wechat;
  WechatState& w = wx();
  // These are the rows published earlier, not a fresh question to the view. The tables may have
  // changed size since, so each index is checked against the current table before use.
  const VisibleRows rows = visible_rows();
  RecordsReadLock records;
  for (int index : rows.rows) {
    ContactCommon* c = nullptr;
    if (rows.groups && index >= 0 && index < static_cast<int>(w.groups.size()))
      c = &w.groups[static_cast<std::size_t>(index)];
    if (!rows.groups && index >= 0 && index < static_cast<int>(w.friends.size()))
      c = &w.friends[static_cast<std::size_t>(index)];
    if (!c) continue;
    if (c->head_img_state.load() == 1) view_.show_head_image(rows.groups, index, *c);
    c->head_img_state = 2;
  }
}

WriteOutReport Robot::write_out_histories() {
  using namespace wechat;
  WechatState& w = wx();
  WriteOutReport report;
  const std::string wxuin = live_session()->credentials.wxuin;
  if (wxuin.empty()) return report;
  RecordsReadLock records;
  HistoryLock history;
  auto write = [&](ContactCommon& c, ChatKind kind) {
    if (c.history_count < 1) return;
    if (write_chat_record(c, kind, wxuin)) {
      c.clear_history();
      ++report.written;
    } else {
      ++report.failed;
    }
  };
  for (FriendRecord& f : w.friends) write(f, ChatKind::kFriend);
  for (GroupRecord& g : w.groups) write(g, ChatKind::kGroup);
  return report;
}

ExitReport Robot::exit(bool logout) {
  using namespace wechat;
  ExitReport report;
  // The robot no longer answers from here on.
  metrics().wechat_logged_in = false;
  // Workers first, so nothing is recorded after the histories are written.
  if (!app().stop_threads(kWorkerStopMs)) report.busy_workers = app().live_threads();
  // Received but never taken by the dispatcher: recorded, not answered (the
  // journal keeps them for the next start, which records them only once).
  while (std::optional<IncomingMessage> m = pop_incoming())
    record_history(m->Content, m->FromUserName, m->CreateTime);
  static_cast<WriteOutReport&>(report) = write_out_histories();
  close_journal();
  {
    // Fetched head images that were never shown are released with the window.
    WechatState& w = wx();
    RecordsReadLock records;
    for (FriendRecord& f : w.friends) {
      if (f.head_img_state.load() != 1) continue;
      f.head_img_data.clear();
      f.head_img_data.shrink_to_fit();
    }
  }
  if (logout && !wechat::keep_session()) {
    report.logged_out = wechat::logout();
    report.logout_not_confirmed = !report.logged_out;
    if (report.logout_not_confirmed) write_log("exit: the WeChat logout was not confirmed");
    wechat::forget_stored_session();
  } else if (logout) {
    report.session_not_stored = !wechat::session_stored();
  }
  return report;
}

}  // namespace mirvo::robot
