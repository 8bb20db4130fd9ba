// Drives the stand-in with a plain libcurl client and a raw WebSocket client,
// the way the robot will, and checks what it accepts, refuses and records.
#include "standin/standin.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "core/text_util.h"
#include "tests/support/test_env.h"

namespace mirvo::standin {
namespace {

// code is the outcome of the transfer and status the HTTP answer. They are kept apart because a
// dropped or refused connection has an error code and no status at all.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string headers, body;
  // Both sides are lowercased, since header names may come in either case, and the text is
  // searched in the whole header block. A bare name such as "Content-Encoding" therefore tests for
  // presence, while "Name: value" tests the value too. The cast matters because tolower is
  // undefined for negative char values.
  bool has_header(const std::string& text) const {
    std::string h = headers, t = text;
    for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return h.find(t) != std::string::npos;
  }
  // A body that does not parse gives a null value rather than an error, so a test that must notice
  // broken JSON asks isObject().
  Json::Value json() const {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string err;
    if (!r->parse(body.data(), body.data() + body.size(), &v, &err)) return Json::Value();
    return v;
  }
};

// Serves libcurl as both write and header callback, with the target string passed as the data
// pointer. It appends because one answer may come in several pieces, and it must return the full
// byte count, or libcurl aborts the transfer.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// A libcurl client with its own cookie jar that trusts the stand-in's CA.
class Http {
 public:
  Http(std::string ca, std::string jar) : ca_(std::move(ca)), jar_(std::move(jar)) {}

  // With cookies set to false a request neither sends the jar's cookies nor stores new ones.
  Reply get(const std::string& url, bool cookies = true) { return run(url, nullptr, cookies); }
  Reply post(const std::string& url, const std::string& body, bool cookies = true) {
    return run(url, &body, cookies);
  }
  // Builds a multipart form with the plain fields first and the file as the last part. libcurl
  // copies the names and data into the form, but the form itself must outlive the transfer, so it
  // is freed only after perform returns.
  Reply upload(const std::string& url, const std::map<std::string, std::string>& fields,
               const std::string& file_name, const std::string& file_data) {
    CURL* c = curl_easy_init();
    curl_mime* mime = curl_mime_init(c);
    for (const auto& [k, v] : fields) {
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, k.c_str());
      curl_mime_data(part, v.data(), v.size());
    }
    curl_mimepart* part = curl_mime_addpart(mime);
    // This is the name of the form field. The name of the uploaded file is set separately on the
    // next line.
    curl_mime_name(part, "filename");
    curl_mime_filename(part, file_name.c_str());
    curl_mime_type(part, "image/png");
    curl_mime_data(part, file_data.data(), file_data.size());
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
    Reply r = perform(c, url, true);
    curl_mime_free(mime);
    return r;
  }

 private:
  Reply run(const std::string& url, const std::string* body, bool cookies) {
    CURL* c = curl_easy_init();
    // A null body means GET, while an empty string is still a POST. libcurl does not copy
    // POSTFIELDS, so the string must live until perform returns, and the explicit size keeps a
    // body with zero bytes whole.
    if (body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    return perform(c, url, cookies);
  }

  // Takes over the handle and cleans it up, so a caller must not use it afterwards. Options for
  // the kind of request have to be set before the call.
  Reply perform(CURL* c, const std::string& url, bool cookies) {
    Reply r;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_.c_str());
    // Undecoded, the body is what a client that inflates by itself receives.
    curl_slist* raw = decode ? nullptr : curl_slist_append(nullptr, "Accept-Encoding: gzip");
    // CURLOPT_ACCEPT_ENCODING asks for gzip and also makes libcurl inflate the answer. A
    // hand-written header only asks, which leaves the compressed bytes in the body.
    if (decode)
      curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    else
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, raw);
    if (cookies) {
      // Each request uses a new handle, so the file carries the session from one to the next.
      // Naming a file to read also switches cookie handling on, even when the file does not exist
      // yet.
      curl_easy_setopt(c, CURLOPT_COOKIEFILE, jar_.c_str());
      curl_easy_setopt(c, CURLOPT_COOKIEJAR, jar_.c_str());
    }
    // Far above the 100 ms the fixture lets login and synccheck polls be held, so it ends only a
    // request that is stuck.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
    r.code = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    // The cleanup is also what writes the cookie jar, so the next request and the tests that read
    // the file depend on it. The header list must stay valid until the transfer is over and is
    // freed last; freeing a null list does nothing.
    curl_easy_cleanup(c);
    curl_slist_free_all(raw);
    return r;
  }

 public:
  // Tests switch this between requests on the same client to see an answer first compressed and
  // then inflated.
  bool decode = true;

 private:
  std::string ca_, jar_;
};

// Returns what lies between the first a and the next b after it: with "<skey>k</skey>" and the two
// tags it gives "k". A missing mark gives "", the same as empty content, so callers assert that
// the result is not empty.
std::string between(const std::string& s, const std::string& a, const std::string& b) {
  std::size_t p = s.find(a);
  if (p == std::string::npos) return "";
  p += a.size();
  std::size_t e = s.find(b, p);
  return e == std::string::npos ? "" : s.substr(p, e - p);
}

std::string one_line(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = true;
  return Json::writeString(b, v);
}

const std::string kCgi = "/cgi-bin/mmwebwx-bin/";

class StandinTest : public test::TestEnv {
 protected:
  void SetUp() override {
    TestEnv::SetUp();
    Options o;
    o.state_dir = dir() + "state";
    o.login_hold_ms = 100;
    // Zero delays let the scan and the confirmation happen without help, so login() gets through
    // by polling alone. The manual test sets both to -1 and calls confirm() itself.
    o.scan_after_ms = 0;
    o.confirm_after_ms = 0;
    o.synccheck_hold_ms = 100;
    // Small enough that the basic scenario's contacts need three pages, which makes the paging
    // test cross page borders.
    o.contact_page_size = 4;
    // A minute is longer than the WebSocket tests should take, so no ping slips in between the
    // frames they read. The ping test lowers it.
    o.ws_ping_interval_ms = 60000;
    // Port 0 asks for a free port. Tests learn the real one from control_port().
    o.control_port = 0;
    start(o);
  }
  void TearDown() override {
    standin.reset();
    TestEnv::TearDown();
  }

  void start(const Options& o, Scenario sc = Scenario::basic()) {
    standin = std::make_unique<Standin>(o, std::move(sc));
    std::string error;
    ASSERT_TRUE(standin->start(&error)) << error;
    http = std::make_unique<Http>(standin->ca_file(), dir() + "cookies.txt");
  }

  // The login host of the account login() logs in to.
  std::string login_host() const { return standin->account(account).login_host(); }

  std::string api(const std::string& op) { return "https://" + standin->api_host() + kCgi + op; }

  std::string jslogin_url() {
    return "https://" + login_host() +
           "/jslogin?appid=wx782c26e4c19acffb&redirect_uri=https%3A%2F%2F" + standin->api_host() +
           "%2Fcgi-bin%2Fmmwebwx-bin%2Fwebwxnewloginpage&fun=new&lang=zh_CN&_=1765000000325";
  }

