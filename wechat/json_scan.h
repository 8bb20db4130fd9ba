#pragma once
// A forward-only reader of JSON text for answers too large to hold as a parse
// tree: the caller walks objects and arrays in text order, decoding only the
// values it keeps and skipping (but still checking) the rest. Strings decode as
// the JSON library decodes them. Any malformed text stops the reader for good.
#include <cstdint>
#include <string>
#include <string_view>

namespace mirvo::wechat {

class JsonScan {
 public:
  explicit JsonScan(std::string_view text);

  // A number as the JSON library keeps it.
  struct Number {
    enum Kind { kInt, kBeyondInt, kDouble } kind = kInt;
    std::int64_t i = 0;
    std::uint64_t u = 0;  // kBeyondInt: the value
    double d = 0;
  };

  bool ok() const { return ok_; }
  // The next value's first character ('{', '[', '"', a digit, ...), or 0 at
  // the end of the text or after an error.
  char peek();

  // Objects: begin_object, then next_key until it returns false.
  bool begin_object();
  // Reads `"key":` (after a ',' when not the first); false at the closing '}'
  // (consumed) or on an error.
  bool next_key(std::string& key);
  // Arrays: begin_array, then has_item before each element.
  bool begin_array();
  // True when an element follows (its ',' consumed); false at the closing ']'
  // (consumed) or on an error.
  bool has_item();

  // Reads a string value (decoded); false when the next value is not a string
  // (it is skipped then) or on an error.
  bool read_string(std::string& out);
  // Reads a number value; false when the next value is not a number (skipped).
  bool read_number(Number& out);
  // Skips one value of any kind, checking it.
  bool skip();
  // Skips one value, checking it, and gives its text.
  bool raw(std::string_view& out);

 private:
  void fail() { ok_ = false; }
  // Steps into a container opened by `bracket`.
  bool open(char bracket);
  // Steps over the separator before the next element; false (having stepped
  // out) at `close`, or on an error.
  bool element_follows(char close);
  void skip_space();
  bool literal(std::string_view word);
  bool string_body(std::string* out);
  bool number_body(Number* out);
  bool skip_value(int depth);

  std::string_view text_;
  std::size_t pos_ = 0;
  bool ok_ = true;
  bool first_ = false;  // the container just opened has had no element yet
};

// What a count field gives (json_int with fallback 0, bounds 0..INT32_MAX).
std::int64_t count_of(const JsonScan::Number& n);

}  // namespace mirvo::wechat
