#pragma once
// Listen-and-forward rules. A rule names watched contacts and targets by
// NickName; enabling it compiles the names into a ForwardingPlan of the
// session's UserNames, which the dispatcher follows while listening is on.
//
// Rule text: watched items each ended by "[;]" (a friend's name, or a group's
// name followed by "[:]" and a member name per watched member), then "[=>]",
// then target names each ended by "[;]", friends before groups.
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mirvo {

inline constexpr int kMaxRules = 10;
inline constexpr std::size_t kRuleTextMax = 9999;
inline constexpr std::size_t kRuleItemsMax = 100;
inline constexpr std::size_t kRuleItemMax = 999;
inline constexpr std::size_t kPlanListMax = 100;
inline constexpr std::string_view kRuleArrow = "[=>]";

struct ListenRuleTable {
  std::array<std::string, kMaxRules> rules;  // each at most kRuleTextMax bytes
  int count = 0;
  int current_rule = 0;  // the slot the editor writes (== count for a new rule)
};

struct WatchedGroup {
  std::string user_name;
  std::vector<std::string> member_nick_names;
  std::vector<std::string> member_user_names;  // same order
};

// Published whole and never changed afterwards, so a reader holding one sees
// one complete plan.
struct ForwardingPlan {
  std::vector<std::string> watched_friends;  // UserNames, at most kPlanListMax
  std::vector<WatchedGroup> watched_groups;  // at most kPlanListMax
  std::vector<std::string> target_friends;   // at most kPlanListMax
  std::vector<std::string> target_groups;    // at most kPlanListMax
};

class ListenState {
 public:
  ListenRuleTable table;  // user-interface thread only
  std::atomic<int> listening_enabled{0};

  std::shared_ptr<const ForwardingPlan> plan() const;
  void publish(std::shared_ptr<const ForwardingPlan> plan);

 private:
  mutable std::mutex plan_mu_;
  std::shared_ptr<const ForwardingPlan> plan_ = std::make_shared<ForwardingPlan>();
};

ListenState& listen_state();

// Section "监听规则": "总数" and "规则%d". A count above kMaxRules loads the
// first kMaxRules rules; a missing rule key gives the text "DefaultName".
void load_rules();
bool save_rules();

// Sets the listen_watch / forward_target flags the text names (never clears).
void parse_rule_text(std::string_view text);
// The rule text of the current flags; items that would push the text past
// kRuleTextMax are left out whole.
std::string rule_text_from_flags();
// Writes the flags' rule text into slot current_rule and recompiles the plan.
void build_rule_text();
// Rebuilds the plan from the flags and publishes it (listening unchanged).
void compile_plan();
// Clears every listen flag of friends, groups and members.
void clear_listen_flags();

// Enables the rule in `slot` (a fresh set of flags) and reports it; a slot
// outside the table reports "未选中任何规则" and returns false.
bool enable_rule(int slot);
void stop_listening();

// Rule-manager edits: the editor's save (a new rule when current_rule equals
// the count) and a delete that moves later rules up. Both save the section.
bool commit_rule();
bool delete_rule(int slot);

enum class MediaKind { kImage, kVoice };

// Forwards a watched contact's text (local code page) to every target; true
// when anything was sent. Runs on the dispatcher thread with its pauses.
bool forward_message(std::string_view sender, std::string_view member, std::string_view content);
// The same for a downloaded image or voice file.
bool forward_message(std::string_view sender, std::string_view member, MediaKind kind,
                     const std::string& file);

}  // namespace mirvo
