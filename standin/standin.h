#pragma once
// Stand-in services: a WeChat web service (HTTPS and HTTP on one port, every
// host name told apart by the Host header) and a customer-service platform
// (HTTP, WebSocket and a file server), both on loopback. Tests and benchmarks
// start it in-process; `mirvo-standin` wraps it for people.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mirvo::standin {

// ---- The account ----------------------------------------------------------

struct Person {
  std::string user_name;  // "@" + 32 hex digits; groups use Group
  std::string nick_name;  // UTF-8, may hold emoji spans
  std::string remark_name;
  int verify_flag = 0;  // 8 and above: official or service account
  int sex = 0;
};

struct Member {
  std::string user_name;
  std::string nick_name;
  std::string display_name;  // the name inside the group; may be empty
};

struct Group {
  std::string user_name;  // "@@" + 64 hex digits
  std::string nick_name;  // empty: the client names it after its members
  std::vector<Member> members;
};

struct Scenario {
  std::string uin = "1987654321";
  Person self;
  // The contact list as webwxgetcontact gives it: friends plus the entries a
  // client must filter out (official accounts, saved groups, "filehelper").
  std::vector<Person> contacts;
  std::vector<Group> groups;
  // ChatSet of webwxinit: these names plus every group's UserName.
  std::vector<std::string> chat_set_extra = {"filehelper", "weixin"};

  // A small account with the awkward cases: emoji spans, characters GBK
  // lacks, duplicate nicknames, a nameless group, an official account.
  static Scenario basic();
  // The largest account the client holds: 5,000 friends, 500 groups of 510.
  static Scenario full_capacity(int friends = 5000, int groups = 500, int members = 510);
  // The account the demo mode talks with.
  static Scenario demo();

  const Person* find_person(const std::string& user_name) const;
  const Group* find_group(const std::string& user_name) const;
  // First contact or group whose UserName or NickName equals `name`.
  std::string resolve(const std::string& name) const;
  // The same account as account `i` of a multi-account stand-in: its own uin
  // (this one plus i - 1), its own user names (account_user_name) and every
  // NickName with "-i" appended.
  Scenario for_account(int i) const;
};

// Builds stable user names from a seed text.
std::string person_name(const std::string& seed);
std::string group_name(const std::string& seed);
// A user name ("@…" or "@@…") as account `i` of a multi-account stand-in has
// it; names without "@" (filehelper) stay.
std::string account_user_name(const std::string& user_name, int i);

// ---- The platform robot -----------------------------------------------------

struct RobotRule {
  std::string keyword;   // the visitor text contains it
  std::string answer;    // text answer (message_type 1); may be a "[vs=...]" marker
  int message_type = 1;  // 1 text, 2 picture, 6 voice (pic_url to the file server)
  std::string file;      // for 2 and 6: a file name of the file server
};

struct RobotScript {
  bool enabled = true;
  bool echo = true;  // answer unmatched texts with echo_prefix + text
  std::string echo_prefix = "收到：";
  int delay_ms = 0;                           // wait before every answer
  std::vector<RobotRule> rules;               // the first rule whose keyword matches wins
  int high_freq_limit = 0;                    // >0: more texts than this from one visitor
  int high_freq_window_ms = 10000;            //     within the window answer "[vs=high_freq]"
  std::vector<std::string> stopped_visitors;  // answered "[vs=robot_stopped]"

  // Echo, "图片" -> picture, "语音" -> voice, "太快" -> "[vs=high_freq]",
  // "停止" -> "[vs=robot_stopped]", "价格" -> a canned answer.
  static RobotScript standard();
};

// ---- Options --------------------------------------------------------------

struct Options {
  std::string bind_address = "127.0.0.1";
  int wechat_port = 0;    // 0: a free port
  int platform_port = 0;  // 0: a free port
  int control_port = -1;  // -1: no control API; 0: a free port
  std::string state_dir;  // empty: a fresh folder under /tmp, removed with the stand-in

  // Host names (without ports; every one of them is served on wechat_port).
  std::string domain = "wx.localhost";  // cookie domain, with a dot in front
  std::string login_host = "login.wx.localhost";
  std::string primary_host = "wx.localhost";
  std::string secondary_host = "wx2.wx.localhost";
  std::string international_host = "web.wx.localhost";
  std::string upload_host = "file.wx.localhost";
  std::string analytics_host = "ping.wx.localhost";
  std::string platform_host = "127.0.0.1";  // chat host, WebSocket and files
  // Which API host the login confirmation names: 0 primary, 1 secondary, 2 international.
  int api_host_role = 0;

