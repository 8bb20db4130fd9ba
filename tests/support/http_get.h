#pragma once
// A plain GET for tests that read a page the robot or another local server
// serves (status 0: no answer).
#include <string>

namespace mirvo::test {

struct HttpAnswer {
  long status = 0;
  std::string body;
};

HttpAnswer http_get(const std::string& url, long timeout_ms = 10000);

}  // namespace mirvo::test