  std::string poll(const std::string& uuid) {
    return http
        ->get("https://" + login_host() + kCgi + "login?loginicon=true&uuid=" + uuid +
              "&tip=0&r=123410123&_=1765000000111")
        .body;
  }

  // Home page, jslogin, QR code, polls until 200, credentials, webwxinit.
  void login() {
    http->get("https://" + standin->api_host() + "/");
    // The uuid is the first quoted text in the jslogin answer.
    uuid = between(http->get(jslogin_url()).body, "\"", "\"");
    ASSERT_FALSE(uuid.empty());
    std::string answer;
    // The poll reports the scan (201) before the confirmation (200), so more than one round is
    // normal. The limit of 10 ends the loop when no confirmation comes, and the empty redirect
    // then fails the test with the last answer printed.
    for (int i = 0; i < 10 && answer.find("window.code=200;") == std::string::npos; ++i)
      answer = poll(uuid);
    std::string redirect = between(answer, "window.redirect_uri=\"", "\"");
    ASSERT_FALSE(redirect.empty()) << answer;
    // The redirect address is good for one request only, so all four credentials are cut from this
    // single answer.
    std::string xml = http->get(redirect).body;
    skey = between(xml, "<skey>", "</skey>");
    sid = between(xml, "<wxsid>", "</wxsid>");
    uin = between(xml, "<wxuin>", "</wxuin>");
    pass_ticket = between(xml, "<pass_ticket>", "</pass_ticket>");
    ASSERT_FALSE(skey.empty()) << xml;
    // body() reads uin, sid and skey, so this request can only be built once they have been taken
    // from the XML.
    Reply init = http->post(api("webwxinit?lang=zh_CN&r=123410123&pass_ticket=" + pass_ticket),
                            one_line(body()));
    Json::Value v = init.json();
    ASSERT_EQ(v["BaseResponse"]["Ret"].asInt(), 0) << init.body;
    // Only login() sets this member. sync() leaves it alone, so it stays the first key, and tests
    // pass on later keys from the answers themselves.
    sync_key = v["SyncKey"];
  }

  // The default id is an "e" and 15 digits; the strict test sends the shorter "e12" and is
  // refused.
  Json::Value base_request(const std::string& device = "e987654321012345") const {
    Json::Value b;
    // Uin goes out as a JSON number. std::stoll throws on an empty string, so calling this before
    // login() has filled uin ends the test with an exception.
    b["Uin"] = static_cast<Json::Int64>(std::stoll(uin));
    b["Sid"] = sid;
    b["Skey"] = skey;
    b["DeviceID"] = device;
    return b;
  }
  Json::Value body() const {
    Json::Value v;
    v["BaseRequest"] = base_request();
    return v;
  }

  // Joins the pairs as Key_Val with "%7c", the URL form of "|". Pairs 1:10 and 2:20 become
  // "1_10%7c2_20", ready to be put into a query.
  std::string sync_key_text(const Json::Value& key) const {
    std::string s;
    for (const auto& p : key["List"])
      s += (s.empty() ? "" : "%7c") + std::to_string(p["Key"].asInt()) + "_" +
           std::to_string(p["Val"].asInt64());
    return s;
  }

  // The session's own skey is sent with its leading "@" written as %40, while a deliberately wrong
  // one goes out as given. The answer is returned as raw script text, so tests compare retcode and
  // selector in one string.
  std::string synccheck(const std::string& key_text, const std::string& skey_value) {
    return http
        ->get("https://" + standin->push_host() + kCgi + "synccheck?r=1765000000111&skey=" +
              std::string(skey_value == skey ? "%40" + skey.substr(1) : skey_value) +
              "&sid=" + sid + "&uin=" + uin + "&deviceid=e987654321012345&synckey=" + key_text +
              "&_=1765000000223")
        .body;
  }

  // Sends the key it is given, so a test can pass a stale one. The answer carries the next key in
  // SyncKey, and the caller must use that one for the following call.
  Json::Value sync(const Json::Value& key) {
    Json::Value v = body();
    v["SyncKey"] = key;
    v["rr"] = -1765000000;
    return http
        ->post(api("webwxsync?sid=" + sid + "&skey=" + skey +
                   "&lang=zh_CN&pass_ticket=" + pass_ticket),
               one_line(v))
        .json();
  }

  std::unique_ptr<Standin> standin;
  int account = 1;
  std::unique_ptr<Http> http;
  // Empty until login() has run.
  std::string uuid, skey, sid, uin, pass_ticket;
  Json::Value sync_key;
};

TEST_F(StandinTest, LoginByPlainClientReachesCredentialsAndCookies) {
  login();
  auto s = standin->session();
  // The session is dereferenced below, so a missing one must stop the test here.
  ASSERT_TRUE(s);
  EXPECT_EQ(skey, s->skey);
  EXPECT_EQ(sid, s->wxsid);
  EXPECT_EQ(uin, s->wxuin);
  EXPECT_EQ(pass_ticket, s->pass_ticket);
  // rfind with position 0 matches only at the start, which makes this a prefix check.
  EXPECT_EQ(skey.rfind("@crypt_", 0), 0u);
  std::string jar = read_file(dir() + "cookies.txt");
  // libcurl's cookie file separates name and value by a tab, so this finds the cookie together
  // with its exact value.
  EXPECT_NE(jar.find("webwx_data_ticket\t" + s->data_ticket), std::string::npos) << jar;
  EXPECT_NE(jar.find("wxsid\t" + sid), std::string::npos);
  // The key webwxinit gave is the one synccheck expects.
  std::string key = sync_key_text(sync_key);
  for (std::size_t p; (p = key.find("%7c")) != std::string::npos;) key.replace(p, 3, "|");
  EXPECT_EQ(standin->sync_key_text(), key);
  // Every value login() sent has to pass the strict checks, so this also guards the helpers the
  // other tests build on.
  EXPECT_TRUE(standin->rejections().empty());
}

TEST_F(StandinTest, LoginPollIsHeldThenReportsScanAndConfirmationInOrder) {
  Options o = standin->options();
  o.state_dir = dir() + "manual";
  // With both delays at -1 nothing moves until confirm() is called, which is why the first poll is
  // answered with 408.
  o.scan_after_ms = -1;
  o.confirm_after_ms = -1;
  start(o);
  std::string u = between(http->get(jslogin_url()).body, "\"", "\"");
  // A PNG file begins with the byte 0x89 followed by the letters PNG, so positions 1 to 3 identify
  // it.
  EXPECT_EQ(http->get("https://" + standin->login_host() + "/qrcode/" + u).body.substr(1, 3),
            "PNG");
  EXPECT_EQ(poll(u), "window.code=408;");
  // One confirm() covers both steps, but the polls still report them one at a time: 201 first,
  // then 200 with the redirect.
  standin->confirm();
  // Only the first 16 characters, exactly "window.code=201;", are compared, so whatever follows
  // the code is left open.
  EXPECT_EQ(poll(u).substr(0, 16), "window.code=201;");
  std::string ok = poll(u);
  EXPECT_NE(ok.find("window.code=200;\nwindow.redirect_uri=\"https://" + standin->api_host() +
                    kCgi + "webwxnewloginpage?ticket="),
            std::string::npos)
      << ok;
  EXPECT_EQ(poll("unknown=="), "window.code=400;");
  std::string redirect = between(ok, "window.redirect_uri=\"", "\"");
  // The first visit uses up the ticket and gets the credentials. The second visit to the same
  // address gets ret 1203.
  EXPECT_NE(http->get(redirect).body.find("<skey>"), std::string::npos);
  EXPECT_NE(http->get(redirect).body.find("<ret>1203</ret>"), std::string::npos);
}

