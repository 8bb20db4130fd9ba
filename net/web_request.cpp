#include "net/web_request.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "core/app_state.h"
#include "core/config_files.h"
#include "core/text_util.h"
#include "core/threads.h"
#include "net/connections.h"
#include "net/net_io.h"
#include "net/net_state.h"

namespace mirvo {

namespace {

constexpr std::size_t kJarReadLimit = 100000;
constexpr unsigned kInflateStep = 5840;

enum class Kind { kGet, kPost, kPostNowait, kUpload };

std::string referer(bool with_lang) {
  return "Referer:https://" + app().settings.secondary_host + (with_lang ? "/?lang=zh_CN" : "/");
}

std::vector<std::string> header_lines(Kind kind) {
  switch (kind) {
    case Kind::kGet:
      return {referer(false),
              "Accept-Language:zh-CN,zh;q=0.8,en;q=0.6",
              "Accept-Encoding: gzip,deflate,sdch",
              "Connection:keep-alive",
              "Accept: image/webp,image/*,*/*;q=0.8",
              "User-Agent:Mozilla/5.0 (Windows NT 6.1) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/49.0.2623.87 Safari/537.36"};
    case Kind::kPost:
    case Kind::kPostNowait:
      return {referer(true), "Accept-Encoding: gzip,deflate,sdch", "Connection:keep-alive",
              "Accept: */*"};
    case Kind::kUpload:
      return {referer(true), "Accept-Encoding:gzip,deflate,sdch", "Connection:keep-alive",
              "Accept:*/*",  "Content-Type:multipart/form-data",  "Expect:"};
  }
  return {};
}

// Opens the jar (created readable by its owner only; it holds session
// secrets) and reads it; `info` gets what the file was then. Caller holds
// jar_lock.
std::string read_jar(struct stat* info) {
  const std::string& name = app().cookie_file_name;
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *info = {};
    return {};
  }
  struct stat st;
  const bool known = ::fstat(fd, &st) == 0;
  if (known && S_ISREG(st.st_mode) && (st.st_mode & 077)) ::fchmod(fd, 0600);
  std::string text;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  if (!known || ::fstat(fd, info) != 0) *info = {};
  ::close(fd);
  return text;
}

// The handle's cookies, one jar line each, in the handle's order.
std::vector<std::string> cookie_lines(CURL* h) {
  std::vector<std::string> lines;
  curl_slist* list = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_COOKIELIST, &list) != CURLE_OK) return lines;
  for (curl_slist* p = list; p; p = p->next) lines.emplace_back(p->data);
  curl_slist_free_all(list);
  return lines;
}

// Whether an answer's header lines (every block of them) hold a Set-Cookie.
// A line may end in a line feed alone: the library takes such lines too.
bool sets_cookies(std::string_view header) {
  std::string value;
  const std::vector<std::string_view> lines = net_detail::header_lines(header);
  return std::any_of(lines.begin(), lines.end(), [&](std::string_view line) {
    return net_detail::header_value(line, "Set-Cookie", 0, value);
  });
}

// One change an answer made to the jar: a cookie line, or a removal (line
// empty) of the cookie `key` names.
struct Change {
  std::string key;
  std::string line;
};

// The jar in memory: the file as last read or written, and the changes of
// answers that the file does not hold yet (its last write failed). Requests
// are given the cookies of both; each answer's changes are merged into them
// and the file rewritten whole, so an answer overlapping another keeps the
// other's cookies. A file that changed is read again. Guarded by jar_lock.
struct Jar {
  bool valid = false;            // file_lines holds what the file holds
  std::uint64_t generation = 0;  // raised whenever the cookies change
  struct stat file {};
  std::vector<std::string> file_lines;  // the file's cookie lines
  std::vector<Change> pending;          // one per cookie, not in the file yet
  std::vector<std::string> lasting;     // the lines a cookie session loads
  bool failing = false;                 // the last write of the file failed
};

// "domain\tpath\tname" of a jar line (domain without the HttpOnly mark), the
// way the library tells one cookie from another; empty for a line that is no
// cookie.
std::string cookie_key(std::string_view line) {
  std::vector<std::string_view> f;
  for (std::size_t pos = 0; f.size() < 7;) {
    const std::size_t tab = line.find('\t', pos);
    f.push_back(line.substr(pos, tab == std::string_view::npos ? tab : tab - pos));
    if (tab == std::string_view::npos) break;
    pos = tab + 1;
  }
  if (f.size() < 7) return {};
  std::string_view domain = f[0];
  if (domain.rfind("#HttpOnly_", 0) == 0) domain.remove_prefix(10);
  return std::string(domain) + '\t' + std::string(f[2]) + '\t' + std::string(f[5]);
}