  // Login timing. A negative delay waits for scan()/confirm() instead.
  int login_hold_ms = 25000;    // how long a login poll is held open
  int scan_after_ms = 1000;     // after jslogin
  int confirm_after_ms = 1000;  // after the scan
  int synccheck_hold_ms = 25000;
  int contact_page_size = 1000;  // webwxgetcontact entries per Seq page

  // Platform sign-in.
  std::string site_name = "mirvo";
  std::string account = "agent";
  std::string password = "secret";
  std::string site_id = "20417";
  std::string joint_account_10000 = "mirvo_wechat";  // joint account of site "10000"
  int ws_ping_interval_ms = 20000;
  // A visitor frame taken again byte for byte (its id included) is counted
  // (platform_repeats) and dropped; off, it is taken and answered again, as a
  // platform that does not drop repeats would.
  bool drop_repeats = true;

  // Separate accounts on the same ports (accounts(), account(i)). With more
  // than one, account i (from 1) has its own login host (the first label of
  // login_host with i appended), site and platform account (site_name,
  // account and joint_account_10000 with i appended; the same password) and
  // Scenario::for_account(i); every other request is told apart by its
  // session values, QR uuid or platform authorization.
  int accounts = 1;

  std::size_t record_limit = 20000;  // recorded requests kept (oldest dropped)
  bool demo = false;                 // scripted friends and groups talk once logged in
  int demo_interval_ms = 4000;
};

// ---- Events, faults and read-back -------------------------------------------

enum class Side { wechat, platform };

struct Fault {
  enum Kind {
    refuse,     // connections are closed right after accept (path ignored)
    drop,       // the request is read, the connection closed without answer
    delay,      // the answer is held back delay_ms
    empty,      // 200 with an empty body
    malformed,  // 200 with a body that is not what the endpoint gives
    status,     // an HTTP status code (http_status) with a short body
    oversized,  // 200 with a body of `size` bytes: the endpoint's opening, then blanks
  };
  Side side = Side::wechat;
  Kind kind = drop;
  std::string path;  // substring of the request path; empty: every request
  int count = 1;     // how many requests it hits; -1: until cleared
  int delay_ms = 0;
  int http_status = 500;
  std::size_t size = 0;  // for oversized
};

struct RecordedRequest {
  Side side = Side::wechat;
  bool tls = false;
  std::string method;
  std::string host;    // the Host header
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int status = 0;         // status answered (0: no answer)
  std::string answer;     // the body answered, before any compression
  std::string rejection;  // why a strict check refused it (empty: accepted)
  long long seq = 0;      // arrival order
  std::string header(const std::string& name) const;  // case-insensitive, "" if none
};

struct SentText {
  std::string from, to, content;  // content UTF-8 as received
  std::string local_id, client_msg_id;
  bool known_recipient = false;              // a friend, group or group member of the account
  std::chrono::steady_clock::time_point at;  // when the stand-in took it
};

struct Upload {
  std::string media_id;
  std::string to, from;
  std::string file_name, content_type, media_type;  // form parts "filename", "type", "mediatype"
  std::string data;
  std::string request_json;  // the "uploadmediarequest" part
};

struct MediaMessage {
  int type = 0;  // 3 image, 6 file attachment
  std::string from, to, media_id;
  std::string content;  // the appmsg text of type 6
  bool known_media = false;
};

struct VisitorInfo {
  std::string visitor, nickname;
  std::string raw;  // the frame as received
};

struct VisitorMessage {
  std::string visitor, content;
  long long msg_id = 0;
  std::string raw;
  std::chrono::steady_clock::time_point at;  // when the platform took it
};

// An incoming image or voice: a body and its content type for webwxgetmsgimg / webwxgetvoice.
struct MediaBody {
  std::string content_type;
  std::string data;
};

struct Impl;

class Standin {
 public:
  explicit Standin(Options options = {}, Scenario scenario = Scenario::basic());
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // Account i (1 to accounts()) of the stand-in; account(1) is this one. Its
  // events, records, login, robot and faults are its own; the life cycle,
  // ports, TLS and state folder are the stand-in's, whichever account is asked.
  int accounts() const;
  Standin& account(int i);
  const Standin& account(int i) const;

  // Opens the ports and starts serving; false with `error` filled on failure.
  // After a stop it serves again on the same ports, state folder and CA, with
  // the session, scenario, faults and records it had.
  bool start(std::string* error = nullptr);
  void stop();
  // Both services go away (ports closed, every connection cut, held polls
  // ended) for `down_ms`, then come back as start() brings them back after a
  // stop; the control API stays up.
  bool restart(int down_ms, std::string* error = nullptr);

