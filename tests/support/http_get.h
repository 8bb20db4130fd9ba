#pragma once
// A plain GET for tests that read a page the robot or another local server
// serves (status 0: no answer).
#include <optional>
#include <string>

namespace mirvo::test {

struct HttpAnswer {
  long status = 0;
  std::string body;
};

HttpAnswer http_get(const std::string& url, long timeout_ms = 10000);

// The value of `series` (its name with its labels as written, e.g.
// mirvo_build_info{version="1"}) on a page in the Prometheus text format.
std::optional<double> sample_value(const std::string& page, const std::string& series);

}  // namespace mirvo::test