TEST_F(StandinTest, SecondaryHostConfirmationBindsTheSessionToIt) {
  Options o = standin->options();
  o.state_dir = dir() + "secondary";
  // Role 1 moves the API host to the wx2 name, which the 17-character prefix below checks up to
  // the colon before the port.
  o.api_host_role = 1;
  start(o);
  login();
  EXPECT_EQ(standin->api_host().substr(0, 17), "wx2.wx.localhost:");
  // The same request on the primary host is refused.
  std::string primary = "https://wx.localhost:" + std::to_string(standin->wechat_port()) + kCgi;
  Reply r = http->post(primary + "webwxstatusnotify?lang=zh_CN&pass_ticket=" + pass_ticket, "{}");
  EXPECT_EQ(r.json()["BaseResponse"]["Ret"].asInt(), 1101);
}

TEST_F(StandinTest, InitContactsAndGroupsCarryTheScenario) {
  login();
  Scenario sc = Scenario::basic();
  Reply init =
      http->post(api("webwxinit?lang=zh_CN&r=1&pass_ticket=" + pass_ticket), one_line(body()));
  EXPECT_TRUE(init.has_header("Content-Encoding: gzip"));
  Json::Value v = init.json();
  EXPECT_EQ(v["User"]["UserName"].asString(), sc.self.user_name);
  // The scenario keeps the uin as text while the answer carries a number, hence the conversion.
  EXPECT_EQ(v["User"]["Uin"].asInt64(), std::stoll(sc.uin));
  EXPECT_EQ(v["SyncKey"]["Count"].asInt(), 4);
  // webwxinit again returns the same key: a repeated init must not outdate it.
  EXPECT_EQ(v["SyncKey"], sync_key);
  for (const auto& g : sc.groups)
    EXPECT_NE(v["ChatSet"].asString().find(g.user_name), std::string::npos);

  // Seq paging: four entries a page, the last page answers Seq 0.
  std::vector<std::string> names;
  // Seq 0 asks for the first page and is also the answer that ends the loop, so the check stands
  // after the request. The limit of 10 pages stops a Seq that never returns to 0.
  int seq = 0, pages = 0;
  do {
    Json::Value page = http->get(api("webwxgetcontact?seq=" + std::to_string(seq) +
                                     "&skey=" + skey + "&r=1765000000111"))
                           .json();
    ASSERT_EQ(page["MemberCount"].asUInt(), page["MemberList"].size());
    for (const auto& m : page["MemberList"]) names.push_back(m["UserName"].asString());
    seq = page["Seq"].asInt();
    ++pages;
  } while (seq != 0 && pages < 10);
  ASSERT_EQ(names.size(), sc.contacts.size());
  // Three pages of at most four entries hold 9 to 12 contacts. A scenario outside that range
  // changes this count.
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(names.back(), sc.contacts.back().user_name);

  Json::Value batch = body();
  for (const auto& g : sc.groups) {
    Json::Value item;
    item["UserName"] = g.user_name;
    item["EncryChatRoomId"] = "";
    batch["List"].append(item);
  }
  // Count must equal the length of List, otherwise the batch is refused with Ret 1.
  batch["Count"] = batch["List"].size();
  Json::Value groups =
      http->post(api("webwxbatchgetcontact?type=ex&lang=zh_CN&pass_ticket=" + pass_ticket +
                     "&r=1765000000111"),
                 one_line(batch))
          .json();
  ASSERT_EQ(groups["Count"].asInt(), 3);
  // Groups come back in the order they were asked for, so the first answer belongs to the first
  // group of the scenario.
  const Json::Value& first = groups["ContactList"][0];
  EXPECT_EQ(first["NickName"].asString(), "客户一群");
  EXPECT_EQ(first["MemberCount"].asInt(), 5);
  EXPECT_EQ(first["MemberList"][1]["DisplayName"].asString(), "老王");
  // A group without a name must arrive with an empty NickName and still count among the three.
  EXPECT_EQ(groups["ContactList"][2]["NickName"].asString(), "");
}

// The client inflates a gzip body only up to 1,460,000 bytes: the largest
// answer, a batch of 50 full groups, must stay below that.
TEST_F(StandinTest, FullCapacityBatchStaysInflatableByTheClient) {
  Options o = standin->options();
  o.state_dir = dir() + "full";
  // The scenario has more contacts than this, so the first page comes back full and its Seq of
  // 1000 says where the next one starts.
  o.contact_page_size = 1000;
  start(o, Scenario::full_capacity());
  login();
  Scenario sc = Scenario::full_capacity();
  Json::Value batch = body();
  for (int i = 0; i < 50; ++i) {
    Json::Value item;
    item["UserName"] = sc.groups[static_cast<std::size_t>(i)].user_name;
    item["EncryChatRoomId"] = "";
    batch["List"].append(item);
  }
  batch["Count"] = 50;
  std::string url =
      api("webwxbatchgetcontact?type=ex&lang=zh_CN&pass_ticket=" + pass_ticket + "&r=1");
  http->decode = false;
  Reply raw = http->post(url, one_line(batch));
  EXPECT_TRUE(raw.has_header("Content-Encoding: gzip"));
  EXPECT_LE(raw.body.size(), 1460000u);
  // 0x1f is the first byte of every gzip stream, which shows that the body was left undecoded.
  EXPECT_EQ(static_cast<unsigned char>(raw.body[0]), 0x1f);
  http->decode = true;
  // The same batch is fetched again, this time inflated, to check that all 50 groups are there and
  // the last one has its full member list.
  Json::Value v = http->post(url, one_line(batch)).json();
  ASSERT_EQ(v["Count"].asInt(), 50);
  EXPECT_EQ(v["ContactList"][49]["MemberList"].size(), 510u);

  Json::Value page =
      http->get(api("webwxgetcontact?seq=0&skey=" + skey + "&r=1765000000111")).json();
  EXPECT_EQ(page["MemberCount"].asInt(), 1000);
  EXPECT_EQ(page["Seq"].asInt(), 1000);
}

