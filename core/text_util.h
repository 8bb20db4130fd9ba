#pragma once
// Text forms: UTF-16 (std::u16string) for user-facing and request-building text,
// narrow text in the local code page (GB18030, a superset of GBK) for tables,
// files and buffers, and UTF-8 on the wire.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mirvo {

// The local code page.
inline constexpr const char* kLocalCodePage = "GB18030";

// Buffer forms. ansi_to_wide converts at most n units into out (n + 1 units);
// out[n] is always 0. Returns the number of units written.
int ansi_to_wide(const char* text, int n, char16_t* out);
// Converts into out (capacity bytes, terminator included; the text is cut at a
// character boundary when it does not fit). 0 for a null input, else 1.
int wide_to_ansi(const char16_t* text, char* out, std::size_t capacity);
// In-place conversions: a result that does not fit `capacity` (terminator
// included) leaves the buffer unchanged.
void ansi_to_utf8_in_place(char* buffer, std::size_t capacity);
void utf8_to_ansi_in_place(char* buffer, std::size_t capacity);

// String forms. Invalid input becomes U+FFFD (or '?' in the local code page).
std::u16string ansi_to_wide(std::string_view ansi);
std::string wide_to_ansi(std::u16string_view wide);
std::string ansi_to_utf8(std::string_view ansi);
std::string utf8_to_ansi(std::string_view utf8);
std::u16string utf8_to_wide(std::string_view utf8);
std::string wide_to_utf8(std::u16string_view wide);
// Appends the UTF-8 form of one code point (the caller checks it is valid).
void append_utf8(std::string& out, char32_t c);

// Bytes of the local-code-page character starting at s[i] (1, 2 or 4); may
// reach past the end of `s` when `s` ends inside that character.
std::size_t ansi_char_len(std::string_view s, std::size_t i);
// Where `needle` first starts on a character boundary of local-code-page text
// `s`, searching from `from` (itself a boundary); npos when nowhere. A plain
// find can stop inside a double-byte character: its second byte may be '[',
// '\\' or another ASCII delimiter.
std::size_t ansi_find(std::string_view s, std::string_view needle, std::size_t from = 0);
// Length of the longest prefix of `s` of at most max_bytes that ends on a
// character boundary (local code page / UTF-8 / UTF-16).
std::size_t ansi_prefix(std::string_view s, std::size_t max_bytes);
std::size_t utf8_prefix(std::string_view s, std::size_t max_bytes);
std::size_t wide_prefix(std::u16string_view s, std::size_t max_units);
// Not empty, and nothing but the digits 0-9.
bool all_digits(std::string_view s);
// Decimal value the way the stored texts and edits are read: leading blanks
// skipped, an optional sign, then digits up to the first other character; no
// digits give 0 and values beyond int are clamped.
int decimal_value(std::string_view text);
// `s` without leading and trailing ASCII blanks (space, tab, CR, LF).
std::string_view trim_blanks(std::string_view s);
// `s` with ASCII letters in lower case; other bytes unchanged.
std::string ascii_lower(std::string s);
// `s` cut to max_bytes on a local code page character boundary.
std::string cut_ansi(std::string_view s, std::size_t max_bytes);
// Copies `s` into a fixed buffer of `capacity` bytes (terminator included),
// cut at a local code page character boundary.
void copy_ansi(char* out, std::size_t capacity, std::string_view s);

std::u16string url_encode_component(std::u16string_view text);

// Writes the Base64 text and its terminator to out (4 * ceil(n / 3) + 1 bytes);
// returns its length.
int base64_encode(const unsigned char* data, std::size_t n, char* out);
std::string base64_encode(std::string_view data);

class CMD5Checksum {
 public:
  CMD5Checksum();
  ~CMD5Checksum();
  CMD5Checksum(const CMD5Checksum&) = delete;
  CMD5Checksum& operator=(const CMD5Checksum&) = delete;
  void update(const void* data, std::size_t n);
  std::array<unsigned char, 16> finalize();
  static std::string hex(const std::array<unsigned char, 16>& digest);

 private:
  void* ctx_;
};

std::string md5_hex(const void* data, std::size_t n);
inline std::string md5_hex(std::string_view s) { return md5_hex(s.data(), s.size()); }

// Offset just past the first occurrence of needle in haystack, or -1 (also for
// an empty needle or haystack).
long find_after(const char* haystack, const char* needle);
long find_after(std::string_view haystack, std::string_view needle);

// The text between the end of `key` and the next `terminator` (searched from the
// key), or false when either is missing.
bool cut_between(std::string_view text, std::string_view key, std::string_view terminator,
                 std::string& out);

// Appends "HH:MM:SS\r\n<text>\r\n" to the diagnostic log under log_lock.
void write_log(std::string_view text);
// With `on`, write_log also copies each message to standard error, in UTF-8
// (local-code-page text converted), for an operator who asked to see it, each
// line after `line_prefix` (a string literal: the journal's debug level).
void echo_log_to_stderr(bool on, const char* line_prefix = "");

// Hands a notice (at most 1,999 units) to the running front end.
void post_main_notice(std::u16string_view text);

// u"" literals for narrow local-code-page literals.
inline std::string A(std::u16string_view w) { return wide_to_ansi(w); }

}  // namespace mirvo
