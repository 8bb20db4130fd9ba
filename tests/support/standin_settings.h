#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "standin/standin.h"

namespace mirvo::test {

// Points app().settings at the running stand-in's services, keeping the test's
// own program and download folders.
::testing::AssertionResult use_standin_settings(const standin::Standin& sv);

// A stand-in started with `o` whose QR code is scanned and confirmed at once,
// with app().settings pointed at it; null, with the test failed, when it does
// not start.
std::unique_ptr<standin::Standin> start_standin(standin::Options o);

}  // namespace mirvo::test
