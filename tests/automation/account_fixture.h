#pragma once
// A small account in the contact tables, built directly (no session).
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "automation/floor_hooks.h"
#include "automation/outbox.h"
#include "core/clock.h"
#include "core/text_util.h"
#include "tests/support/test_env.h"
#include "wechat/login.h"
#include "wechat/tables.h"

namespace mirvo::test {

// One group member in the form add_group takes; an empty display stands for a member without a
// display name.
struct M {
  std::string user, nick, display;
};

// What left the process, in order, with the virtual time of each call.
struct Sent {
  std::string what;  // "text", "upload", "media", "visitor", "info", "image", "voice"
  std::string to;    // recipient, visitor id, or the content for a download
  std::string a;     // text / kind-free payload (local code page), media id, nickname
  std::string b;     // send_text kind, attached file
  std::int64_t at = 0;
};

// Calls can come from worker threads while the test reads, so the list is guarded by mu_. The two
// answer fields are not: change them while no other thread is sending.
class RecordingOutbox : public Outbox {
 public:
  bool send_text(std::u16string_view to, std::u16string_view kind,
                 std::u16string_view text) override {
    add({"text", wide_to_ansi(to), wide_to_ansi(text), wide_to_ansi(kind)});
    return true;
  }
  std::string upload_media(const std::string& file, std::string_view to) override {
    add({"upload", std::string(to), file, ""});
    return upload_answer;
  }
  // The media id goes to a and the file to b; an empty b therefore marks a message sent without an
  // attachment.
  void send_media_message(std::string_view id, const std::string& file,
                          std::string_view to) override {
    add({"media", std::string(to), std::string(id), file});
  }
  std::optional<std::string> fetch_message_image(std::string_view content) override {
    add({"image", std::string(content), "", ""});
    return download;
  }
  std::optional<std::string> fetch_message_voice(std::string_view content) override {
    add({"voice", std::string(content), "", ""});
    return download;
  }
  int send_visitor_message(std::string_view visitor, std::string_view content) override {
    add({"visitor", std::string(visitor), std::string(content), ""});
    return 0;
  }
  int send_visitor_info(std::string_view visitor, std::string_view nickname) override {
    add({"info", std::string(visitor), std::string(nickname), ""});
    return 0;
  }

  // Returns a copy, so the caller can walk through it while other threads go on adding entries.
  std::vector<Sent> sent() {
    std::lock_guard g(mu_);
    return sent_;
  }
  std::vector<Sent> sent(const std::string& what) {
    std::vector<Sent> out;
    // Goes through the locking overload above; taking mu_ here as well would deadlock, since
    // std::mutex is not recursive.
    for (auto& s : sent()) {
      if (s.what == what) out.push_back(s);
    }
    return out;
  }
  void clear() {
    std::lock_guard g(mu_);
    sent_.clear();
  }

  // Forwarding needs the "@crypt" id in this answer; a test replaces the text to play a failed
  // upload.
  std::string upload_answer = "{\"BaseResponse\":{\"Ret\":0},\"MediaId\":\"@crypt_1a2b\"}";
  // Shared by image and voice downloads; reset it to make both report failure.
  std::optional<std::string> download = std::string("temp_received.jpg");

 private:
  void add(Sent s) {
    s.at = clock().now_ms();
    std::lock_guard g(mu_);
    sent_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<Sent> sent_;
};

class AccountTest : public TestEnv {
 protected:
  void SetUp() override {
    TestEnv::SetUp();
    install_automation_hooks();
    box = std::make_shared<RecordingOutbox>();
    set_outbox(box);
    // The session is up: answers go at once.
    wechat::announce_logged_in();
  }

  std::shared_ptr<RecordingOutbox> box;

  // Returns the new friend's index for use with fr(). The lock is held until the size is read, so
  // an append under the same lock cannot slip in between and make the index wrong.
  static int add_friend(const std::string& nick, const std::string& user, int auto_reply = 0) {
    wechat::FriendRecord f;
    f.NickName = nick;
    f.UserName = user;
    f.auto_reply = auto_reply;
    wechat::TableLock lock;
    wechat::append_friend(std::move(f));
    return static_cast<int>(wechat::wx().friends.size()) - 1;
  }
  static int add_group(const std::string& nick, const std::string& user,
                       const std::vector<M>& members, int auto_reply = 0) {
    wechat::GroupRecord g;
    g.NickName = nick;
    g.UserName = user;
    g.auto_reply = auto_reply;
    for (const auto& m : members) g.members.emplace_back(m.user, m.nick, m.display);
    wechat::TableLock lock;
    wechat::append_group(std::move(g));
    return static_cast<int>(wechat::wx().groups.size()) - 1;
  }
  static wechat::FriendRecord& fr(int i) { return wechat::wx().friends[i]; }
  static wechat::GroupRecord& gr(int i) { return wechat::wx().groups[i]; }
};

}  // namespace mirvo::test