// The changes that turn the handle's cookies `before` into `after`.
std::vector<Change> changes(const std::vector<std::string>& before,
                            const std::vector<std::string>& after) {
  std::vector<Change> out;
  for (const std::string& line : after)
    if (std::find(before.begin(), before.end(), line) == before.end())
      out.push_back({cookie_key(line), line});
  for (const std::string& line : before) {
    std::string key = cookie_key(line);
    if (std::none_of(after.begin(), after.end(),
                     [&](const std::string& a) { return cookie_key(a) == key; }))
      out.push_back({std::move(key), {}});
  }
  return out;
}

// `lines` with the changes made: a cookie replaced where it stands, a new
// one last, a removed one gone. Lines that are no cookie stay as they are.
std::vector<std::string> applied(std::vector<std::string> lines, const std::vector<Change>& cs) {
  for (const Change& c : cs) {
    auto at = std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return cookie_key(l) == c.key; });
    if (at != lines.end() && c.line.empty())
      lines.erase(at);
    else if (at != lines.end())
      *at = c.line;
    else if (!c.line.empty())
      lines.push_back(c.line);
  }
  return lines;
}

// The lines a cookie session loads: those with an expiry time (not 0).
void relist(Jar& jar) {
  jar.lasting.clear();
  for (const std::string& line : applied(jar.file_lines, jar.pending)) {
    std::size_t f = 0;
    for (int tabs = 0; tabs < 4 && f != std::string::npos; ++tabs) {
      f = line.find('\t', f);
      if (f != std::string::npos) ++f;
    }
    if (f == std::string::npos || line.compare(f, 2, "0\t") == 0) continue;
    jar.lasting.push_back(line);
  }
  ++jar.generation;
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mode == b.st_mode && same_time(a.st_mtim, b.st_mtim) &&
         same_time(a.st_ctim, b.st_ctim);
}

// File times advance in coarse ticks: a change made within a tick of the
// last read may leave them as they were. A copy is trusted only for a file
// last changed well before it was read (NetState::jar_settle_ms).
bool settled(const struct stat& file, const timespec& read_at) {
  auto ns = [](const timespec& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; };
  const long long before = ns(read_at) - net_state().jar_settle_ms * 1000000LL;
  return ns(file.st_mtim) < before && ns(file.st_ctim) < before;
}

// Reads the file again when it may have changed since it was last read.
// Caller holds jar_lock.
void refresh(Jar& jar) {
  struct stat now;
  if (jar.valid && ::stat(app().cookie_file_name.c_str(), &now) == 0 && same_file(now, jar.file))
    return;
  timespec read_at{};
  ::clock_gettime(CLOCK_REALTIME, &read_at);
  const std::string text = read_jar(&jar.file);
  jar.file_lines.clear();
  for (std::string_view line : net_detail::header_lines(text)) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty() || (line[0] == '#' && line.rfind("#HttpOnly_", 0) != 0)) continue;
    jar.file_lines.emplace_back(line);
  }
  jar.valid = jar.file.st_ino != 0 && settled(jar.file, read_at);
  relist(jar);
}

// Takes an answer's changes into the jar and writes the file with them, and
// with those a failed write left. On a failure the file stays as it was and
// the changes wait for the next write; the user is told once per run of
// failures. Caller holds jar_lock.
void merge(Jar& jar, const std::vector<Change>& cs) {
  refresh(jar);  // what other answers have written meanwhile
  for (const Change& c : cs) {
    auto at = std::find_if(jar.pending.begin(), jar.pending.end(),
                           [&](const Change& p) { return p.key == c.key; });
    if (at != jar.pending.end())
      *at = c;
    else
      jar.pending.push_back(c);
  }
  std::vector<std::string> lines = applied(jar.file_lines, jar.pending);
  std::string text = "# Netscape HTTP Cookie File\n\n";
  for (const std::string& line : lines) text += line + '\n';
  if (replace_file(app().cookie_file_name, text, 0600)) {
    jar.file_lines = std::move(lines);
    jar.pending.clear();
    jar.valid = false;  // its times are too new to be trusted
    jar.failing = false;
  } else {
    write_log("the WeChat cookies could not be stored in " + app().cookie_file_name + ": " +
              std::strerror(errno));
    if (!std::exchange(jar.failing, true)) post_main_notice(kCookiesNotStored);
  }
  relist(jar);
}

