#pragma once
// The stand-in's shared state, split over standin.cpp (life cycle, events,
// read-back), wechat.cpp, platform.cpp and control.cpp.
#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "standin/server.h"
#include "standin/standin.h"
#include "standin/tls.h"

namespace mirvo::standin {

std::string json_text(const Json::Value& v);  // one line, UTF-8 kept as is
bool parse_json(const std::string& text, Json::Value& out);
long long now_ms();
std::string random_token(std::size_t n, const char* alphabet = nullptr);

struct LoginTicket {
  std::string uuid;
  long long created_ms = 0;
  long long scanned_ms = -1;    // -1: not yet
  long long confirmed_ms = -1;  // -1: not yet
  std::string ticket;
  bool ticket_used = false;
  int reported = 0;  // the state the last poll answered: 0 waiting, 1 scanned, 2 confirmed
};

struct Session {
  std::string skey, wxsid, wxuin, pass_ticket, data_ticket, auth_ticket;
  std::string api_host;  // without port
  bool ended = false;
  std::string end_retcode;
  long long sync_step = 1;
  bool initialised = false;  // webwxinit answered
};

struct Impl;

struct Impl {
  Options opt;
  Standin* owner = nullptr;

  // Accounts. The first account is the hub: it owns the services, the TLS
  // material, the state folder and the control API, and tells requests apart
  // for the others; every account keeps its own state below.
  Impl* hub = this;
  int index = 1;                                 // the account's number, from 1
  std::vector<std::unique_ptr<Standin>> others;  // hub: accounts 2 to N
  std::vector<Impl*> accounts{this};             // hub: every account, the hub first
  // hub: "login:" host, "uin:" uin, "uuid:" QR uuid, "jt:" joint token -> account
  mutable std::mutex route_m;
  std::map<std::string, Impl*> routes;
  void add_route(const std::string& key);     // on the hub, to this account; takes route_m
  Impl* route(const std::string& key) const;  // hub; null when unknown
  // hub: the account a request is for (the hub when none says otherwise).
  Impl& wechat_route(const Request& r);
  Impl& platform_route(const Request& r);
  Response control_route(const Request& r);

  mutable std::mutex m;
  // Every change wakes `cv` (read-back waits, login polls, fault delays). A
  // held synccheck and the worker have their own, woken only for what they
  // wait on: waking them for every record put two more threads in the way of
  // the client's on a small machine.
  mutable std::condition_variable cv;
  std::condition_variable sync_cv, jobs_cv;
  // Woken only when a text arrives at webwxsendmsg (and at the stop): a
  // benchmark waiting for an answer stays off the CPU until it is in.
  mutable std::condition_variable sent_cv;
  std::atomic<bool> stopping{false};
  bool started = false;
  std::string state_dir, ca_file;
  bool made_state_dir = false;  // a folder of its own under /tmp, removed at the end
  std::shared_ptr<TlsMaterial> tls;
  std::unique_ptr<Server> wechat_server, platform_server, control_server;

  Scenario sc;

  // login
  std::map<std::string, LoginTicket> logins;
  std::string latest_uuid;
  std::optional<Session> session;

  // sync: entries waiting for the next webwxsync
  Json::Value pending_add{Json::arrayValue}, pending_mod{Json::arrayValue},
      pending_del{Json::arrayValue};
  std::map<std::string, MediaBody> msg_images, msg_voices;  // by MsgId
  long long next_msg_id = 0;
  std::set<std::string> media_ids;

  std::vector<Fault> faults;

  // records
  std::deque<RecordedRequest> requests;
  std::vector<SentText> sent_texts;
  std::vector<Upload> uploads;
  std::vector<MediaMessage> media_messages;
  std::vector<VisitorInfo> visitor_infos;
  std::vector<VisitorMessage> visitor_messages;
  std::size_t platform_repeats = 0;
  std::deque<std::string> frames_sent;  // at most opt.record_limit
  bool logged_out = false;

