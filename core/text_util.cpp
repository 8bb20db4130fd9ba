#include "core/text_util.h"

#include <iconv.h>
#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/app_state.h"

namespace mirvo {

namespace {

// One converter per direction and thread: iconv_t is not thread-safe.
class Converter {
 public:
  // iconv_open reports failure as (iconv_t)-1, not null. A converter in that state makes run()
  // return an empty string, and the destructor skips iconv_close.
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  // Converts; an unconvertible input unit of `unit` bytes becomes `replacement`.
  std::string run(std::string_view in, std::size_t unit, std::string_view replacement) {
    std::string out;
    if (cd_ == reinterpret_cast<iconv_t>(-1) || in.empty()) return out;
    // The converter is reused across calls, so state left by an earlier run is cleared first.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    out.resize(in.size() * 2 + 16);
    char* src = const_cast<char*>(in.data());
    std::size_t src_left = in.size();
    std::size_t done = 0;
    while (src_left > 0) {
      char* dst = out.data() + done;
      std::size_t dst_left = out.size() - done;
      std::size_t rc = iconv(cd_, &src, &src_left, &dst, &dst_left);
      done = out.size() - dst_left;
      if (rc != static_cast<std::size_t>(-1)) break;
      if (errno == E2BIG) {
        // iconv has already moved src and src_left past what it converted, so the loop resumes
        // there without repeating output. dst is recomputed because the resize may move the
        // buffer.
        out.resize(out.size() * 2);
      } else {  // EILSEQ or EINVAL: skip one unit, emit the replacement
        // The bytes after the skipped unit are read as a fresh character. UTF-8 input ending in E4
        // BD stops at E4 as incomplete, then at BD as invalid, so it yields two replacements.
        std::size_t skip = std::min(unit, src_left);
        src += skip;
        src_left -= skip;
        if (out.size() - done < replacement.size() + 8) out.resize(out.size() * 2 + 16);
        std::memcpy(out.data() + done, replacement.data(), replacement.size());
        done += replacement.size();
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
      }
    }
    out.resize(done);
    return out;
  }