// Each case breaks one thing a client must send right; the stand-in refuses
// the way the service does and records why.
TEST_F(StandinTest, StrictChecksRefuseWrongSessionValues) {
  login();
  // Posts a body and returns only the Ret code. The cookies switch lets a correct body go out
  // without its session cookies.
  auto ret = [&](const std::string& url, const Json::Value& v, bool cookies = true) {
    return http->post(url, one_line(v), cookies).json()["BaseResponse"]["Ret"].asInt();
  };
  Json::Value wrong_skey = body();
  wrong_skey["BaseRequest"]["Skey"] = "@crypt_00000000_0";
  Json::Value wrong_device = body();
  wrong_device["BaseRequest"]["DeviceID"] = "e12";
  std::string init = api("webwxinit?lang=zh_CN&r=1&pass_ticket=" + pass_ticket);
  EXPECT_EQ(ret(init, wrong_skey), 1101);
  EXPECT_EQ(ret(init, wrong_device), 1101);
  EXPECT_EQ(ret(api("webwxinit?lang=zh_CN&r=1&pass_ticket=wrong"), body()), 1101);
  EXPECT_EQ(ret(init, body(), false), 1101);  // no cookie
  // JSON that breaks off gets the same 1101 as a wrong credential.
  EXPECT_EQ(http->post(init, "{\"BaseRequest\":").json()["BaseResponse"]["Ret"].asInt(), 1101);

  Json::Value batch = body();
  // Count says 2 while List has one entry. The session values are right, so the refusal is Ret 1
  // and not the session code 1101.
  batch["Count"] = 2;
  batch["List"].append(Json::Value(Json::objectValue));
  batch["List"][0]["UserName"] = "@@x";
  batch["List"][0]["EncryChatRoomId"] = "";
  EXPECT_EQ(ret(api("webwxbatchgetcontact?type=ex&lang=zh_CN&pass_ticket=" + pass_ticket + "&r=1"),
                batch),
            1);

  std::string key = sync_key_text(sync_key);
  // A wrong skey gives 1101 and an unknown sync key 1102, both with selector 0. The correct call
  // after them shows that refusals leave the session and its key in force.
  EXPECT_EQ(synccheck(key, "@crypt_wrong"), "window.synccheck={retcode:\"1101\",selector:\"0\"}");
  EXPECT_EQ(synccheck("1_1%7c2_2", skey), "window.synccheck={retcode:\"1102\",selector:\"0\"}");
  EXPECT_EQ(synccheck(key, skey), "window.synccheck={retcode:\"0\",selector:\"0\"}");

  // A copy with one changed value, so sync_key itself stays valid. The refusal carries an empty
  // SyncKey list, which means that a client gets no replacement key this way.
  Json::Value stale = sync_key;
  stale["List"][0]["Val"] = 1;
  EXPECT_EQ(sync(stale)["BaseResponse"]["Ret"].asInt(), 1102);
  EXPECT_EQ(sync(stale)["SyncKey"]["Count"].asInt(), 0);

  auto refused = standin->rejections();
  // Each refused call counts: five for webwxinit, one for the batch, two for synccheck and two for
  // the stale sync, which is sent twice. Entry 3 is the call without cookies, the fourth one made.
  ASSERT_EQ(refused.size(), 10u);
  EXPECT_EQ(refused[0].rejection, "webwxinit: BaseRequest.Skey wrong");
  EXPECT_EQ(refused[3].rejection, "webwxinit: cookie wxsid missing or wrong");
}

TEST_F(StandinTest, InjectedEventsArriveInTheNextSyncWithANewKey) {
  login();
  Scenario sc = Scenario::basic();
  const std::string zhang = sc.contacts[0].user_name;
  const Group& customers = sc.groups[0];
  const std::string wu = customers.members[1].user_name;
  // The returned id is the MsgId that the message later carries in the sync answer.
  std::string text_id = standin->inject_text(zhang, "你好\n\"引号\"");
  // The last argument makes it a mention: the text then arrives with "@客服" and a U+2005 space in
  // front.
  standin->inject_group_text(customers.user_name, wu, "请问", true);
  std::string image_id = standin->inject_image(zhang);
  standin->inject_status_notify();
  std::string newcomer = standin->add_friend("新朋友");
  standin->rename(sc.contacts[1].user_name, "李四改名");
  standin->remove_contact(sc.contacts[2].user_name);

  // Something is pending: synccheck answers at once with selector 2.
  EXPECT_EQ(synccheck(sync_key_text(sync_key), skey),
            "window.synccheck={retcode:\"0\",selector:\"2\"}");
  // One sync delivers everything injected so far: four messages in the order of injection, the new
  // and the renamed contact as two modifications, and one deletion.
  Json::Value v = sync(sync_key);
  ASSERT_EQ(v["BaseResponse"]["Ret"].asInt(), 0);
  ASSERT_EQ(v["AddMsgCount"].asInt(), 4);
  const Json::Value& add = v["AddMsgList"];
  EXPECT_EQ(add[0]["MsgId"].asString(), text_id);
  EXPECT_EQ(add[0]["Content"].asString(), "你好\n\"引号\"");
  EXPECT_EQ(add[0]["ToUserName"].asString(), sc.self.user_name);
  EXPECT_EQ(add[1]["FromUserName"].asString(), customers.user_name);
  // A group message comes from the group's own name. The member who wrote it stands in front of
  // the text, followed by ":<br/>", and a client must split it there.
  EXPECT_EQ(add[1]["Content"].asString(), wu + ":<br/>@客服\u2005请问");
  EXPECT_EQ(add[2]["MsgType"].asInt(), 3);
  EXPECT_EQ(add[3]["MsgType"].asInt(), 51);
  // The status notice goes from the account to itself and lists chat user names in
  // StatusNotifyUserName, so it is not a message to answer.
  EXPECT_EQ(add[3]["StatusNotifyCode"].asInt(), 4);
  EXPECT_EQ(add[3]["FromUserName"], add[3]["ToUserName"]);
  EXPECT_NE(add[3]["StatusNotifyUserName"].asString().find(customers.user_name), std::string::npos);
  ASSERT_EQ(v["ModContactCount"].asInt(), 2);
  EXPECT_EQ(v["ModContactList"][0]["UserName"].asString(), newcomer);
  EXPECT_EQ(v["ModContactList"][1]["NickName"].asString(), "李四改名");
  ASSERT_EQ(v["DelContactCount"].asInt(), 1);
  EXPECT_EQ(v["DelContactList"][0]["UserName"].asString(), sc.contacts[2].user_name);
  ASSERT_EQ(v["SyncKey"]["Count"].asInt(), 4);
  EXPECT_NE(v["SyncKey"], sync_key);

  // The old key is stale now; the new one sees nothing pending.
  EXPECT_EQ(synccheck(sync_key_text(sync_key), skey),
            "window.synccheck={retcode:\"1102\",selector:\"0\"}");
  EXPECT_EQ(synccheck(sync_key_text(v["SyncKey"]), skey),
            "window.synccheck={retcode:\"0\",selector:\"0\"}");

  // The image of the message is served with its content type.
  Reply img = http->get(api("webwxgetmsgimg?MsgID=" + image_id + "&skey=" + skey));
  EXPECT_TRUE(img.has_header("Content-Type: image/png"));
  EXPECT_EQ(img.body.substr(1, 3), "PNG");
  // An id that belongs to no image message gets an HTTP 404 instead of an error inside a 200
  // answer.
  EXPECT_EQ(http->get(api("webwxgetmsgimg?MsgID=1&skey=" + skey)).status, 404);

  // A group member arriving comes as the whole group with one member more.
  standin->add_group_member(customers.user_name, Member{"", "新成员", ""});
  // The key from the previous sync has to be used, since the one from login is already stale.
  Json::Value w = sync(v["SyncKey"]);
  EXPECT_EQ(w["ModContactList"][0]["MemberCount"].asInt(),
            static_cast<int>(customers.members.size()) + 1);

  // The session ending elsewhere: synccheck answers the retcode.
  standin->end_session("1101");
  EXPECT_EQ(synccheck(sync_key_text(w["SyncKey"]), skey),
            "window.synccheck={retcode:\"1101\",selector:\"0\"}");
}