// Gives the handle the jar's cookies, unless it holds them already from the
// same generation, and returns the cookie lines it then holds. Caller holds
// jar_lock.
std::vector<std::string> load_jar(net_detail::KeptHandle& k) {
  Jar& jar = app().module<Jar>();
  refresh(jar);
  if (k.jar_generation == jar.generation) return k.cookies;
  curl_easy_setopt(k.h, CURLOPT_COOKIELIST, "ALL");
  for (const std::string& line : jar.lasting)
    curl_easy_setopt(k.h, CURLOPT_COOKIELIST, line.c_str());
  k.jar_generation = jar.generation;
  k.cookies = cookie_lines(k.h);
  return k.cookies;
}

// The jar as a file would hold it, its changes not yet written included.
std::string jar_text() {
  Jar& jar = app().module<Jar>();
  refresh(jar);
  std::string text;
  for (const std::string& line : applied(jar.file_lines, jar.pending)) text += line + '\n';
  return text;
}

// A POST body that the library can read once and never rewind. libcurl sends
// a request again on a fresh connection when a kept one dies before any
// answer byte; the service may have acted on it by then (a text reaching the
// customer twice). Without a rewind that second send fails instead.
std::size_t read_once(char* out, std::size_t size, std::size_t nmemb, void* arg) {
  auto* rest = static_cast<std::string_view*>(arg);
  const std::size_t n = std::min(size * nmemb, rest->size());
  std::copy_n(rest->data(), n, out);
  rest->remove_prefix(n);
  return n;
}

std::string cut(std::string_view text, std::size_t capacity) {
  return std::string(text.substr(0, capacity ? std::min(text.size(), capacity - 1) : 0));
}

int transfer(Kind kind, const std::string& url, const std::string* body,
             curl_mime* (*make_form)(CURL*, void*), void* form_arg, std::string& out_header,
             std::string& out_body, std::size_t body_capacity, std::size_t header_capacity) {
  NetState& st = net_state();
  // With no host ("https:///cgi-bin/…": no session yet) libcurl would take the
  // path's first segment for one and ask the name servers, and a stop would
  // wait for their answer.
  if (net_detail::origin_of(url).ends_with("://")) {
    write_log("web request to " + url.substr(0, url.find('?')) + " has no host: not sent");
    return 0;
  }
  // The 1-ms post gives up before a handshake ends; on a kept connection it
  // would reach the service. Its handle is a new one, as its connection.
  const bool kept = kind != Kind::kPostNowait;
  net_detail::KeptHandle k =
      kept ? net_detail::take_handle() : net_detail::KeptHandle{curl_easy_init(), 0, {}};
  CURL* h = k.h;
  if (!h) return 0;
  curl_slist* headers = nullptr;
  for (const std::string& line : header_lines(kind))
    headers = curl_slist_append(headers, line.c_str());
  CollectBuffer got_body{{}, st.max_web_answer, false}, got_header{{}, st.max_web_answer, false};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_COOKIESESSION, 1L);
  // The jar is read by load_jar under the lock rather than at transfer start,
  // and named for writing only once it is known to change. A kept handle has
  // its cookie engine on from when it was made.
  if (!kept) curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kind == Kind::kPostNowait ? 1L : st.web_timeout_ms);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  net_detail::apply_tls(h);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &got_body);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &got_header);
  curl_mime* form = nullptr;
  std::string_view unsent = body ? std::string_view(*body) : std::string_view();
  if (kind == Kind::kGet) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (kind == Kind::kUpload) {
    form = make_form(h, form_arg);
    curl_easy_setopt(h, CURLOPT_MIMEPOST, form);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, read_once);
    curl_easy_setopt(h, CURLOPT_READDATA, &unsent);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  std::vector<std::string> before;
  {
    std::lock_guard g(st.jar_lock);
    before = load_jar(k);
  }
  if (st.web_watch) st.web_watch(url, WebPhase::kStarted);
  CURLcode code = CURLE_OK;
  const bool whole =
      net_detail::perform(h, url, kept ? net_detail::Reuse::kKept : net_detail::Reuse::kFresh,
                          /*stop_aware=*/true, &code);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  // An answer past the bound, packed or unpacked, is refused whole: a cut one
  // would read as a different answer.
  int result = 1;
  Unpacked unpacked = inflate_if_gzip(got_body.data, out_body, body_capacity, st.max_web_answer);
  if (unpacked == Unpacked::kCorrupt)
    write_log("web answer of " + url.substr(0, url.find('?')) + ": gzip body does not inflate");
  if (got_body.overflow || unpacked == Unpacked::kTooLarge) {
    write_log("web answer of " + url.substr(0, url.find('?')) + " is larger than " +
              std::to_string(st.max_web_answer) + " bytes: refused");
    result = 0;
  }
  // An answer that broke off after it began (fewer bytes than it announced,
  // the connection failing or the time running out part-way) would pass for a
  // whole, shorter one. The 1-ms post gives up part-way by design.
  if (whole && code != CURLE_OK && status != 0 && kind != Kind::kPostNowait && result == 1) {
    write_log("web answer of " + url.substr(0, url.find('?')) +
              " broke off: " + curl_easy_strerror(code));
    result = 0;
  }
  if (!whole) result = 0;
  if (result == 0) out_body.clear();
  out_header = result ? cut(got_header.data, header_capacity) : std::string();
  {
    std::lock_guard g(st.jar_lock);
    // Only a Set-Cookie line changes what the handle holds; reading its
    // cookies back costs about as much as the rest of the bookkeeping.
    if (got_header.overflow || sets_cookies(got_header.data)) {
      const std::vector<std::string> cs_after = cookie_lines(h);
      const std::vector<Change> cs = changes(before, cs_after);
      if (!cs.empty()) {
        merge(app().module<Jar>(), cs);
        k.jar_generation = 0;  // holds more or less than the jar now
      }
    }
    if (!kept) curl_easy_cleanup(h);
  }
  if (kept) net_detail::give_back_handle(std::move(k));
  curl_slist_free_all(headers);
  curl_mime_free(form);
  if (st.web_watch) st.web_watch(url, WebPhase::kRead);
  return result;
}

