#pragma once
#include <gtest/gtest.h>

#include "standin/standin.h"

namespace mirvo::test {

// Points app().settings at the running stand-in's services, keeping the test's
// own program and download folders.
::testing::AssertionResult use_standin_settings(const standin::Standin& sv);

}  // namespace mirvo::test