 private:
  iconv_t cd_;
};

// The reference stays valid for the life of the thread: entries are not erased, and the converter
// itself lives on the heap. A pair that iconv_open rejected is cached too, and is not tried again.
Converter& converter(const char* to, const char* from) {
  thread_local std::map<std::pair<std::string, std::string>, std::unique_ptr<Converter>> cache;
  auto& slot = cache[{to, from}];
  if (!slot) slot = std::make_unique<Converter>(to, from);
  return *slot;
}

constexpr std::string_view kWideReplacement("\xFD\xFF", 2);  // U+FFFD, little endian

// Bytes 60 4F give the unit 0x4F60 whatever the host byte order. The unsigned char casts stop
// bytes from 0x80 up from sign-extending, and an odd last byte is dropped.
std::u16string bytes_to_u16(const std::string& b) {
  std::u16string w(b.size() / 2, u'\0');
  for (std::size_t i = 0; i < w.size(); ++i)
    w[i] = static_cast<char16_t>(static_cast<unsigned char>(b[2 * i]) |
                                 (static_cast<unsigned char>(b[2 * i + 1]) << 8));
  return w;
}

std::string u16_to_bytes(std::u16string_view w) {
  std::string b(w.size() * 2, '\0');
  for (std::size_t i = 0; i < w.size(); ++i) {
    b[2 * i] = static_cast<char>(w[i] & 0xFF);
    b[2 * i + 1] = static_cast<char>(w[i] >> 8);
  }
  return b;
}

std::string_view cstr(const char* p) { return p ? std::string_view(p) : std::string_view(); }

}  // namespace

std::u16string ansi_to_wide(std::string_view ansi) {
  return bytes_to_u16(converter("UTF-16LE", kLocalCodePage).run(ansi, 1, kWideReplacement));
}

// The skip unit of 2 keeps the input aligned on UTF-16 units after an unpaired surrogate.
std::string wide_to_ansi(std::u16string_view wide) {
  return converter(kLocalCodePage, "UTF-16LE").run(u16_to_bytes(wide), 2, "?");
}

std::string ansi_to_utf8(std::string_view ansi) {
  return converter("UTF-8", kLocalCodePage).run(ansi, 1, "\xEF\xBF\xBD");
}

std::string utf8_to_ansi(std::string_view utf8) {
  return converter(kLocalCodePage, "UTF-8").run(utf8, 1, "?");
}

std::u16string utf8_to_wide(std::string_view utf8) {
  return bytes_to_u16(converter("UTF-16LE", "UTF-8").run(utf8, 1, kWideReplacement));
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string wide_to_utf8(std::u16string_view wide) {
  return converter("UTF-8", "UTF-16LE").run(u16_to_bytes(wide), 2, "\xEF\xBF\xBD");
}

int ansi_to_wide(const char* text, int n, char16_t* out) {
  if (!out || n < 0) return 0;
  std::u16string w = ansi_to_wide(cstr(text));
  std::size_t count = wide_prefix(w, static_cast<std::size_t>(n));
  std::memcpy(out, w.data(), count * sizeof(char16_t));
  // count is below n for a short text or when the cut backs off a surrogate pair, so the text
  // needs its own terminator besides the one at out[n]. Units between the two keep their old
  // content.
  out[count] = 0;
  out[n] = 0;
  return static_cast<int>(count);
}

int wide_to_ansi(const char16_t* text, char* out, std::size_t capacity) {
  if (!text) return 0;
  if (!out || capacity == 0) return 1;
  copy_ansi(out, capacity, wide_to_ansi(std::u16string_view(text)));
  return 1;
}

namespace {
void convert_in_place(char* buffer, std::size_t capacity, bool to_utf8) {
  if (!buffer || capacity == 0) return;
  std::size_t len = strnlen(buffer, capacity);
  std::string_view text(buffer, len);
  std::u16string wide = to_utf8 ? ansi_to_wide(text) : utf8_to_wide(text);
  // Empty means there was no text or no usable converter; either way the buffer stays as it is.
  if (wide.empty()) return;
  std::string target = to_utf8 ? wide_to_utf8(wide) : wide_to_ansi(wide);
  if (target.size() + 1 > capacity) return;  // does not fit: keep the text
  // Clearing the whole buffer supplies the terminator and removes the tail of a longer old text.
  // The source can be overwritten by now because target is a separate string.
  std::memset(buffer, 0, capacity);
  std::memcpy(buffer, target.data(), target.size());
}
}  // namespace

void ansi_to_utf8_in_place(char* buffer, std::size_t capacity) {
  convert_in_place(buffer, capacity, true);
}

void utf8_to_ansi_in_place(char* buffer, std::size_t capacity) {
  convert_in_place(buffer, capacity, false);
}

// The caller must keep i below s.size(). In GB18030 a second byte from 0x30 to 0x39 marks a
// four-byte character: 81 30 81 30 gives 4, while C4 E3 gives 2.
std::size_t ansi_char_len(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  if (i + 1 < s.size()) {
    auto d = static_cast<unsigned char>(s[i + 1]);
    if (d >= 0x30 && d <= 0x39) return 4;
  }
  return 2;
}

std::size_t ansi_find(std::string_view s, std::string_view needle, std::size_t from) {
  for (std::size_t i = from; i < s.size(); i += ansi_char_len(s, i))
    if (s.substr(i, needle.size()) == needle) return i;
  return std::string_view::npos;
}

std::size_t ansi_prefix(std::string_view s, std::size_t max_bytes) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = ansi_char_len(s, i);
    // The second test drops a character that s itself ends inside, so even text shorter than
    // max_bytes can lose a lone lead byte at its end.
    if (i + len > max_bytes || i + len > s.size()) break;
    i += len;
  }
  return i;
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

int decimal_value(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Holding the value at one above INT_MAX prevents overflow on long digit strings, yet still
    // lets "-2147483648" reach INT_MIN. The clamp after the sign handles the positive case.
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<int>(value);
}

std::string_view trim_blanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n";
  std::size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string cut_ansi(std::string_view s, std::size_t max_bytes) {
  return std::string(s.substr(0, ansi_prefix(s, max_bytes)));
}

// For "a" followed by E4 BD A0 and max_bytes 3, the cut starts at A0, backs over BD and stops at
// E4, giving 1.
std::size_t utf8_prefix(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s.size();
  std::size_t i = max_bytes;
  // Back off continuation bytes so the cut never splits a sequence.
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

std::size_t wide_prefix(std::u16string_view s, std::size_t max_units) {
  if (s.size() <= max_units) return s.size();
  std::size_t i = max_units;
  // A pair is two units, so one step back is enough. It is taken when the unit before the cut is a
  // high surrogate and the one after it a low one.
  if (i > 0 && s[i] >= 0xDC00 && s[i] <= 0xDFFF && s[i - 1] >= 0xD800 && s[i - 1] <= 0xDBFF) --i;
  return i;
}

void copy_ansi(char* out, std::size_t capacity, std::string_view s) {
  if (!out || capacity == 0) return;
  std::size_t n = ansi_prefix(s, capacity - 1);
  std::memcpy(out, s.data(), n);
  out[n] = '\0';
}

std::u16string url_encode_component(std::u16string_view text) {
  static const std::vector<std::string> table = [] {
    std::vector<std::string> t(256);
    char buf[4];
    for (int i = 0; i < 256; ++i) {
      std::snprintf(buf, sizeof buf, "%%%02X", i);
      t[i] = buf;
    }
    return t;
  }();
  std::string out;
  out.reserve(text.size() * 3);
  for (char16_t u : text) {
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')) {
      out += static_cast<char>(u);
    } else if (u == '-' || u == '_' || u == '.' || u == '!' || u == '~' || u == '*' || u == '\'' ||
               u == '(' || u == ')') {
      out += static_cast<char>(u);
    } else if (u == ' ') {
      out += '+';
    } else if (u == 13) {
    } else if (u == 10) {
      // Percent-decoded, this is two backslashes and an n. A carriage return adds nothing, so CR
      // LF gives a single such mark.
      out += "%5c%5cn";
    } else if (u == 9) {
      out += "%5c%5ct";
    } else if (u == '"' || u == '\\') {
      // This decodes to three backslashes before the character; one round of backslash unescaping
      // leaves one backslash and the character.
      out += "%5c%5c%5c";
      out += static_cast<char>(u);
    } else if (u < 128) {
      out += table[u];
    } else if (u < 2048) {
      out += table[0xC0 | (u >> 6)];
      out += table[0x80 | (u & 0x3F)];
    } else {
      out += table[0xE0 | (u >> 12)];
      out += table[0x80 | ((u >> 6) & 0x3F)];
      out += table[0x80 | (u & 0x3F)];
    }
  }
  return std::u16string(out.begin(), out.end());
}

// Each group of up to three bytes is packed into 24 bits and read back as four 6-bit indexes. The
// single byte 4D gives indexes 19 and 16, then padding: "TQ==".
int base64_encode(const unsigned char* data, std::size_t n, char* out) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t o = 0;
  for (std::size_t i = 0; i < n; i += 3) {
    std::uint32_t v = static_cast<std::uint32_t>(data[i]) << 16;
    if (i + 1 < n) v |= static_cast<std::uint32_t>(data[i + 1]) << 8;
    if (i + 2 < n) v |= data[i + 2];
    out[o++] = alphabet[(v >> 18) & 63];
    out[o++] = alphabet[(v >> 12) & 63];
    out[o++] = i + 1 < n ? alphabet[(v >> 6) & 63] : '=';
    out[o++] = i + 2 < n ? alphabet[v & 63] : '=';
  }
  out[o] = '\0';
  return static_cast<int>(o);
}