struct UploadForm {
  const std::string* request;
  const std::string* path;
  const std::string* pass_ticket;
  std::string ticket;
};

void add_part(curl_mime* form, const char* name, const std::string& value) {
  curl_mimepart* p = curl_mime_addpart(form);
  curl_mime_name(p, name);
  curl_mime_data(p, value.data(), value.size());
}

void add_file_part(curl_mime* form, const char* name, const std::string& path, const char* type) {
  curl_mimepart* p = curl_mime_addpart(form);
  curl_mime_name(p, name);
  // A file that cannot be read goes out as an empty part.
  if (::access(path.c_str(), R_OK) == 0) {
    curl_mime_filedata(p, path.c_str());
  } else {
    curl_mime_data(p, "", 0);
    curl_mime_filename(p, std::filesystem::path(path).filename().c_str());
  }
  if (type) curl_mime_type(p, type);
}

curl_mime* make_upload_form(CURL* h, void* arg) {
  auto* u = static_cast<UploadForm*>(arg);
  UploadType kind = mime_of_path(*u->path);
  std::error_code ec;
  auto size = std::filesystem::file_size(*u->path, ec);
  curl_mime* form = curl_mime_init(h);
  add_part(form, "id", "WU_FILE_0");
  add_file_part(form, "name", *u->path, nullptr);
  add_part(form, "type", kind.mime);
  add_part(form, "lastModifiedDate", "Wed Aug 28 2013 10:05:05 GMT+0800");
  add_part(form, "size", std::to_string(ec ? 0 : size));
  add_part(form, "mediatype", kind.media_type);
  add_part(form, "uploadmediarequest", *u->request);
  add_part(form, "webwx_data_ticket", u->ticket);
  add_part(form, "pass_ticket", *u->pass_ticket);
  add_file_part(form, "filename", *u->path, kind.mime);
  return form;
}

}  // namespace

std::size_t collect_body(char* ptr, std::size_t size, std::size_t nmemb, void* userdata) {
  auto* buf = static_cast<CollectBuffer*>(userdata);
  std::size_t n = size * nmemb;
  std::size_t limit = buf->limit ? buf->limit : net_state().max_web_answer;
  if (n > limit || buf->data.size() > limit - n) {
    buf->overflow = true;
    return 0;
  }
  try {
    buf->data.append(ptr, n);
  } catch (const std::bad_alloc&) {
    net_detail::print("not enough memory (realloc returned NULL)\n");
    return 0;
  }
  return n;
}

