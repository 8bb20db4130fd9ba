#include "automation/mass_view.h"

#include "automation/mass_tasks.h"
#include "tests/automation/account_fixture.h"

namespace mirvo {
namespace {

class MassViewTest : public test::AccountTest {};

std::vector<bool> ticks(const std::vector<PickRow>& rows) {
  std::vector<bool> out;
  for (const auto& r : rows) out.push_back(r.ticked);
  return out;
}

TEST_F(MassViewTest, TargetsTickTheFirstFriendBeforeAnyGroup) {
  add_friend(A(u"張三"), "@f1");
  add_friend(A(u"運誠"), "@f2");
  add_friend(A(u"張三"), "@f3");
  add_group(A(u"張三"), "@@g1", {});
  add_group(A(u"群A 🎉"), "@@g2", {});
  add_group(A(u"運誠"), "@@g3", {});
  // A name matching nothing is skipped; a trailing name without "[;]" is no name.
  const MassTargetPicks p = mass_target_picks(A(u"群A 🎉[;]張三[;]運誠[;]無人[;]運誠"));
  ASSERT_EQ(p.friends.size(), 3u);
  ASSERT_EQ(p.groups.size(), 3u);
  EXPECT_EQ(p.friends[1].user, "@f2");
  EXPECT_EQ(ticks(p.friends), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(ticks(p.groups), (std::vector<bool>{false, true, false}));
  // Rebuilt friends first, in table order, whatever order the names had.
  EXPECT_EQ(join_mass_targets(p), A(u"張三[;]運誠[;]群A 🎉[;]"));
  EXPECT_EQ(join_mass_targets(mass_target_picks("")), "");
}

TEST_F(MassViewTest, TargetsStopShortOfTheFieldSize) {
  MassTargetPicks p;
  const std::string big(kTaskTargetsMax - 10, 'x');
  p.friends = {{big, "@a", true}, {"toolong", "@b", true}};
  p.groups = {{"G", "@@g", true}, {"H", "@@h", false}};
  // "toolong[;]" would pass the bound; the shorter group name still fits.
  EXPECT_EQ(join_mass_targets(p), big + "[;]G[;]");
}

TEST(MassEditorTime, FiveMinutesOnTheDayCircle) {
  const struct {
    int h, m, s, eh, em, es;
  } cases[] = {
      {10, 20, 33, 10, 25, 33}, {10, 54, 0, 10, 59, 0}, {10, 55, 7, 11, 0, 7},
      {23, 58, 59, 0, 3, 59},   {0, 0, 0, 0, 5, 0},
  };
  for (const auto& c : cases) {
    std::tm now{};
    now.tm_hour = c.h;
    now.tm_min = c.m;
    now.tm_sec = c.s;
    const TimeOfDay t = mass_editor_start_time(now);
    EXPECT_EQ(t.hour, c.eh) << c.h << ":" << c.m;
    EXPECT_EQ(t.minute, c.em) << c.h << ":" << c.m;
    EXPECT_EQ(t.second, c.es) << c.h << ":" << c.m;
  }
}

TEST_F(MassViewTest, CommitWritesTheSlotAndTheSection) {
  MassTaskTable& t = mass_state().table;
  t.current_task = 0;
  ASSERT_TRUE(commit_task_edit({" 9", "5", "x"}, A(u"早安 é©"), A(u"張三[;]")));
  EXPECT_EQ(t.count, 1);
  EXPECT_EQ(read_file("config.ini"),
            A(u"[群发任务]\r\n总数=1\r\n任务0=[$ 9- 5- 0$][$早安 é©$][$張三[;]$]\r\n"));

  // Editing keeps the count; an over-long text is cut on a character boundary.
  std::string text(kTaskTextMax - 1, 'a');
  text += A(u"運");
  ASSERT_TRUE(commit_task_edit({"18", "0", "30"}, text, ""));
  EXPECT_EQ(t.count, 1);
  EXPECT_EQ(t.tasks[0].text, std::string(kTaskTextMax - 1, 'a'));
  EXPECT_EQ(t.tasks[0].hour, 18);

  t.current_task = 2;  // beyond the next free slot
  EXPECT_FALSE(commit_task_edit({"1", "2", "3"}, "t", ""));
  EXPECT_EQ(t.count, 1);
}

}  // namespace
}  // namespace mirvo
