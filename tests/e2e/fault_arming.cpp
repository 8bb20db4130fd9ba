// The crash point of the test build of the robot: MIRVO_FAULT_AT=point:count
// arms `point` to kill the process on its count-th pass, read once at start,
// before any thread runs.
#include <cstdlib>
#include <string>

#include "core/fault_point.h"

namespace {

const bool armed = [] {
  const char* at = std::getenv("MIRVO_FAULT_AT");
  if (!at) return false;
  const std::string value = at;
  const std::size_t colon = value.rfind(':');
  if (colon == std::string::npos) return false;
  mirvo::arm_fault_point(value.substr(0, colon), std::atoi(value.c_str() + colon + 1));
  return true;
}();

}  // namespace