  // platform
  RobotScript robot;
  std::string wk_token, joint_token;
  std::map<int, std::shared_ptr<WsPeer>> peers;
  int pongs = 0;
  std::map<std::string, MediaBody> files;
  std::map<std::string, std::deque<long long>> visitor_times;
  // Answers due while the robot account had no link: sent once it is back.
  std::deque<std::string> held_answers;  // at most opt.record_limit

  // timed work: robot answers after a delay, the demo script
  struct Job {
    long long due_ms;
    std::function<void()> fn;
  };
  std::vector<Job> jobs;
  std::thread worker;
  int demo_step = 0;

  // ---- helpers (called with m held unless said otherwise)
  long long version = 0;  // raised by every change, for wait_for
  long long request_seq = 0;
  // Set while a Change holds `m`: the held synccheck is woken after the unlock.
  bool defer_sync_wake = false, sync_wake_due = false;
  void touch() {
    ++version;
    cv.notify_all();
    if (synccheck_due()) {
      if (defer_sync_wake)
        sync_wake_due = true;
      else
        sync_cv.notify_all();
    }
    if (stopping) {
      jobs_cv.notify_all();
      sent_cv.notify_all();
    }
  }
  // Entries wait for the next webwxsync.
  bool pending() const {
    return !pending_add.empty() || !pending_mod.empty() || !pending_del.empty();
  }
  // What ends a held synccheck before its deadline.
  bool synccheck_due() const { return stopping || (session && session->ended) || pending(); }
  std::string host_port(const std::string& host) const;
  int platform_port() const;
  std::string api_host_name() const;
  void schedule(long long delay_ms, std::function<void()> fn);  // takes m itself
  void worker_loop();
  void demo_tick();

  // Serves one request through the fault table and records it (takes m itself).
  Response dispatch(Side side, const Request& r,
                    const std::function<Response(const Request&)>& handler);
  bool refuse(Side side);

  // wechat.cpp (handlers take m themselves)
  Response wechat_http(const Request& r);
  void add_msg(Json::Value msg);
  Json::Value contact_json(const Person& p) const;
  Json::Value group_json(const Group& g) const;
  // group_json as text, kept until the group or the session changes: a
  // full-capacity batch would otherwise take seconds to write.
  const std::string& group_text(const Group& g) const;
  mutable std::map<std::string, std::string> group_texts;
  std::string head_url(const std::string& user_name, bool group) const;

  // platform.cpp
  Response platform_http(const Request& r);
  std::optional<Response> ws_check(const Request& r);
  void ws_open(std::shared_ptr<WsPeer> peer);
  void ws_message(WsPeer& peer, const std::string& text);
  void ws_closed(WsPeer& peer);
  void ws_unsent(std::vector<std::string> frames);
  // Sends an answer on link `id`, else on the account's newer link, else keeps
  // it for the next one.
  void deliver_answer(int id, std::string frame);
  int broadcast(const std::string& frame);      // takes m itself
  void record_frame(const std::string& frame);  // takes m itself
  std::string answer_frame(const std::string& visitor, const std::string& content) const;

  // control.cpp
  Response control_http(const Request& r);
};

// Marks the request being served as refused by a strict check.
void reject(const std::string& reason);

Response json_response(const Json::Value& v, bool compressible = true);
Response text_response(int status, const std::string& body,
                       const std::string& type = "text/plain; charset=utf-8");

// The lock for a change a caller makes (an injected message, a contact, the
// session's end): a held synccheck that the change ends is woken after the
// unlock, so it does not wake only to wait for the lock (two wake-ups, each
// maybe onto an idle CPU, where one does).
class Change {
 public:
  explicit Change(Impl& d) : d_(d), lock_(d.m) { d_.defer_sync_wake = true; }
  ~Change() {
    d_.defer_sync_wake = false;
    const bool wake = std::exchange(d_.sync_wake_due, false);
    lock_.unlock();
    if (wake) d_.sync_cv.notify_all();
  }
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

 private:
  Impl& d_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace mirvo::standin
