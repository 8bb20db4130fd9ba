#pragma once
// Crash points for the tests: named moments where a test's build of the robot
// kills itself (SIGKILL, as the OOM killer or a power cut ends it) to show
// that the journal loses nothing there. The installed robot never arms one:
// only the test executable (mirvo-robot-faults, built beside the tests and
// never installed) links the code that reads its arming from the
// environment, so no setting or variable can end a user's robot.
#include <string_view>

namespace mirvo {

// Passes the point `name`; the process dies on the armed pass of the armed point.
void fault_point(std::string_view name);
// Arms `name` to kill the process on its `count`-th pass (from 1).
void arm_fault_point(std::string_view name, int count);

}  // namespace mirvo