  int wechat_port() const;
  int platform_port() const;
  int control_port() const;  // -1 without control API
  const Options& options() const;
  std::string state_dir() const;
  std::string ca_file() const;  // PEM of the private CA, in the state folder
  // settings.ini text pointing a client at this stand-in (at this account's login host).
  std::string settings_ini() const;
  // "host:port" of each role.
  std::string login_host() const;
  std::string api_host() const;  // the host the confirmation names
  std::string push_host() const;
  std::string upload_host() const;
  std::string chat_host() const;

  // ---- login
  void scan();     // the phone scans the latest QR code
  void confirm();  // and confirms it (scans first when needed)
  bool logged_in() const;
  struct SessionValues {
    std::string skey, wxsid, wxuin, pass_ticket, data_ticket;
  };
  std::optional<SessionValues> session() const;
  std::string sync_key_text() const;  // "1_..|2_..": the last key issued

  // ---- events (delivered in the next webwxsync); return the MsgId or the UserName
  Scenario scenario() const;
  std::string inject_text(const std::string& from, const std::string& content);
  std::string inject_group_text(const std::string& group, const std::string& member,
                                const std::string& content, bool mention_self = false);
  // member empty: a friend's image/voice; media empty: a generated PNG / MP3.
  std::string inject_image(const std::string& from, const std::string& member = "",
                           std::optional<MediaBody> media = std::nullopt);
  std::string inject_voice(const std::string& from, const std::string& member = "",
                           std::optional<MediaBody> media = std::nullopt);
  std::string inject_system_notice(const std::string& from, const std::string& content);
  // MsgType 51 code 4; chats empty: every group of the account.
  std::string inject_status_notify(std::vector<std::string> chats = {});
  std::string add_friend(const std::string& nick_name, std::string user_name = "");
  std::string add_group(Group group);
  std::string add_group_member(const std::string& group, Member member);
  void rename(const std::string& user_name, const std::string& nick_name);
  void remove_contact(const std::string& user_name);
  // The session ends elsewhere: every later synccheck answers this retcode
  // (webwxinit and the contact lists still answer, as for a kept session the
  // service lets load before its first poll refuses it).
  void end_session(const std::string& retcode = "1101");
  // The session expires on the service's side: every later call with its
  // values is refused (webwxinit Ret 1101, synccheck "1101") until a new QR
  // login. Sessions otherwise outlive a client's restart.
  void expire_session();

  // ---- faults
  void add_fault(const Fault& fault);
  void clear_faults();
  void close_websockets(bool with_close_frame = true);

  // ---- platform robot
  void set_robot(RobotScript script);
  RobotScript robot() const;
  // Pushes a frame to every connected WebSocket as the platform would.
  int push_frame(const std::string& json);
  int push_answer(const std::string& visitor, const std::string& content);
  // Adds a file to the platform's file server at "/files/<name>".
  std::string add_file(const std::string& name, MediaBody body);
  int websocket_count() const;
  int pongs_received() const;

  // ---- read-back
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path_part) const;
  std::vector<RecordedRequest> rejections() const;
  std::vector<SentText> sent_texts() const;
  // How many texts arrived, without copying them.
  std::size_t sent_text_count() const;
  std::vector<Upload> uploads() const;
  std::vector<MediaMessage> media_messages() const;
  std::vector<VisitorInfo> visitor_infos() const;
  std::vector<VisitorMessage> visitor_messages() const;
  // Visitor frames (messages and introductions) that arrived again byte for
  // byte, dropped or not.
  std::size_t platform_repeats() const;
  // Every WebSocket frame the platform sent (pushed frames and robot answers), oldest first.
  std::vector<std::string> frames_sent() const;
  bool logged_out() const;  // webwxlogout arrived
  void clear_records();

  // Waits until `ready` holds, re-checking whenever the stand-in records
  // something; false after timeout_ms. For tests driving a client.
  bool wait_for(const std::function<bool()>& ready, int timeout_ms) const;
  // Waits until more than `count` texts have arrived at webwxsendmsg, woken
  // by nothing else (a waiter woken by every record takes the CPU from the
  // threads serving the client); false after timeout_ms.
  bool wait_for_sent_texts(std::size_t count, int timeout_ms) const;

  friend struct Impl;

 private:
  Standin(Impl& hub, int index, Options options, Scenario scenario);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirvo::standin
