#pragma once
// Reading chat-record files back: the list of an account's files and one file
// turned into coloured runs of text. The viewer window and the records command
// both draw from these, so a conversation reads the same in either.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mirvo {

inline constexpr std::size_t kRecordListMax = 5000;       // files listed per folder
inline constexpr std::size_t kRecordShowBytes = 3000000;  // bytes of one file shown
inline constexpr std::size_t kRecordTextMax = 14900;      // UTF-16 units of one message
inline constexpr std::size_t kRecordHeadBytes = 4096;     // holds the three header lines

inline constexpr std::uint32_t kRecordContactRgb = 0x63BF45;  // RGB(99, 191, 69)
inline constexpr std::uint32_t kRecordOwnRgb = 0x3B86EB;      // RGB(59, 134, 235)
inline constexpr std::uint32_t kRecordTextRgb = 0x000000;

struct RecordFile {
  std::string name;  // file name in the folder, as the file system gives it
  // The file's first bytes (at most kRecordHeadBytes): its header lines. The
  // conversation itself is read again when it is shown.
  std::string head;
};

// The regular files of `folder` in enumeration order; a missing folder gives
// none. Beyond kRecordListMax files the newest kRecordListMax (by modification
// time, newest first) are kept and the rest are logged as left out.
std::vector<RecordFile> list_record_files(const std::string& folder);

// The first kRecordShowBytes of folder/name, cut at a character boundary.
// False when the file cannot be read.
bool read_record_file(const std::string& folder, const std::string& name, std::string& out);

enum class RunKind {
  kDate,     // a day's date line, preceded by the pad
  kContact,  // sender line of the contact's own messages
  kOwn,      // sender line of the account's messages
  kText,     // a message text
};

struct RecordRun {
  RunKind kind;
  std::uint32_t rgb;    // 0xRRGGBB
  std::u16string text;  // line breaks as LF; ends with the run's own breaks
};

// Renders a record file's bytes (local code page): the header and the opening
// line break skipped, then date lines with `pad` spaces before them, and for
// each entry its sender line (green when it begins with the file's name line,
// blue otherwise) and its text. An entry without a line break, a date or entry
// whose closing marker is missing, and stray markers are left out.
std::vector<RecordRun> render_record(std::string_view file_bytes, int pad);

// render_record piece by piece, so a pane can show the first screen of a long
// record before the rest is read. `file_bytes` must outlive the renderer.
class RecordRenderer {
 public:
  RecordRenderer(std::string_view file_bytes, int pad);

  // Scans about `bytes` more bytes of the file (a marker or character begun
  // there is read whole) and appends the runs that closed in them to `out`.
  void next(std::size_t bytes, std::vector<RecordRun>& out);
  bool done() const { return pos_ >= bytes_.size(); }

 private:
  enum class Open { kNone, kDate, kEntry };

  std::string_view bytes_;
  std::string name_line_;
  std::u16string pad_text_;
  std::size_t pos_ = 0;
  Open open_ = Open::kNone;
  std::size_t start_ = 0;  // first byte of the text collected since the opening marker
};

// The pad that centres a date line `line_width` wide in a pane `pane_width`
// wide: half the free width counted in spaces of the face in use,
// `space_width` each (never negative).
int record_pad(double pane_width, double line_width, double space_width);

}  // namespace mirvo
