#pragma once
// A headless Chromium driven over WebDriver (chromedriver, plain HTTP on
// loopback), and the QR reader of zbar-tools, for the tests and benchmarks of
// the web pages. Skips are the caller's: available() says whether the
// programs are installed.
#include <json/json.h>
#include <sys/types.h>

#include <string>

namespace mirvo::e2e {

class Browser {
 public:
  static constexpr const char* kChromium = "/usr/bin/chromium";
  static constexpr const char* kDriver = "/usr/bin/chromedriver";
  static constexpr const char* kZbarimg = "/usr/bin/zbarimg";
  static bool available();

  Browser() = default;
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Starts the driver and a browser whose profile and logs live in `work_dir`.
  bool start(const std::string& work_dir, std::string* error);
  bool open(const std::string& url);
  // Runs `script` (a function body) in the page; its return value.
  Json::Value run(const std::string& script);
  // Runs `script` every 50 ms until it returns true; false after timeout_ms.
  bool wait_for(const std::string& script, int timeout_ms);
  // The visible part of the page as PNG bytes (empty on failure).
  std::string screenshot();
  // The browser's process ids' parent: the driver.
  pid_t driver_pid() const { return driver_; }

 private:
  Json::Value call(const char* method, const std::string& path, const Json::Value& body);

  pid_t driver_ = -1;
  int port_ = 0;
  std::string session_;
};

// What the QR codes in a PNG file encode (zbarimg --raw, one a line); empty
// when none is read.
std::string decode_qr(const std::string& png_path);

}  // namespace mirvo::e2e
