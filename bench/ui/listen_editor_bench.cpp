// Opening the listen-rule editor for the full-capacity account (5,000 friends,
// 500 groups of 510 members) with a rule in force: the dialog built, its
// friend and group lists filled and the window shown and painted. Also the
// member list of one full group, which a click on a group row fills.
#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "automation/listen_rules.h"
#include "bench/ui/median.h"
#include "core/text_util.h"
#include "ui/listen_windows.h"
#include "ui/skin.h"
#include "wechat/tables.h"

using namespace mirvo;

namespace {

constexpr int kRuns = 9;

std::string hex_name(const char* prefix, int i) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%032x", prefix, i);
  return buf;
}

// Names as long as real ones get, in the local code page.
void fill_account() {
  wechat::TableLock lock;
  for (int i = 0; i < wechat::kMaxFriends; ++i) {
    wechat::FriendRecord f;
    f.NickName = A(u"好友昵称Café°©運誠") + std::to_string(i);
    f.UserName = hex_name("@", i);
    wechat::append_friend(std::move(f));
  }
  for (int g = 0; g < wechat::kMaxGroups; ++g) {
    wechat::GroupRecord rec;
    rec.NickName = A(u"客户交流群😀") + std::to_string(g);
    rec.UserName = hex_name("@@", g);
    rec.members.reserve(wechat::kMaxMembers);
    for (int m = 0; m < wechat::kMaxMembers; ++m) {
      rec.members.emplace_back(hex_name("@", 100000 + g * 1000 + m),
                               A(u"群成员") + std::to_string(m), A(u"群名片"));
    }
    wechat::append_group(std::move(rec));
  }
}

// A rule that watches 50 friends and 5 members in each of 20 groups.
std::string busy_rule() {
  std::string rule;
  for (int i = 0; i < 50; ++i) rule += A(u"好友昵称Café°©運誠") + std::to_string(i * 97) + "[;]";
  for (int g = 0; g < 20; ++g) {
    rule += A(u"客户交流群😀") + std::to_string(g * 23);
    for (int m = 0; m < 5; ++m) rule += "[:]" + A(u"群成员") + std::to_string(m * 101);
    rule += "[;]";
  }
  return rule + "[=>]" + A(u"好友昵称Café°©運誠") + "7[;]";
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qapp(argc, argv);
  ui::map_cjk_fonts();
  fill_account();
  parse_rule_text(busy_rule());

  const double open = bench::median_ms(kRuns, [](int) {
    ui::listener_dialog editor;
    editor.show();
    QApplication::processEvents();
    (void)editor.grab();  // the first paint
  });
  std::printf(
      "listen editor open (5,000 friends, 500 groups of 510 members): %.1f ms median of %d; "
      "goal <= 500 ms\n",
      open, kRuns);

  ui::listener_dialog editor;
  editor.show();
  auto* groups = editor.control<ui::CheckList>(ui::listener_dialog::kGroups);
  const double members = bench::median_ms(kRuns, [&](int) {
    emit groups->row_clicked(0);
    QApplication::processEvents();
  });
  std::printf("member list of a 510-member group: %.1f ms median of %d\n", members, kRuns);
  return 0;
}
