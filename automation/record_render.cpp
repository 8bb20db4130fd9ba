#include "automation/record_render.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "automation/chat_records.h"
#include "core/text_util.h"

namespace mirvo {

namespace {

namespace fs = std::filesystem;

bool read_prefix(const fs::path& path, std::size_t limit, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.resize(limit);
  in.read(out.data(), static_cast<std::streamsize>(limit));
  out.resize(static_cast<std::size_t>(in.gcount()));
  // A file shorter than the limit sets eof and fail, which is no error here: gcount gives the true
  // length, and only bad() reports a failed read.
  return !in.bad();
}

// This range includes '@' (0x40), '[' (0x5B) and ']' (0x5D), so the second byte of a character can
// look like part of a marker; hence the scan moves by whole characters.
bool trail_byte(unsigned char c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE); }
bool digit_byte(unsigned char c) { return c >= 0x30 && c <= 0x39; }
bool lead_byte(unsigned char c) { return c >= 0x81 && c <= 0xFE; }

// Bytes of the character at s[i], read the way the decoder reads it: a lead
// byte not followed by a valid second byte stands alone, so a marker right
// after a damaged character is still found.
std::size_t char_step(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  if (!lead_byte(at(i)) || i + 1 >= s.size()) return 1;
  if (trail_byte(at(i + 1))) return 2;
  // The four-byte form alternates lead and digit bytes: 81 30 81 30 is one character.
  if (digit_byte(at(i + 1)) && i + 3 < s.size() && lead_byte(at(i + 2)) && digit_byte(at(i + 3)))
    return 4;
  return 1;
}

// Line breaks as LF: CR LF and a lone CR each become one LF.
std::u16string lf_breaks(std::u16string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == u'\r') {
      out += u'\n';
      if (i + 1 < s.size() && s[i + 1] == u'\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::vector<RecordFile> list_record_files(const std::string& folder) {
  struct Found {
    fs::path path;
    fs::file_time_type modified;
  };
  std::vector<Found> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, which ends the loop: trouble with one file must not stop the listing.
    std::error_code e;
    // Only regular files: a folder has no record, and a pipe would block the read.
    if (!it->is_regular_file(e)) continue;
    found.push_back({it->path(), it->last_write_time(e)});
  }
  if (found.size() > kRecordListMax) {
    // Orders only the part that is kept; a folder within the limit stays in enumeration order.
    std::partial_sort(found.begin(), found.begin() + kRecordListMax, found.end(),
                      [](const Found& a, const Found& b) { return a.modified > b.modified; });
    write_log("chat records: " + folder + " holds " + std::to_string(found.size()) +
              " files; the " + std::to_string(kRecordListMax) + " newest are listed");
    found.resize(kRecordListMax);
  }
  std::vector<RecordFile> files;
  files.reserve(found.size());
  for (const Found& f : found) {
    RecordFile r{f.path.filename().string(), {}};
    if (read_prefix(f.path, kRecordHeadBytes, r.head)) files.push_back(std::move(r));
  }
  return files;
}

bool read_record_file(const std::string& folder, const std::string& name, std::string& out) {
  if (!read_prefix(fs::path(folder) / name, kRecordShowBytes, out)) return false;
  // A full buffer may end in the middle of a character; a shorter one holds the whole file and
  // needs no cut.
  if (out.size() == kRecordShowBytes) out.resize(ansi_prefix(out, kRecordShowBytes));
  return true;
}

std::vector<RecordRun> render_record(std::string_view bytes, int pad) {
  std::vector<RecordRun> runs;
  RecordRenderer(bytes, pad).next(bytes.size(), runs);
  return runs;
}

RecordRenderer::RecordRenderer(std::string_view bytes, int pad)
    : bytes_(bytes),
      name_line_(split_header(bytes)[0]),
      pad_text_(static_cast<std::size_t>(std::max(pad, 0)), u' ') {
  // The three header lines and the break that opens the first date line.
  for (int i = 0; i < 4; ++i) {
    // With fewer than four breaks the position goes to the end, so done() is true at once and no
    // runs come out.
    const std::size_t end = bytes.find("\r\n", pos_);
    if (end == std::string_view::npos) {
      pos_ = bytes.size();
      return;
    }
    pos_ = end + 2;
  }
}

void RecordRenderer::next(std::size_t budget, std::vector<RecordRun>& runs) {
  const std::string_view bytes = bytes_;
  // Comparing the remainder avoids overflow in pos_ + budget for a huge budget. It cannot wrap,
  // because pos_ never passes the end.
  const std::size_t stop = bytes.size() - pos_ > budget ? pos_ + budget : bytes.size();
  std::size_t i = pos_;
  while (i < stop) {
    const char c = bytes[i];
    if ((c == '@' || c == '#') && i + 3 <= bytes.size() && bytes[i + 2] == c &&
        (bytes[i + 1] == '[' || bytes[i + 1] == ']')) {
      const bool opening = bytes[i + 1] == '[';
      const Open kind = c == '@' ? Open::kDate : Open::kEntry;
      if (opening) {
        // A second opening marker before the close restarts the item, dropping what was collected
        // so far.
        open_ = kind;
        start_ = i + 3;
        i += 3;
        continue;
      }
      if (open_ == kind) {
        const std::string_view text = bytes.substr(start_, i - start_);
        if (kind == Open::kDate) {
          runs.push_back({RunKind::kDate, kRecordTextRgb,
                          pad_text_ + lf_breaks(ansi_to_wide(text)) + u"\n\n"});
        } else if (std::size_t br = text.find("\r\n"); br != std::string_view::npos) {
          const std::string_view sender = text.substr(0, br);
          const bool contact = sender.starts_with(name_line_);
          runs.push_back({contact ? RunKind::kContact : RunKind::kOwn,
                          contact ? kRecordContactRgb : kRecordOwnRgb,
                          lf_breaks(ansi_to_wide(sender)) + u"\n"});
          std::u16string message = ansi_to_wide(text.substr(br + 2));
          // The limit is applied before lf_breaks, so a CR LF still counts as two units.
          message.resize(wide_prefix(message, kRecordTextMax));
          runs.push_back({RunKind::kText, kRecordTextRgb, lf_breaks(message) + u"\n\n"});
        }
        open_ = Open::kNone;
        i += 3;
        continue;
      }
      // A closing marker of the other kind is part of the text.
    }
    i += char_step(bytes, i);
  }
  pos_ = i;
}

int record_pad(double pane_width, double line_width, double space_width) {
  if (!(space_width > 0) || !(pane_width > line_width)) return 0;
  return static_cast<int>((pane_width - line_width) / 2 / space_width + 0.5);
}

}  // namespace mirvo
