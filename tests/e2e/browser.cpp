/*
 * Drives a headless Chromium through chromedriver's WebDriver interface over loopback HTTP, and
 * reads QR codes from image files with zbarimg. start() launches the driver, waits until it is
 * ready and opens one session; open, run, wait_for and screenshot all address that session by its
 * id, so they need a start() that succeeded. Each request goes through call(), which unwraps the
 * driver's answer, and the destructor ends both the session and the driver process.
 */
#include "tests/e2e/browser.h"

#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/support/http_get.h"

extern char** environ;

namespace mirvo::e2e {

namespace {

std::string base64_decode(const std::string& text) {
  // Four characters give three bytes, and the spare three cover a length that isn't a multiple of
  // four. For "TWE=" the decoder reports 3 bytes, and the one '=' brings that down to 2, "Ma".
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as bytes.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i) --size;
  out.resize(size);
  return out;
}

}  // namespace

bool Browser::available() {
  return access(kChromium, X_OK) == 0 && access(kDriver, X_OK) == 0 && access(kZbarimg, X_OK) == 0;
}

Browser::~Browser() {
  // The session has to go first, because the request is answered by the driver killed next.
  if (!session_.empty()) call("DELETE", "/session/" + session_, Json::Value());
  // kill() with 0 or a negative number would signal whole groups of processes, so a driver that
  // never started must be skipped.
  if (driver_ > 0) {
    kill(driver_, SIGTERM);
    // Reaps the child, which would otherwise stay a zombie for the rest of the test run.
    waitpid(driver_, nullptr, 0);
  }
}

// WebDriver wraps every answer in a "value" member, and only that is returned. The result is null
// if no answer came or it wasn't JSON, but also when the driver's own value is null. A null body
// sends the request without one.
Json::Value Browser::call(const char* method, const std::string& path, const Json::Value& body) {
  std::string sent;
  if (!body.isNull()) sent = Json::writeString(Json::StreamWriterBuilder(), body);
  const test::HttpAnswer a = test::http_request(
      method, "http://127.0.0.1:" + std::to_string(port_) + path, body.isNull() ? nullptr : &sent,
      30000, {"Content-Type: application/json"});
  Json::Value v;
  if (a.status == 0 || !Json::Reader().parse(a.body, v)) return Json::Value();
  return v["value"];
}

bool Browser::start(const std::string& work_dir, std::string* error) {
  port_ = free_loopback_port();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  driver_ = spawn_program({kDriver, "--port=" + std::to_string(port_)}, env, work_dir,
                          work_dir + "chromedriver.out", work_dir + "chromedriver.err");
  if (driver_ <= 0) {
    if (error) *error = "chromedriver did not start";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Until the driver listens, call() gives null, whose "ready" reads as false, so a refused
  // connection just means another round 50 ms later. If the 20 seconds run out, driver_ stays set
  // and the destructor stops the process.
  while (!call("GET", "/status", Json::Value())["ready"].asBool()) {
    if (std::chrono::steady_clock::now() > deadline) {
      if (error) *error = "chromedriver did not answer";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Json::Value options;
  options["binary"] = kChromium;
  // The profile lies in the work folder, so the run neither sees nor changes the user's own
  // browser data.
  for (const std::string& a :
       {std::string("--headless=new"), std::string("--disable-gpu"),
        std::string("--window-size=720,900"), std::string("--lang=zh-CN"),
        std::string("--no-first-run"), std::string("--user-data-dir=" + work_dir + "profile")})
    options["args"].append(a);
  // The sandbox needs user namespaces a root process in a container lacks.
  if (geteuid() == 0) options["args"].append("--no-sandbox");
  Json::Value body;
  body["capabilities"]["alwaysMatch"]["goog:chromeOptions"] = options;
  Json::Value session = call("POST", "/session", body);
  session_ = session["sessionId"].asString();
  if (session_.empty() && error) *error = "no browser session: " + session.toStyledString();
  return !session_.empty();
}

bool Browser::open(const std::string& url) {
  Json::Value body;
  body["url"] = url;
  return call("POST", "/session/" + session_ + "/url", body).isNull();
}

Json::Value Browser::run(const std::string& script) {
  Json::Value body;
  // WebDriver runs the script as the body of a function, so it must use return to hand back a
  // value. The args member has to be there as an array even when it is empty.
  body["script"] = script;
  body["args"] = Json::Value(Json::arrayValue);
  return call("POST", "/session/" + session_ + "/execute/sync", body);
}

bool Browser::wait_for(const std::string& script, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const Json::Value v = run(script);
    // Only a real boolean true ends the wait; a number, a string or the null of a failed request
    // means another try. The deadline is checked after the script has run, so it runs at least
    // once even with a timeout of 0.
    if (v.isBool() && v.asBool()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string Browser::screenshot() {
  return base64_decode(
      call("GET", "/session/" + session_ + "/screenshot", Json::Value()).asString());
}

std::string decode_qr(const std::string& png_path) {
  // Stays empty if zbarimg can't be run or finds no code. The line end it prints after the decoded
  // text is cut off below, so the result can be compared directly.
  std::string out;
  if (FILE* p =
          popen((std::string(Browser::kZbarimg) + " --raw -q '" + png_path + "'").c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace mirvo::e2e