TEST_F(StandinTest, SendsUploadsAndMediaMessagesAreReadBack) {
  login();
  Scenario sc = Scenario::basic();
  const std::string to = sc.contacts[0].user_name;
  // op carries its own "?" and any fixed parameters, because the common part of the query is
  // appended directly. The payload's field name varies too: Content for texts and app messages,
  // MediaId for images.
  auto send = [&](const std::string& op, int type, const std::string& field,
                  const std::string& value, const std::string& recipient) {
    Json::Value v = body();
    v["Msg"]["Type"] = type;
    v["Msg"][field] = value;
    v["Msg"]["FromUserName"] = sc.self.user_name;
    v["Msg"]["ToUserName"] = recipient;
    v["Msg"]["LocalID"] = "17650000002224444";
    v["Msg"]["ClientMsgId"] = "17650000002224444";
    v["Scene"] = 0;
    return http->post(api(op + "lang=zh_CN&pass_ticket=" + pass_ticket), one_line(v)).json();
  };
  EXPECT_EQ(send("webwxsendmsg?", 1, "Content", "回复\n\"好\"", to)["BaseResponse"]["Ret"], 0);
  // An unknown recipient is refused with 1204, but the text is recorded all the same. That is why
  // two texts are expected below, the second with known_recipient false.
  EXPECT_EQ(send("webwxsendmsg?", 1, "Content", "x", "@nobody")["BaseResponse"]["Ret"], 1204);
  auto texts = standin->sent_texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].to, to);
  EXPECT_EQ(texts[0].content, "回复\n\"好\"");
  EXPECT_EQ(texts[0].local_id, "17650000002224444");
  EXPECT_TRUE(texts[0].known_recipient);
  EXPECT_FALSE(texts[1].known_recipient);

  auto s = standin->session();
  std::string file = "0123456789";
  Json::Value ur;
  ur["UploadType"] = 2;
  ur["ClientMediaId"] = "17650000002224444";
  // TotalLen, DataLen and FileMd5 all describe the ten bytes of file. Changing the content means
  // changing the lengths as well.
  ur["TotalLen"] = 10;
  ur["StartPos"] = 0;
  ur["DataLen"] = 10;
  ur["MediaType"] = 4;
  ur["FromUserName"] = sc.self.user_name;
  ur["ToUserName"] = to;
  ur["FileMd5"] = md5_hex(file);
  ur["BaseRequest"] = base_request();
  // Replaces the number from base_request() with text: the upload request carries Uin as a string,
  // unlike the other calls here.
  ur["BaseRequest"]["Uin"] = uin;
  std::map<std::string, std::string> fields = {{"id", "WU_FILE_0"},
                                               {"type", "image/png"},
                                               {"mediatype", "pic"},
                                               {"uploadmediarequest", one_line(ur)},
                                               {"webwx_data_ticket", s->data_ticket},
                                               {"pass_ticket", pass_ticket}};
  std::string upload_url = "https://" + standin->upload_host() + kCgi + "webwxuploadmedia?f=json";
  Json::Value up = http->upload(upload_url, fields, "a.png", file).json();
  std::string media = up["MediaId"].asString();
  ASSERT_EQ(media.rfind("@crypt", 0), 0u) << one_line(up);
  fields["webwx_data_ticket"] = "wrong";
  // A wrong ticket yields no MediaId and leaves no record, so only the first upload is listed.
  EXPECT_EQ(http->upload(upload_url, fields, "a.png", file).json()["MediaId"].asString(), "");
  auto uploads = standin->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].data, file);
  EXPECT_EQ(uploads[0].file_name, "a.png");
  EXPECT_EQ(uploads[0].media_type, "pic");

  std::string query = "fun=async&f=json&";
  EXPECT_EQ(send("webwxsendmsgimg?" + query, 3, "MediaId", media, to)["BaseResponse"]["Ret"], 0);
  std::string appmsg =
      "<appmsg appid='wxeb7ec651dd0aefa9' sdkver=''><title>a.mp3</title>"
      "<appattach><totallen>10</totallen><attachid>" +
      media + "</attachid><fileext>mp3</fileext></appattach></appmsg>";
  EXPECT_EQ(send("webwxsendappmsg?" + query, 6, "Content", appmsg, to)["BaseResponse"]["Ret"], 0);
  // An unknown media id is refused with Ret 1 but still recorded, so the list holds three entries
  // and the last has known_media false.
  EXPECT_EQ(send("webwxsendmsgimg?" + query, 3, "MediaId", "@crypt_x", to)["BaseResponse"]["Ret"],
            1);
  auto media_sent = standin->media_messages();
  ASSERT_EQ(media_sent.size(), 3u);
  EXPECT_EQ(media_sent[1].type, 6);
  EXPECT_EQ(media_sent[1].media_id, media);
  EXPECT_TRUE(media_sent[1].known_media);
  EXPECT_FALSE(media_sent[2].known_media);

  // The control API reads back the same.
  Http control(standin->ca_file(), dir() + "control-cookies.txt");
  std::string base = "http://127.0.0.1:" + std::to_string(standin->control_port());
  Json::Value read = control.get(base + "/sent/texts").json();
  ASSERT_EQ(read["texts"].size(), 2u);
  EXPECT_EQ(read["texts"][0]["content"].asString(), "回复\n\"好\"");
  EXPECT_EQ(control.get(base + "/sent/uploads").json()["uploads"][0]["md5"].asString(),
            md5_hex(file));

  // Logout is a form post without cookies; it ends the session.
  Reply out = http->post(api("webwxlogout?redirect=1&type=0&skey=" + skey),
                         "sid=" + sid + "&uin=" + uin, false);
  EXPECT_EQ(out.status, 200);
  EXPECT_TRUE(standin->logged_out());
  EXPECT_FALSE(standin->logged_in());
}

