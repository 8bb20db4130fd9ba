// Peak memory and time of reading and applying one webwxsync answer of the
// shapes that cost a parse tree most (tiny values, one long text, long member
// lists), each of about 60 MiB, the most the request layer hands over. Each
// shape runs in a child of its own, whose peak is reset once the answer text
// is in memory; the figure counts the text itself. Goal: peak at most 4 times
// the answer's size plus 50 MB. For comparison the former reading, a whole
// parse tree, is measured on the first shape at a tenth of the size.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc_status.h"
#include "core/app_state.h"
#include "wechat/session.h"
#include "wechat/sync.h"
#include "wechat/tables.h"

using namespace mirvo;
using bench::status_kb;
using namespace mirvo::wechat;

namespace {

constexpr std::size_t kAnswerBytes = 60u << 20;
constexpr double kMB = 1e6;

// Sets the peak back to what is resident now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

const std::string kSyncKey =
    R"("SyncKey":{"Count":2,"List":[{"Key":1,"Val":1},{"Key":2,"Val":2}]})";

// `head`, then `item` repeated (comma-separated) up to about `bytes`, then `tail`.
std::string repeated(const std::string& head, const std::string& item, const std::string& tail,
                     std::size_t bytes) {
  std::string s = head;
  s.reserve(bytes + tail.size() + item.size() + 1);
  for (bool first = true; s.size() + item.size() + 1 + tail.size() < bytes; first = false) {
    if (!first) s += ',';
    s += item;
  }
  s += tail;
  return s;
}

struct Shape {
  const char* name;
  std::function<std::string(std::size_t)> make;
};

std::vector<Shape> shapes() {
  return {
      {"empty lists as messages",
       [](std::size_t n) {
         return repeated(R"({"AddMsgCount":2147483647,"AddMsgList":[)", "[]", "]," + kSyncKey + "}",
                         n);
       }},
      {"empty objects as contact changes",
       [](std::size_t n) {
         return repeated(R"({"ModContactCount":2147483647,"ModContactList":[)", "{}",
                         "]," + kSyncKey + "}", n);
       }},
      {"empty lists in an unknown member",
       [](std::size_t n) { return repeated(R"({"Other":[)", "[]", "]," + kSyncKey + "}", n); }},
      {"tiny texts",
       [](std::size_t n) {
         return repeated(R"({"AddMsgCount":2147483647,"AddMsgList":[)",
                         R"({"MsgType":1,"FromUserName":"@f","Content":"x"})",
                         "]," + kSyncKey + "}", n);
       }},
      {"one text of 60 MiB",
       [](std::size_t n) {
         std::string s = R"({"AddMsgCount":1,"AddMsgList":[{"MsgType":1,"FromUserName":"@f",)"
                         R"("Content":")";
         while (s.size() + 64 < n) s += "\xE4\xB8\xAD";  // 中
         return s + "\"}]," + kSyncKey + "}";
       }},
      {"one escaped text of 60 MiB",
       [](std::size_t n) {
         std::string s = R"({"AddMsgCount":1,"AddMsgList":[{"MsgType":1,"FromUserName":"@f",)"
                         R"("Content":")";
         while (s.size() + 64 < n) s += "\\u4e2d";
         return s + "\"}]," + kSyncKey + "}";
       }},
      {"one group of tiny members",
       [](std::size_t n) {
         return repeated(
             R"({"ModContactCount":1,"ModContactList":[{"UserName":"@@g","MemberCount":2147483647,)"
             R"("MemberList":[)",
             R"({"UserName":"@m"})", "]}]," + kSyncKey + "}", n);
       }},
      {"groups of tiny members",
       [](std::size_t n) {
         std::string members = "{}";
         for (int i = 1; i < kMaxMembers; ++i) members += ",{}";
         return repeated(R"({"ModContactCount":2147483647,"ModContactList":[)",
                         R"({"UserName":"@@g","MemberCount":510,"MemberList":[)" + members + "]}",
                         "]," + kSyncKey + "}", n);
       }},
      {"nesting at the depth bound",
       [](std::size_t n) {
         return repeated(R"({"Other":[)", std::string(990, '[') + std::string(990, ']'),
                         "]," + kSyncKey + "}", n);
       }},
      {"a sync key of many pairs",
       [](std::size_t n) {
         return repeated(R"({"SyncKey":{"Count":2147483647,"List":[)", R"({"Key":1,"Val":1})",
                         "]}}", n);
       }},
  };
}

// Runs `decode` on the text in a child; prints the peak and the time.
void measure(const char* name, const std::string& how, std::size_t bytes, bool with_goal,
             const std::function<std::string(std::size_t)>& make,
             const std::function<bool(const std::string&)>& decode) {
  std::fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    std::string text = make(bytes);
    reset_peak();
    // A dispatcher's part: the stack holds 500.
    std::atomic<bool> done{false};
    std::thread consumer([&done] {
      while (!done || incoming_count() > 0) pop_incoming_wait(10);
    });
    const auto t0 = std::chrono::steady_clock::now();
    const bool usable = decode(text);
    const auto t1 = std::chrono::steady_clock::now();
    done = true;
    consumer.join();
    const double peak = status_kb("VmHWM:") * 1024.0 / kMB;
    const double size = static_cast<double>(text.size()) / kMB;
    const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    std::printf("%-34s %-5s %6.1f MB answer (%s): peak %7.1f MB (%5.1f x)", name, how.c_str(), size,
                usable ? "usable" : "refused", peak, peak / size);
    if (with_goal) {
      const double goal = 4 * size + 50;
      std::printf(", goal <= %6.1f MB %s", goal, peak <= goal ? "met" : "MISSED");
    }
    std::printf(", %6.0f ms\n", ms);
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::printf("%-34s %-5s ended abnormally (status %d)\n", name, how.c_str(), status);
}

bool read_and_apply(const std::string& text) {
  std::optional<SyncAnswer> answer = read_sync_answer(text);
  if (!answer || !renew_sync_key(*answer)) return false;
  apply_sync_answer(*answer);
  return true;
}

}  // namespace

int main() {
  // The log goes to the working directory: keep it out of the source tree.
  char dir[] = "/tmp/mirvo-wxsync-XXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0) return 1;
  change_live_session([](LiveSession& s) { s.own.UserName = "@me"; });
  std::printf("one webwxsync answer read and applied (peak resident memory, text included)\n");
  for (const Shape& s : shapes())
    measure(s.name, "read", kAnswerBytes, true, s.make, read_and_apply);
  // The former reading: a whole tree, at a tenth of the size.
  const Shape first = shapes().front();
  measure(first.name, "tree", kAnswerBytes / 10, false, first.make,
          [](const std::string& text) { return parse_json(text).has_value(); });
  return 0;
}
