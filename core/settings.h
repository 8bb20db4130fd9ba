#pragma once
// The implementer's values: service hosts, TLS trust and folders. Read once at
// start from settings.ini (UTF-8) or the file named by --settings.
#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

namespace mirvo {

struct Settings {
  // WeChat web service host roles; any host may carry ":port".
  std::string login_host = "login.wx.qq.com";
  std::string primary_host = "wx.qq.com";
  std::string secondary_host = "wx2.qq.com";
  std::string international_host = "web.wechat.com";
  std::string upload_host = "file.wx.qq.com";
  std::string analytics_host = "pingtcss.qq.com";
  std::string cookie_domain = ".qq.com";
  // Customer-service platform.
  std::string chat_host = "chat.mirvo.cn";
  std::string joint_account_10000 = "mirvo_wechat";
  std::string register_url = "http://www.mirvo.cn/register";
  std::string web_host = "www.mirvo.cn";
  std::string download_dir;  // empty: "<home>/tmp"
  // TLS.
  bool tls_verify = true;
  std::string ca_file;  // empty: the system store
  // Folder that stands for the executable's directory; empty: that directory.
  std::string program_dir;
  // Keep the WeChat session on disk at exit (no logout) and go on with it at
  // the next start instead of a new QR login.
  bool session_keep = false;
  // HOST:PORT where /metrics, /healthz and /readyz are served; empty: nowhere.
  std::string metrics_listen;
  // The token the login page asks for beyond loopback (the file's first
  // line; the file must be its owner's only); empty: none.
  std::string web_token_file;
  // The file these values came from (empty when none was read).
  std::string source_file;
};

// Parses settings text. On a bad value returns nullopt and sets `error` to a
// message naming the file, the key and the value. Unknown keys are ignored.
// A line starting with ";" or "#" is a comment, and so is the rest of a value
// from a ";" or "#" that follows a blank. A host holding a blank is bad.
std::optional<Settings> parse_settings(const std::string& text, const std::string& file_name,
                                       std::string& error);

// Loads `path`; a missing file gives the defaults (unless `required`).
std::optional<Settings> load_settings_file(const std::string& path, bool required,
                                           std::string& error);

// Splits "host[:port]" into its parts; port 0 when none is given.
struct HostPort {
  std::string host;
  int port = 0;
};
HostPort split_host_port(const std::string& value);

// A socket address to listen on, from "HOST:PORT": HOST an IPv4 address,
// "[IPv6 address]" or localhost (127.0.0.1), PORT 0-65535 (0: a free one).
struct ListenAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};
std::optional<ListenAddress> parse_listen_address(std::string_view value);

// The directory of the running executable, with a trailing '/'.
std::string executable_dir();

// True for a folder of the system (/usr, /bin, /sbin, /lib*, /etc, /var, /opt
// itself and the pseudo file systems) rather than of a program: /opt/NAME/...
// is a program's own.
bool system_folder(std::string_view dir);

// The program folder when none is set: the executable's folder `exe_dir`
// (with a trailing '/'), or "./" (the working directory) when that is a system
// folder or not writable.
std::string default_program_dir(const std::string& exe_dir);

// The folder that stands for the executable's directory (with a trailing '/').
std::string program_dir(const Settings& s);

// Where platform pictures and voices are saved (with a trailing '/').
std::string download_dir(const Settings& s);

}  // namespace mirvo
