#include "net/https_request.h"

#include <curl/curl.h>

#include <algorithm>

#include "core/app_state.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "net/connections.h"
#include "net/net_io.h"
#include "net/net_state.h"

namespace mirvo {

namespace {

struct Sink {
  std::string data;
  std::size_t limit;
  bool cut_at_limit;  // GET: keep what fits; POST: an overflow fails the call
  bool overflow = false;
};

// Returning less than n makes libcurl end the transfer with a write error. With limit 10, 8 bytes
// held and a chunk of 5, room is 2: a GET keeps those 2 bytes, a POST keeps none of the chunk, and
// both stop there.
std::size_t sink_write(char* ptr, std::size_t size, std::size_t nmemb, void* userdata) {
  auto* s = static_cast<Sink*>(userdata);
  std::size_t n = size * nmemb;
  std::size_t room = s->limit - std::min(s->limit, s->data.size());
  if (n > room) {
    s->overflow = true;
    if (s->cut_at_limit) s->data.append(ptr, room);
    return 0;
  }
  s->data.append(ptr, n);
  return n;
}

bool has_header(std::string_view block, std::string_view name) {
  std::string v;
  // A maximum of 0 cuts the value to nothing; only the presence of the line matters here.
  return net_detail::header_value(block, name, 0, v);
}

struct Result {
  bool answered = false;  // a status line arrived
  bool whole = false;     // and the answer ended as it said it would
  long status = 0;
  std::string error;  // the library's account of a failed transfer
};

// One request: the header block split into lines and passed as given, no
// redirects, HTTP/1.1, a receive timeout (no byte for request_timeout_ms) and
// a bound on the whole.
Result perform(bool tls, bool post, std::u16string_view headers, std::u16string_view host,
               std::u16string_view path, std::string_view body, Sink& sink,
               const RequestBounds& bounds) {
  HostPort hp = split_host_port(wide_to_utf8(host));
  int port = hp.port ? hp.port : (tls ? 443 : 80);
  std::string url = std::string(tls ? "https://" : "http://") + hp.host + ":" +
                    std::to_string(port) + wide_to_utf8(path);
  std::string block = wide_to_utf8(headers);
  Result result;
  CURL* h = curl_easy_init();
  if (!h) return result;
  curl_slist* list = nullptr;
  for (std::size_t pos = 0; pos < block.size();) {
    std::size_t eol = block.find("\r\n", pos);
    std::string line = block.substr(pos, eol == std::string::npos ? eol : eol - pos);
    pos = eol == std::string::npos ? block.size() : eol + 2;
    if (!line.empty()) list = curl_slist_append(list, line.c_str());
  }
  // Only what the block says goes out: no library defaults for these.
  if (post && !has_header(block, "Content-Type")) list = curl_slist_append(list, "Content-Type:");
  if (post) list = curl_slist_append(list, "Expect:");
  const NetState& st = net_state();
  long timeout_s = std::max(1L, st.request_timeout_ms / 1000);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeout_s);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, timeout_s);
  // A server that trickles its answer would otherwise hold the caller for as
  // long as it likes.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   bounds.total_ms > 0 ? bounds.total_ms : st.request_deadline_ms);
  net_detail::apply_tls(h);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sink_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Mozilla/4.0 (compatible; Indy Library)");
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // direct access
  }
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  CURLcode code = CURLE_OK;
  const bool finished =
      net_detail::perform(h, url, net_detail::Reuse::kFresh, bounds.ends_on_stop, &code);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  result.answered = result.status != 0;
  // A body cut at the caller's limit is what a GET asks for; any other
  // failure (fewer bytes than announced, the time up, a stop) leaves the
  // answer broken off.
  result.whole = finished && (code == CURLE_OK || (sink.overflow && sink.cut_at_limit));
  if (!finished)
    result.error = "stopped";
  else if (!result.whole)
    result.error = *error ? error : curl_easy_strerror(code);
  curl_easy_cleanup(h);
  curl_slist_free_all(list);
  return result;
}

void tell(const Result& r, RequestOutcome* outcome) {
  if (outcome) *outcome = RequestOutcome{r.status, r.whole ? std::string() : r.error};
}

int post(bool tls, std::u16string_view headers, std::u16string_view host, std::u16string_view path,
         std::string_view body, std::string& out_body, std::size_t capacity,
         RequestOutcome* outcome, const RequestBounds& bounds) {
  if (body.size() >= kPostRequestLimit) {
    post_main_notice(u"消息太长，发送失败");
    return -1;
  }
  Sink sink{{}, std::min(kPostBodyLimit, capacity ? capacity - 1 : 0), false};
  Result r = perform(tls, true, headers, host, path, body, sink, bounds);
  tell(r, outcome);
  if (!r.answered || !r.whole) return -1;
  out_body = std::move(sink.data);
  return static_cast<int>(r.status);
}

}  // namespace

int http_get(int mode, std::u16string_view headers, std::u16string_view host,
             std::u16string_view path, std::string& out_body, std::size_t capacity,
             RequestOutcome* outcome) {
  Sink sink{{}, std::min(kGetBodyLimit, capacity ? capacity - 1 : 0), true};
  Result r = perform(mode == 1, false, headers, host, path, {}, sink, {});
  tell(r, outcome);
  if (!r.answered || !r.whole) return 0;
  out_body = std::move(sink.data);
  return 1;
}

int http_post(std::u16string_view headers, std::u16string_view host, std::u16string_view path,
              std::string_view body, std::string& out_body, std::size_t capacity,
              RequestOutcome* outcome) {
  return post(false, headers, host, path, body, out_body, capacity, outcome, {});
}

int https_post(std::u16string_view headers, std::u16string_view host, std::u16string_view path,
               std::u16string_view body, std::string& out_body, std::size_t capacity,
               const RequestBounds& bounds) {
  return post(true, headers, host, path, wide_to_ansi(body), out_body, capacity, nullptr, bounds);
}

}  // namespace mirvo
