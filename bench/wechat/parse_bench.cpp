// CPU time to decode and apply a full-capacity account's contact answers
// (5,000 friends, 500 groups of 510 members) and one webwxsync answer of 1,000
// messages. The answers are generated here; no network and no pauses.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "automation/floor_hooks.h"
#include "core/app_state.h"
#include "wechat/contacts.h"
#include "wechat/session.h"
#include "wechat/sync.h"
#include "wechat/tables.h"

using namespace mirvo;
using namespace mirvo::wechat;

namespace {

// Generates all answers as JSON text first, then times three stages by the CPU time of the whole
// process: friend pages, group batches and repeated sync answers. The stages run in that order on
// the same tables, so the friends and groups are already loaded when the messages are applied.
// Names are computed from plain numbers, which lets the sync answer refer to contacts that the
// earlier stages added.
double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// Appends blocks of eight hex digits until there are enough, then cuts to length: 32 digits take
// four blocks, 64 take eight. The same prefix, number and length give the same name each time.
std::string hex_name(const char* prefix, int n, int digits) {
  std::string s = prefix;
  char buf[17];
  for (int i = 0; s.size() < static_cast<std::size_t>(digits) + std::string(prefix).size(); ++i) {
    // Unsigned arithmetic wraps at 32 bits by definition, so large numbers are fine. The odd
    // factor keeps the first block different for different n: 0 gives 00000000 and 1 gives
    // 9e3779b1.
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(n * 2654435761u + i * 40503u));
    s += buf;
  }
  return s.substr(0, std::string(prefix).size() + digits);
}

std::string nick(int n) {
  // The doubled backslashes leave JSON escapes in the text, so decoding them is part of the
  // measured parsing.
  return "\\u5f20\\u4e09" + std::to_string(n) + "<span class=\\\"emoji emoji1f604\\\"></span>";
}

std::string friend_page(int from, int count, int seq) {
  std::string s =
      "{\"BaseResponse\":{\"Ret\":0,\"ErrMsg\":\"\"},\"MemberCount\":" + std::to_string(count) +
      ",\"MemberList\":[";
  for (int i = 0; i < count; ++i) {
    int n = from + i;
    // The comma goes before each item except the first, because JSON allows none after the last.
    if (i) s += ',';
    s += "{\"Uin\":0,\"UserName\":\"" + hex_name("@", n, 32) + "\",\"NickName\":\"" + nick(n) +
         "\",\"HeadImgUrl\":\"/cgi-bin/mmwebwx-bin/webwxgeticon?seq=" + std::to_string(n) +
         "&username=" + hex_name("@", n, 32) +
         "&skey=@crypt_1234abcd\",\"ContactFlag\":3,\"MemberCount\":0,\"MemberList\":[],"
         "\"RemarkName\":\"\",\"Sex\":1,\"Signature\":\"\",\"VerifyFlag\":0,\"PYInitial\":\"ZS\"}";
  }
  s += "],\"Seq\":" + std::to_string(seq) + "}";
  return s;
}

std::string batch_answer(int first_group, int groups, int members) {
  std::string s =
      "{\"BaseResponse\":{\"Ret\":0},\"Count\":" + std::to_string(groups) + ",\"ContactList\":[";
  for (int g = 0; g < groups; ++g) {
    int gn = first_group + g;
    if (g) s += ',';
    s += "{\"UserName\":\"" + hex_name("@@", gn, 64) + "\",\"NickName\":\"\\u7fa4" +
         std::to_string(gn) +
         "\",\"HeadImgUrl\":\"/cgi-bin/mmwebwx-bin/webwxgetheadimg?seq=" + std::to_string(gn) +
         "\",\"MemberCount\":" + std::to_string(members) + ",\"MemberList\":[";
    for (int m = 0; m < members; ++m) {
      if (m) s += ',';
      // A step of 1000 per group leaves room for 510 members without two groups sharing a number.
      // Group 3's member 7 is number 3007, which is also the name of friend 3007.
      s += "{\"Uin\":0,\"UserName\":\"" + hex_name("@", gn * 1000 + m, 32) + "\",\"NickName\":\"" +
           nick(m) +
           "\",\"AttrStatus\":0,\"PYQuanPin\":\"\",\"RemarkPYQuanPin\":\"\","
           "\"MemberStatus\":0,\"DisplayName\":\"\",\"KeyWord\":\"\"}";
    }
    s += "]}";
  }
  s += "]}";
  return s;
}

