#pragma once
// A plain GET for tests that read a page the robot or another local server
// serves (status 0: no answer).
#include <string>
#include <vector>

namespace mirvo::test {

struct HttpAnswer {
  long status = 0;
  std::string body;
  std::string headers;  // the answer's header lines, as sent
  // The value of the first header called `name` (any case); empty when none.
  std::string header(const std::string& name) const;
};

// `request_headers` are "Name: value" lines sent with the request; a
// redirect is not followed.
HttpAnswer http_get(const std::string& url, long timeout_ms = 10000,
                    const std::vector<std::string>& request_headers = {});
// The same with any method, and `body` (when given) as the request's body.
HttpAnswer http_request(const std::string& method, const std::string& url, const std::string* body,
                        long timeout_ms = 10000,
                        const std::vector<std::string>& request_headers = {});

}  // namespace mirvo::test