TEST_F(StandinTest, ControlApiInjectsEventsAndFaults) {
  login();
  Http control(standin->ca_file(), dir() + "control-cookies.txt");
  std::string base = "http://127.0.0.1:" + std::to_string(standin->control_port());
  // The control API takes the contact's display name. The sync below shows it resolved to that
  // contact's user name.
  Reply r = control.post(base + "/events/text", R"({"from":"张三","content":"在吗"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // A missing field and a body that is not JSON both give 400 and queue nothing, so the sync after
  // them finds exactly one message.
  EXPECT_EQ(control.post(base + "/events/text", R"({"from":"张三"})").status, 400);
  EXPECT_EQ(control.post(base + "/events/text", "not json").status, 400);
  Json::Value v = sync(sync_key);
  ASSERT_EQ(v["AddMsgCount"].asInt(), 1);
  EXPECT_EQ(v["AddMsgList"][0]["FromUserName"].asString(), Scenario::basic().contacts[0].user_name);
  EXPECT_EQ(v["AddMsgList"][0]["MsgId"].asString(), r.json()["msg_id"].asString());

  // Faults hit the named path the given number of times, then go.
  ASSERT_EQ(
      control.post(base + "/faults", R"({"kind":"status","path":"webwxinit","status":503})").status,
      200);
  ASSERT_EQ(control.post(base + "/faults", R"({"kind":"drop","path":"synccheck"})").status, 200);
  std::string init = api("webwxinit?lang=zh_CN&r=1&pass_ticket=" + pass_ticket);
  EXPECT_EQ(http->post(init, one_line(body())).status, 503);
  EXPECT_EQ(http->post(init, one_line(body())).status, 200);
  std::string check = "https://" + standin->push_host() + kCgi + "synccheck?skey=x";
  // A drop closes the connection without sending a byte, which libcurl reports as
  // CURLE_GOT_NOTHING. The next request gets an answer, and whether it accepts the wrong skey does
  // not matter here.
  EXPECT_EQ(http->get(check).code, CURLE_GOT_NOTHING);
  EXPECT_NE(http->get(check).code, CURLE_GOT_NOTHING);

  standin->add_fault({Side::wechat, Fault::malformed, "webwxsync", 1});
  // The synccheck request that comes next uses up the refusal, which leaves the malformed answer
  // for webwxsync. That body does not parse, so json() returns null.
  standin->add_fault({Side::wechat, Fault::refuse, "", 1});
  EXPECT_NE(http->get(check).code, CURLE_OK);  // refused
  Reply bad = http->post(api("webwxsync?x=1"), "{}");
  EXPECT_FALSE(bad.json().isObject());
  EXPECT_EQ(control.get(base + "/status").json()["logged_in"].asBool(), true);
}

TEST_F(StandinTest, RestartKeepsPortsCaSessionAndPendingEvents) {
  login();
  const std::string zhang = Scenario::basic().contacts[0].user_name;
  const int wechat_port = standin->wechat_port(), platform_port = standin->platform_port();
  const std::string ca = read_file(standin->ca_file());
  standin->inject_text(zhang, "停机前");
  standin->stop();
  // The port is closed while stopped, so the client fails to connect instead of getting an HTTP
  // error.
  EXPECT_EQ(http->get(api("webwxinit")).code, CURLE_COULDNT_CONNECT);
  // Events can be injected while the services are down. They join the same queue as the one from
  // before the stop.
  standin->inject_text(zhang, "停机中");
  std::string error;
  ASSERT_TRUE(standin->start(&error)) << error;
  // The client keeps its addresses and its CA file across the restart, so the same ports and the
  // same certificate are what let it go on without a new login.
  EXPECT_EQ(standin->wechat_port(), wechat_port);
  EXPECT_EQ(standin->platform_port(), platform_port);
  EXPECT_EQ(read_file(standin->ca_file()), ca);

  // The session and the sync key still hold; what came meanwhile is pending.
  EXPECT_EQ(synccheck(sync_key_text(sync_key), skey),
            "window.synccheck={retcode:\"0\",selector:\"2\"}");
  Json::Value v = sync(sync_key);
  ASSERT_EQ(v["AddMsgCount"].asInt(), 2);
  // The order of injection holds across the restart: entry 0 was queued before the stop and entry
  // 1 during it.
  EXPECT_EQ(v["AddMsgList"][1]["Content"].asString(), "停机中");

  // The control API restarts both services and stays up itself.
  Http control(standin->ca_file(), dir() + "control-cookies.txt");
  std::string base = "http://127.0.0.1:" + std::to_string(standin->control_port());
  EXPECT_EQ(control.post(base + "/restart", R"({"down_ms":-1})").status, 400);
  // The synccheck below follows without waiting, so this answer has to come only when the services
  // are up again.
  EXPECT_EQ(control.post(base + "/restart", R"({"down_ms":50})").status, 200);
  EXPECT_EQ(standin->wechat_port(), wechat_port);
  EXPECT_EQ(synccheck(sync_key_text(v["SyncKey"]), skey),
            "window.synccheck={retcode:\"0\",selector:\"0\"}");
  EXPECT_EQ(control.get(base + "/status").json()["logged_in"].asBool(), true);
}

// ---- platform ----

// A bare WebSocket client on a TCP socket, enough to check the server side.
class RawWs {
 public:
  explicit RawWs(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The outcome is kept for ok(), so a test can stop with a clear failure before it tries the
    // handshake.
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawWs() { close(fd_); }

  // Sends the handshake and returns the answer's header block.
  std::string handshake(const std::string& path, const std::string& extra) {
    // extra must consist of complete header lines, each with its own line break, because the blank
    // line that ends the request follows it directly. The key is the sample from RFC 6455, so the
    // accept value is known in advance and a test can compare it literally.
    std::string req = "GET " + path +
                      " HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nHost: "
                      "127.0.0.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\nUser-Agent: Mirvo-Agent1.0\r\n" +
                      extra + "\r\n";
    send_all(req);
    std::string head;
    // Reading one byte at a time stops exactly at the blank line. A larger read could swallow the
    // start of a frame sent right after the header.
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && read_exact(&c, 1)) head += c;
    return head;
  }

  void send_frame(int opcode, const std::string& payload) {
    std::string f;
    // 0x80 marks the frame as final, so each call sends one whole message. Opcodes used here are 1
    // for text and 10 for pong.
    f += static_cast<char>(0x80 | opcode);
    const unsigned char key[4] = {0x11, 0x22, 0x33, 0x44};
    // In the second byte 0x80 says that the payload is masked. Sizes below 126 fit beside it; from
    // 126 on the byte is 0xFE and the size follows in two bytes, high one first, so 300 goes out
    // as 0x01 0x2C. This covers payloads up to 65535 bytes.
    if (payload.size() < 126) {
      f += static_cast<char>(0x80 | payload.size());
    } else {
      f += static_cast<char>(0xFE);
      f += static_cast<char>(payload.size() >> 8);
      f += static_cast<char>(payload.size() & 0xff);
    }
    // WebSocket requires a client to mask its frames. The four key bytes go first, then each
    // payload byte is XORed with the key byte at its position modulo 4.
    f.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
      f += static_cast<char>(payload[i] ^ key[i % 4]);
    send_all(f);
  }

  // Reads one frame; false on a closed connection.
  bool read_frame(int& opcode, std::string& payload) {
    unsigned char h[2];
    if (!read_exact(reinterpret_cast<char*>(h), 2)) return false;
    opcode = h[0] & 0x0f;
    // Server frames are not masked, so the payload follows the length directly. The value 126
    // means that the real length is in the next two bytes.
    std::size_t n = h[1] & 0x7f;
    if (n == 126) {
      unsigned char e[2];
      if (!read_exact(reinterpret_cast<char*>(e), 2)) return false;
      n = (e[0] << 8) | e[1];
    }
    payload.assign(n, '\0');
    // An empty payload, as in many control frames, is complete without another read.
    return n == 0 || read_exact(payload.data(), n);
  }

  // The next text frame's payload ("" when the connection ends first).
  std::string next_text() {
    int op;
    std::string p;
    // Pings and other control frames are skipped without a reply.
    while (read_frame(op, p))
      if (op == 1) return p;
    return "";
  }

  bool ok() const { return ok_; }

 private:
  void send_all(const std::string& s) {
    ASSERT_EQ(send(fd_, s.data(), s.size(), 0), ssize_t(s.size()));
  }
  bool read_exact(char* p, std::size_t n) {
    while (n > 0) {
      // Each wait lasts at most ten seconds, so a silent server gives false just like a closed
      // connection and the test does not hang.
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, 10000) <= 0) return false;
      ssize_t got = recv(fd_, p, n, 0);
      if (got <= 0) return false;
      // A read may return fewer bytes than asked for, so the loop goes on until n have arrived.
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
};

class PlatformTest : public StandinTest {
 protected:
  // wkauth and jointauth; returns the WebSocket address.
  std::string sign_in(const std::string& site = "mirvo", const std::string& agent = "agent") {
    std::string host = "http://" + standin->chat_host();
    Reply first = http->get(host + "/public/wkauth?sitename=" + site + "&username=" + agent +
                            "&sign=" + md5_hex("secret"));
    std::size_t a = first.body.find("authorization\":\"");
    std::size_t s = first.body.find("site_id\":\"");
    EXPECT_TRUE(a != std::string::npos && s != std::string::npos && a < s) << first.body;
    EXPECT_EQ(between(first.body, "site_id\":\"", "\""), "20417");
    Reply second = http->post(
        host + "/public/jointauth/v1",
        R"({"site":20417,"account":")" + site + R"(","interface":"pwechat","expires":600000})");
    token = between(second.body, "authorization\":\"", "\"");
    EXPECT_LT(second.body.find("authorization\":\""), second.body.find("websocket\":\""));
    return between(second.body, "websocket\":\"", "\"");
  }
  std::string token;
};

TEST_F(PlatformTest, SignInChecksSiteAccountAndSign) {
  std::string host = "http://" + standin->chat_host();
  // Each of the first three cases gets one thing wrong: the sign, the site or the user. SIGN is
  // replaced by the correct hash, so only the case with sign=0 fails on the sign.
  struct Case {
    const char* query;
    long status;
  } cases[] = {
      {"sitename=mirvo&username=agent&sign=0", 403},
      {"sitename=other&username=agent&sign=SIGN", 403},
      {"sitename=mirvo&username=nobody&sign=SIGN", 403},
      {"sitename=mirvo&username=agent&sign=SIGN", 200},
  };
  for (const auto& c : cases) {
    std::string q = c.query;
    std::size_t p = q.find("SIGN");
    if (p != std::string::npos) q.replace(p, 4, md5_hex("secret"));
    Reply r = http->get(host + "/public/wkauth?" + q);
    EXPECT_EQ(r.status, c.status) << c.query;
    // An authorization must be present exactly when the status is 200, so a refusal may not carry
    // one.
    EXPECT_EQ(r.body.find("authorization\":\"") != std::string::npos, c.status == 200) << r.body;
    EXPECT_FALSE(r.has_header("Content-Encoding")) << "the client cannot inflate sign-in answers";
  }
  Reply wrong =
      http->post(host + "/public/jointauth/v1",
                 R"({"site":1,"account":"mirvo","interface":"pwechat","expires":600000})");
  EXPECT_EQ(wrong.status, 403);
  std::string ws = sign_in();
  EXPECT_EQ(ws, "ws://" + standin->chat_host() + "/ws/pwechat?site=20417");
}

TEST_F(PlatformTest, WebSocketNeedsAuthorizationAndTheRobotAnswers) {
  std::string url = sign_in();
  std::string path = url.substr(url.find('/', 5));
  {
    // Each refused attempt uses its own connection. A missing and a wrong token are both answered
    // with 401 before any upgrade.
    RawWs anonymous(standin->platform_port());
    EXPECT_EQ(anonymous.handshake(path, "").substr(0, 12), "HTTP/1.1 401");
    RawWs wrong(standin->platform_port());
    EXPECT_EQ(wrong.handshake(path, "Authorization: nope\r\n").substr(0, 12), "HTTP/1.1 401");
  }
  RawWs ws(standin->platform_port());
  ASSERT_TRUE(ws.ok());
  std::string head = ws.handshake(path, "Authorization: " + token + "\r\n");
  ASSERT_EQ(head.substr(0, 12), "HTTP/1.1 101") << head;
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
  // The client may see the 101 before the server has counted the socket, so the count is waited
  // for.
  ASSERT_TRUE(standin->wait_for([&] { return standin->websocket_count() == 1; }, 5000));

  // What the client sends: an introduction, then a text with its escapes
  // (\' and a raw line break, which strict JSON lacks).
  ws.send_frame(
      1,
      R"({"visitor":"@abc","id":1,"timestamp":1765000000,"message":{"o_type":"session","o_method":"set_visitor_info","nickname":"张三","avatar":"","gender ":0,"vip":0}})");
  ws.send_frame(1,
                "{\"visitor\":\"@abc\",\"id\":2,\"timestamp\":1765000000,\"message\":{\"o_type\":"
                "\"message\",\"message_type\":1,\"direction\":1,\"msg_id\":7,\"content\":\"it\\'s "
                "a\\\"b\nc\"}}");
  EXPECT_EQ(
      ws.next_text(),
      R"({"o_type":"message","message_type":1,"visitor":"@abc","content":"收到：it's a\"b\nc"})");
  auto infos = standin->visitor_infos();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].nickname, "张三");
  auto msgs = standin->visitor_messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].content, "it's a\"b\nc");
  EXPECT_EQ(msgs[0].msg_id, 7);

  // Keyword answers: a marker, and a picture whose address the file server serves.
  auto say = [&](const std::string& text) {
    ws.send_frame(
        1,
        "{\"visitor\":\"@@g\",\"id\":3,\"timestamp\":1,\"message\":{\"o_type\":\"message\","
        "\"message_type\":1,\"direction\":1,\"msg_id\":7,\"content\":\"" +
            text + "\"}}");
    return ws.next_text();
  };
  EXPECT_EQ(say("你打字太快"),
            R"({"o_type":"message","message_type":1,"visitor":"@@g","content":"[vs=high_freq]"})");
  std::string pic = say("发张图片");
  // Only the start is compared, because the picture's address depends on the running server. The
  // address is then cut out and fetched to show that it works.
  EXPECT_EQ(pic.find(R"({"o_type":"message","message_type":2,"visitor":"@@g","pic_url":")"), 0u)
      << pic;
  Reply file = http->get(between(pic, "pic_url\":\"", "\""));
  EXPECT_TRUE(file.has_header("Content-Type: image/png"));
  EXPECT_EQ(file.body.substr(1, 3), "PNG");

  // A robot answer pushed by hand, and a close from the server's side.
  EXPECT_EQ(standin->push_answer("@abc", "人工回复"), 1);
  EXPECT_EQ(ws.next_text(),
            R"({"o_type":"message","message_type":1,"visitor":"@abc","content":"人工回复"})");
  standin->close_websockets();
  int op = 0;
  std::string payload;
  // The server sends a close frame (opcode 8) first and then ends the connection, which the second
  // read reports as false.
  ASSERT_TRUE(ws.read_frame(op, payload));
  EXPECT_EQ(op, 8);
  EXPECT_FALSE(ws.read_frame(op, payload));
  EXPECT_TRUE(standin->wait_for([&] { return standin->websocket_count() == 0; }, 5000));
}