std::string base64_encode(std::string_view data) {
  // The extra byte is for the terminator the buffer form writes; the resize below removes it
  // again.
  std::string out((data.size() + 2) / 3 * 4 + 1, '\0');
  int len =
      base64_encode(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  out.resize(static_cast<std::size_t>(len));
  return out;
}

CMD5Checksum::CMD5Checksum() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr);
}

CMD5Checksum::~CMD5Checksum() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void CMD5Checksum::update(const void* data, std::size_t n) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n);
}

// Call this once, after the last update: OpenSSL accepts no more data on a finished context until
// it is initialised again.
std::array<unsigned char, 16> CMD5Checksum::finalize() {
  std::array<unsigned char, 16> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest.data(), &len);
  return digest;
}

std::string CMD5Checksum::hex(const std::array<unsigned char, 16>& digest) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string md5_hex(const void* data, std::size_t n) {
  CMD5Checksum sum;
  sum.update(data, n);
  return CMD5Checksum::hex(sum.finalize());
}

long find_after(std::string_view haystack, std::string_view needle) {
  if (needle.empty() || haystack.empty()) return -1;
  std::size_t pos = haystack.find(needle);
  if (pos == std::string_view::npos) return -1;
  return static_cast<long>(pos + needle.size());
}

long find_after(const char* haystack, const char* needle) {
  return find_after(cstr(haystack), cstr(needle));
}

