#include "core/settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "core/text_util.h"

namespace mirvo {

namespace {

bool valid_host(const std::string& v) {
  if (v.empty() || v.find_first_of(" \t") != std::string::npos) return false;
  // "h" and "h:8080" pass; ":80", "h:" and "h:70000" do not.
  std::size_t colon = v.rfind(':');
  if (colon == std::string::npos) return true;
  std::string port = v.substr(colon + 1);
  // At most five characters keeps the number within int range for atoi.
  if (colon == 0 || port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  int p = std::atoi(port.c_str());
  return p >= 1 && p <= 65535;
}

// A value without its trailing "; ..." or "# ..." comment: the mark must
// follow a blank (so "a;b" and "http://h/#x" stay whole).
std::string_view without_comment(std::string_view value) {
  // Starts at 1 because a mark needs a character before it.
  for (std::size_t i = 1; i < value.size(); ++i) {
    if ((value[i] == ';' || value[i] == '#') && (value[i - 1] == ' ' || value[i - 1] == '\t'))
      return value.substr(0, i);
  }
  return value;
}

}  // namespace

HostPort split_host_port(const std::string& value) {
  HostPort hp{value, 0};
  std::size_t colon = value.rfind(':');
  // A value that fails the check is not split: it stays whole as the host, with port 0.
  if (colon != std::string::npos && valid_host(value)) {
    hp.host = value.substr(0, colon);
    hp.port = std::atoi(value.c_str() + colon + 1);
  }
  return hp;
}

std::optional<ListenAddress> parse_listen_address(std::string_view value) {
  const std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view port = value.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos)
    return std::nullopt;
  const int number = std::atoi(std::string(port).c_str());
  if (number > 65535) return std::nullopt;
  std::string host(value.substr(0, colon));
  if (host == "localhost") host = "127.0.0.1";
  ListenAddress a;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(number));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6->sin6_addr) != 1)
      return std::nullopt;
    a.length = sizeof(sockaddr_in6);
    return a;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.address);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(static_cast<std::uint16_t>(number));
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return std::nullopt;
  a.length = sizeof(sockaddr_in);
  return a;
}

std::optional<Settings> parse_settings(const std::string& text, const std::string& file_name,
                                       std::string& error) {
  Settings s;
  s.source_file = file_name;
  std::map<std::string, std::string*> hosts = {
      {"wechat.login_host", &s.login_host},
      {"wechat.primary_host", &s.primary_host},
      {"wechat.secondary_host", &s.secondary_host},
      {"wechat.international_host", &s.international_host},
      {"wechat.upload_host", &s.upload_host},
      {"wechat.analytics_host", &s.analytics_host},
      {"platform.chat_host", &s.chat_host},
      {"platform.web_host", &s.web_host},
  };
  std::map<std::string, std::string*> texts = {
      {"wechat.cookie_domain", &s.cookie_domain},
      {"platform.joint_account_10000", &s.joint_account_10000},
      {"platform.register_url", &s.register_url},
      {"platform.download_dir", &s.download_dir},
      {"tls.ca_file", &s.ca_file},
      {"files.program_dir", &s.program_dir},
      {"web.token_file", &s.web_token_file},
  };
  std::map<std::string, std::string*> listens = {
      {"metrics.listen", &s.metrics_listen},
  };
  std::map<std::string, bool*> flags = {
      {"tls.verify", &s.tls_verify},
      {"session.keep", &s.session_keep},
  };
  // A UTF-8 signature in front would hide the first section's header.
  constexpr std::string_view kSignature = "\xEF\xBB\xBF";
  std::istringstream in(text.starts_with(kSignature) ? text.substr(kSignature.size()) : text);
  std::string line, section;
  while (std::getline(in, line)) {
    std::string t(trim_blanks(line));
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t.front() == '[' && t.back() == ']') {
      section = ascii_lower(std::string(trim_blanks(std::string_view(t).substr(1, t.size() - 2))));
      continue;
    }
    std::size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key =
        section + "." + ascii_lower(std::string(trim_blanks(std::string_view(t).substr(0, eq))));
    std::string value(trim_blanks(without_comment(std::string_view(t).substr(eq + 1))));
    auto bad = [&] {
      error = file_name + ": bad value for " + key + ": \"" + value + "\"";
      return std::nullopt;
    };
    if (auto h = hosts.find(key); h != hosts.end()) {
      if (!valid_host(value)) return bad();
      *h->second = value;
    } else if (auto l = listens.find(key); l != listens.end()) {
      if (!value.empty() && !parse_listen_address(value)) return bad();
      *l->second = value;
    } else if (auto x = texts.find(key); x != texts.end()) {
      *x->second = value;
    } else if (auto b = flags.find(key); b != flags.end()) {
      std::string v = ascii_lower(value);
      if (v == "true" || v == "1" || v == "yes" || v == "on") {
        *b->second = true;
      } else if (v == "false" || v == "0" || v == "no" || v == "off") {
        *b->second = false;
      } else {
        return bad();
      }
    }
  }
  return s;
}

std::optional<Settings> load_settings_file(const std::string& path, bool required,
                                           std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (required) {
      error = path + ": cannot be read";
      return std::nullopt;
    }
    // The defaults come back with source_file empty, which shows that no file was read.
    return Settings{};
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return parse_settings(ss.str(), path, error);
}

std::string executable_dir() {
  char buf[4096];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "./";
  std::string p(buf, static_cast<std::size_t>(n));
  // Keeps the last slash: "/opt/a/run" gives "/opt/a/".
  return p.substr(0, p.rfind('/') + 1);
}

namespace {
std::string with_slash(std::string d) {
  // An empty path stays empty, as a lone slash would turn it into the root directory.
  if (!d.empty() && d.back() != '/') d += '/';
  return d;
}
}  // namespace

bool system_folder(std::string_view dir) {
  if (dir.empty() || dir.front() != '/') return false;
  const std::size_t end = dir.find('/', 1);
  const std::string_view top = dir.substr(1, end == std::string_view::npos ? end : end - 1);
  if (top.empty() || top == "usr" || top == "bin" || top == "sbin" || top == "etc" ||
      top == "var" || top == "boot" || top == "dev" || top == "proc" || top == "sys" ||
      top == "run" || top == "lib" || top == "lib32" || top == "lib64" || top == "libx32")
    return true;
  // A program in a folder of its own under /opt (/opt/NAME/...) owns it.
  if (top == "opt") {
    const std::string_view rest = end == std::string_view::npos ? "" : dir.substr(end + 1);
    return rest.empty() || rest.find('/') == std::string_view::npos;
  }
  return false;
}

std::string default_program_dir(const std::string& exe_dir) {
  // An installed program's folder is not its user's to write (a package in
  // /usr/bin, also for root who may write there; a service's read-only
  // system): the working directory then.
  if (system_folder(exe_dir) || ::access(exe_dir.c_str(), W_OK) != 0) return "./";
  return exe_dir;
}

std::string program_dir(const Settings& s) {
  if (!s.program_dir.empty()) return with_slash(s.program_dir);
  return default_program_dir(executable_dir());
}

std::string download_dir(const Settings& s) {
  if (!s.download_dir.empty()) return with_slash(s.download_dir);
  const char* home = std::getenv("HOME");
  // HOME being unset and HOME being empty are treated alike and give "./tmp/"; "/home/u" gives
  // "/home/u/tmp/". The folder is only named here, not created.
  return with_slash(std::string(home && *home ? home : ".") + "/tmp");
}

}  // namespace mirvo