Unpacked inflate_if_gzip(std::string_view body, std::string& out, std::size_t capacity,
                         std::size_t bound) {
  out.clear();
  if (body.size() < 3 || static_cast<unsigned char>(body[0]) != 0x1F ||
      static_cast<unsigned char>(body[1]) != 0x8B || static_cast<unsigned char>(body[2]) != 0x08) {
    out = cut(body, capacity);
    return Unpacked::kPlain;
  }
  if (body.size() > std::numeric_limits<uInt>::max()) return Unpacked::kTooLarge;
  z_stream z{};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  int rc = inflateInit2(&z, 47);
  if (rc != Z_OK) {
    net_detail::print("inflateInit2 error:%d\n", rc);
    return Unpacked::kCorrupt;
  }
  const std::size_t keep = capacity ? capacity - 1 : 0;
  // Room for the whole text at once, by the size the gzip trailer gives
  // (modulo 2^32), within what deflate can expand to: a large answer then
  // grows in place rather than being copied at every doubling.
  constexpr std::size_t kMaxDeflateRatio = 1032;
  std::size_t said = 0;
  for (std::size_t i = 1; i <= 4 && i <= body.size(); ++i)
    said = said << 8 | static_cast<unsigned char>(body[body.size() - i]);
  out.reserve(std::min({said, keep, body.size() * kMaxDeflateRatio}));
  std::size_t total = 0;
  Unpacked result = Unpacked::kInflated;
  unsigned char step[kInflateStep];
  for (;;) {
    z.next_out = step;
    z.avail_out = kInflateStep;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
      result = Unpacked::kCorrupt;
      break;
    }
    std::size_t produced = kInflateStep - z.avail_out;
    total += produced;
    if (total > bound) {
      result = Unpacked::kTooLarge;
      break;
    }
    out.append(reinterpret_cast<char*>(step),
               std::min(produced, keep - std::min(keep, out.size())));
    // A step that leaves room unused has taken all there was. Past what the
    // caller keeps, the stream is still run to check the bound.
    if (z.avail_out != 0) break;
  }
  inflateEnd(&z);
  if (result != Unpacked::kInflated) out.clear();
  return result;
}

UploadType mime_of_path(std::string_view path) {
  if (path.find("jpg") != std::string_view::npos) return {"image/jpeg", "pic"};
  if (path.find("png") != std::string_view::npos) return {"image/png", "pic"};
  if (path.find("bmp") != std::string_view::npos) return {"image/bmp", "pic"};
  if (path.find("mp3") != std::string_view::npos) return {"audio/mp3", "doc"};
  return {"application/octet-stream", "doc"};
}

std::string jar_data_ticket(std::string_view jar) {
  std::string value;
  if (!cut_between(jar, "webwx_data_ticket\t", "\n", value)) {
    long at = find_after(jar, "webwx_data_ticket\t");
    if (at < 0) return {};
    value.assign(jar.substr(static_cast<std::size_t>(at)));
  }
  if (!value.empty() && value.back() == '\r') value.pop_back();
  return value;
}

int curl_get(const std::string& url, std::string& out_header, std::string& out_body,
             std::size_t body_capacity, std::size_t header_capacity) {
  return transfer(Kind::kGet, url, nullptr, nullptr, nullptr, out_header, out_body, body_capacity,
                  header_capacity);
}

int curl_post(const std::string& url, const std::string& body, std::string& out_header,
              std::string& out_body, std::size_t body_capacity, std::size_t header_capacity) {
  return transfer(Kind::kPost, url, &body, nullptr, nullptr, out_header, out_body, body_capacity,
                  header_capacity);
}

int curl_post_nowait(const std::string& url, const std::string& body, std::string& out_header,
                     std::string& out_body, std::size_t body_capacity,
                     std::size_t header_capacity) {
  return transfer(Kind::kPostNowait, url, &body, nullptr, nullptr, out_header, out_body,
                  body_capacity, header_capacity);
}

int curl_upload_media(const std::string& upload_request, const std::string& url,
                      const std::string& path, const std::string& pass_ticket,
                      std::string& out_header, std::string& out_body, std::size_t body_capacity,
                      std::size_t header_capacity) {
  UploadForm form{&upload_request, &path, &pass_ticket, {}};
  {
    std::lock_guard g(net_state().jar_lock);
    form.ticket = jar_data_ticket(jar_text().substr(0, kJarReadLimit));
  }
  return transfer(Kind::kUpload, url, nullptr, make_upload_form, &form, out_header, out_body,
                  body_capacity, header_capacity);
}

}  // namespace mirvo