// With text "a=1;b", key "a=" and terminator ";", start is 2, end is 2 within the remaining "1;b",
// and the length 2 - 1 yields "1". On false, out is left untouched.
bool cut_between(std::string_view text, std::string_view key, std::string_view terminator,
                 std::string& out) {
  long start = find_after(text, key);
  if (start < 0) return false;
  long end = find_after(text.substr(static_cast<std::size_t>(start)), terminator);
  if (end < 0) return false;
  out.assign(text.substr(static_cast<std::size_t>(start), end - terminator.size()));
  return true;
}

namespace {

std::atomic<bool> log_echo{false};
std::atomic<const char*> log_echo_prefix{""};

// Strict UTF-8: lead bytes with their continuation bytes, nothing else.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
    // The length test comes before the loop below, so a sequence cut off by the end of s is
    // rejected without reading past it.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

}  // namespace

void echo_log_to_stderr(bool on, const char* line_prefix) {
  log_echo_prefix = line_prefix;
  log_echo = on;
}

void write_log(std::string_view text) {
  if (log_echo.load()) {
    // Log texts come in either form; a terminal shows UTF-8.
    std::string shown = valid_utf8(text) ? std::string(text) : ansi_to_utf8(text);
    // The journal reads a level per line.
    if (const std::string prefix = log_echo_prefix.load(); !prefix.empty()) {
      for (std::size_t at = shown.find('\n'); at != std::string::npos;
           at = shown.find('\n', at + 1))
        shown.insert(at + 1, prefix);
      shown.insert(0, prefix);
    }
    std::fprintf(stderr, "%.*s\n", static_cast<int>(shown.size()), shown.data());
  }
  AppState& s = app();
  std::tm now = local_now();
  char stamp[100];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &now);
  std::lock_guard g(s.log_lock);
  FILE* f = std::fopen(s.log_file_name.c_str(), "a+");
  if (!f) return;
  std::fputs(stamp, f);
  std::fputs("\r\n", f);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputs("\r\n", f);
  std::fclose(f);
}

void post_main_notice(std::u16string_view text) {
  // wide_prefix keeps the cut from splitting a surrogate pair, so a long notice may end at 1,998
  // units.
  app().post_notice(std::u16string(text.substr(0, wide_prefix(text, 1999))));
}

}  // namespace mirvo