std::string sync_answer(int messages) {
  std::string s = "{\"BaseResponse\":{\"Ret\":0},\"AddMsgCount\":" + std::to_string(messages) +
                  ",\"AddMsgList\":[";
  for (int i = 0; i < messages; ++i) {
    if (i) s += ',';
    // Odd messages come from groups and even ones from friends: message 7 is from group 7, message
    // 501 from group 1, message 8 from friend 8.
    bool group = i % 2;
    s += "{\"MsgId\":\"" + std::to_string(1000000000 + i) + "\",\"FromUserName\":\"" +
         (group ? hex_name("@@", i % 500, 64) : hex_name("@", i % 5000, 32)) +
         "\",\"ToUserName\":\"@me\",\"MsgType\":1,\"Content\":\"" +
         (group ? hex_name("@", i, 32) + ":<br/>" : std::string()) +
         "\\u4f60\\u597d\\uff0c\\u8bf7\\u95ee\\u4ef7\\u683c\\u662f\\u591a\\u5c11 " +
         std::to_string(i) + "\",\"CreateTime\":1700000000,\"StatusNotifyCode\":0}";
  }
  s += "],\"ModContactCount\":0,\"ModContactList\":[],\"DelContactCount\":0,"
       "\"DelContactList\":[],\"SyncKey\":{\"Count\":4,\"List\":[{\"Key\":1,\"Val\":1},"
       "{\"Key\":2,\"Val\":2},{\"Key\":3,\"Val\":3},{\"Key\":1000,\"Val\":4}]}}";
  return s;
}

}  // namespace

int main() {
  // The log goes to the working directory: keep it out of the source tree.
  char dir[] = "/tmp/mirvo-wxparse-XXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0) return 1;
  install_automation_hooks();  // welcomes queued as in the program
  change_live_session([&](LiveSession& l) { l.own.UserName = "@me"; });
  std::vector<std::string> pages;
  for (int p = 0; p < 5; ++p) pages.push_back(friend_page(p * 1000, 1000, p < 4 ? p + 1 : 0));
  std::vector<std::string> batches;
  std::size_t batch_bytes = 0;
  for (int b = 0; b < 10; ++b) {
    batches.push_back(batch_answer(b * 50, 50, kMaxMembers));
    batch_bytes += batches.back().size();
  }
  std::string sync = sync_answer(1000);

  double t0 = cpu_ms();
  {
    TableLock lock;
    for (const std::string& p : pages) apply_contact_page(*parse_json(p));
  }
  double t1 = cpu_ms();
  for (const std::string& b : batches) {
    std::vector<GroupRecord> groups;
    decode_batch(b, groups);
    TableLock lock;
    for (GroupRecord& g : groups) append_group(std::move(g));
  }
  double t2 = cpu_ms();
  const int rounds = 20;
  // The stack holds 500: a consumer takes them as the dispatcher would.
  std::atomic<bool> done{false};
  std::thread consumer([&done] {
    while (!done || incoming_count() > 0) pop_incoming_wait(10);
  });
  for (int r = 0; r < rounds; ++r) {
    const std::optional<SyncAnswer> answer = read_sync_answer(sync);
    renew_sync_key(*answer);
    apply_sync_answer(*answer);
  }
  done = true;
  consumer.join();
  double t3 = cpu_ms();

  std::printf("friends: %zu in 5 pages, parse+apply %.1f ms CPU\n", wx().friends.size(), t1 - t0);
  std::printf("groups: %zu x %d members (%.1f MB of answers), parse+apply %.1f ms CPU\n",
              wx().groups.size(), wx().groups.empty() ? 0 : wx().groups[0].member_count(),
              batch_bytes / 1e6, t2 - t1);
  std::printf("webwxsync answer of 1000 messages (%.2f MB): read+apply %.2f ms CPU\n",
              sync.size() / 1e6, (t3 - t2) / rounds);
  return 0;
}