TEST_F(PlatformTest, ServerPingsAndCountsPongs) {
  Options o = standin->options();
  o.state_dir = dir() + "ping";
  // Replaces the fixture's minute, so the first frame after the handshake is a ping.
  o.ws_ping_interval_ms = 20;
  start(o);
  std::string url = sign_in();
  RawWs ws(standin->platform_port());
  ASSERT_EQ(
      ws.handshake(url.substr(url.find('/', 5)), "Authorization: " + token + "\r\n").substr(0, 12),
      "HTTP/1.1 101");
  int op = 0;
  std::string payload;
  ASSERT_TRUE(ws.read_frame(op, payload));
  EXPECT_EQ(op, 9);
  // Opcode 9 is a ping and 10 the pong that answers it. The server counts the pong on its own
  // time, so the test waits for the count.
  ws.send_frame(10, "");
  EXPECT_TRUE(standin->wait_for([&] { return standin->pongs_received() >= 1; }, 5000));
}

// Two accounts on the same ports: each client logs in to its own account on
// its login host and is given only that account's messages; each agent signs
// in to its own account and what arrives on its link is that account's alone.
TEST_F(PlatformTest, AccountsAreToldApartBySessionsAndSignIns) {
  Options o = standin->options();
  o.state_dir = dir() + "accounts";
  o.accounts = 2;
  start(o);
  ASSERT_EQ(standin->accounts(), 2);
  Standin& one = standin->account(1);
  Standin& two = standin->account(2);
  EXPECT_EQ(&one, standin.get());
  const std::string port = std::to_string(standin->wechat_port());
  EXPECT_EQ(one.login_host(), "login1.wx.localhost:" + port);
  EXPECT_EQ(two.login_host(), "login2.wx.localhost:" + port);
  EXPECT_EQ(two.api_host(), one.api_host());
  EXPECT_EQ(two.wechat_port(), one.wechat_port());
  const Scenario sc1 = one.scenario(), sc2 = two.scenario();
  EXPECT_NE(sc1.uin, sc2.uin);
  EXPECT_NE(sc1.self.user_name, sc2.self.user_name);
  EXPECT_NE(sc1.contacts[0].user_name, sc2.contacts[0].user_name);
  EXPECT_EQ(sc2.contacts[0].nick_name, "张三-2");
  EXPECT_EQ(sc2.groups[0].members[0].user_name, sc2.contacts[0].user_name);
  EXPECT_EQ(sc2.contacts.back().user_name, "filehelper");
  EXPECT_NE(two.settings_ini().find("login_host = login2.wx.localhost:" + port), std::string::npos);
  EXPECT_EQ(read_file(dir() + "accounts/settings.ini.2"), two.settings_ini());

  // Account 2's client logs in first, then account 1's with a jar of its own.
  account = 2;
  login();
  EXPECT_FALSE(one.logged_in());
  auto http2 = std::move(http);
  std::string uin2 = uin, skey2 = skey, sid2 = sid, pass_ticket2 = pass_ticket;
  Json::Value key2 = sync_key;
  http = std::make_unique<Http>(standin->ca_file(), dir() + "cookies1.txt");
  account = 1;
  login();
  EXPECT_EQ(uin, sc1.uin);
  EXPECT_EQ(uin2, sc2.uin);
  ASSERT_TRUE(one.logged_in() && two.logged_in());
  EXPECT_NE(one.session()->skey, two.session()->skey);

  one.inject_text(sc1.contacts[0].user_name, "给一号");
  two.inject_text(sc2.contacts[0].user_name, "给二号");
  Json::Value got1 = sync(sync_key);
  ASSERT_EQ(got1["AddMsgCount"].asInt(), 1) << one_line(got1);
  EXPECT_EQ(got1["AddMsgList"][0]["Content"].asString(), "给一号");
  EXPECT_EQ(got1["AddMsgList"][0]["ToUserName"].asString(), sc1.self.user_name);
  std::swap(http, http2);
  std::swap(uin, uin2);
  std::swap(skey, skey2);
  std::swap(sid, sid2);
  std::swap(pass_ticket, pass_ticket2);
  Json::Value got2 = sync(key2);
  ASSERT_EQ(got2["AddMsgCount"].asInt(), 1) << one_line(got2);
  EXPECT_EQ(got2["AddMsgList"][0]["Content"].asString(), "给二号");

  // The control API speaks for account i under /accounts/i.
  Http control(standin->ca_file(), dir() + "control-cookies.txt");
  const std::string base = "http://127.0.0.1:" + std::to_string(standin->control_port());
  Json::Value list = control.get(base + "/accounts").json()["accounts"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["site"].asString(), "mirvo2");
  EXPECT_EQ(list[1]["uin"].asString(), sc2.uin);
  EXPECT_EQ(
      control.post(base + "/accounts/2/events/text", R"({"from":"张三-2","content":"经控制"})")
          .status,
      200);
  Json::Value got3 = sync(got2["SyncKey"]);
  ASSERT_EQ(got3["AddMsgCount"].asInt(), 1) << one_line(got3);
  EXPECT_EQ(got3["AddMsgList"][0]["FromUserName"].asString(), sc2.contacts[0].user_name);
  for (const char* path : {"/accounts/3/status", "/accounts/0/status", "/accounts/x/status",
                           "/accounts/2", "/accounts/12a/status"})
    EXPECT_EQ(control.get(base + path).status, 404) << path;

  // Each agent signs in to its own account; frames on its link are its account's.
  EXPECT_EQ(http->get("http://" + standin->chat_host() +
                      "/public/wkauth?sitename=mirvo&username=agent&sign=" + md5_hex("secret"))
                .status,
            403);
  sign_in("mirvo1", "agent1");
  const std::string token1 = token;
  const std::string url2 = sign_in("mirvo2", "agent2");
  EXPECT_NE(token1, token);
  RawWs ws(standin->platform_port());
  ASSERT_EQ(ws.handshake(url2.substr(url2.find('/', 5)), "Authorization: " + token + "\r\n")
                .substr(0, 12),
            "HTTP/1.1 101");
  ASSERT_TRUE(two.wait_for([&] { return two.websocket_count() == 1; }, 5000));
  EXPECT_EQ(one.websocket_count(), 0);
  ws.send_frame(1, R"({"visitor":"@v2","id":1,"timestamp":1,"message":{"o_type":"message",)"
                   R"("message_type":1,"direction":1,"msg_id":9,"content":"二号的访客"}})");
  EXPECT_EQ(
      ws.next_text(),
      R"({"o_type":"message","message_type":1,"visitor":"@v2","content":"收到：二号的访客"})");
  ASSERT_EQ(two.visitor_messages().size(), 1u);
  EXPECT_TRUE(one.visitor_messages().empty());
  EXPECT_EQ(one.push_answer("@v1", "一号的回复"), 0);
  EXPECT_EQ(two.push_answer("@v2", "二号的回复"), 1);
}

}  // namespace
}  // namespace mirvo::standin
