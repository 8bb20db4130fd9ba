#include "tests/support/http_get.h"

#include <curl/curl.h>

#include <sstream>

#include "core/text_util.h"

namespace mirvo::test {

std::string HttpAnswer::header(const std::string& name) const {
  std::istringstream lines(headers);
  const std::string wanted = ascii_lower(name) + ":";
  for (std::string line; std::getline(lines, line);)
    if (ascii_lower(line).rfind(wanted, 0) == 0)
      return std::string(trim_blanks(std::string_view(line).substr(wanted.size())));
  return {};
}

HttpAnswer http_get(const std::string& url, long timeout_ms,
                    const std::vector<std::string>& request_headers) {
  return http_request("GET", url, nullptr, timeout_ms, request_headers);
}

HttpAnswer http_request(const std::string& method, const std::string& url, const std::string* body,
                        long timeout_ms, const std::vector<std::string>& request_headers) {
  HttpAnswer a;
  CURL* curl = curl_easy_init();
  if (!curl) return a;
  if (method != "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  curl_slist* sent = nullptr;
  for (const std::string& h : request_headers) sent = curl_slist_append(sent, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, sent);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) -> size_t {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(
      curl, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t n, void* out) -> size_t {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
      });
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &a.headers);
  if (curl_easy_perform(curl) == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(sent);
  return a;
}

}  // namespace mirvo::test
