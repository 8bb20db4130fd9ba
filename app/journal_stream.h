#pragma once
// Standard error as systemd's journal reads it: a line that starts with a
// priority ("<3>" error, "<4>" warning, "<7>" debug) becomes an entry of that
// level, so `journalctl -p warning` finds the robot's warnings.
namespace mirvo::cli {

// True when `fd` is the stream systemd connected to the journal: the
// variable JOURNAL_STREAM (`value`, "DEVICE:INODE") names its device and
// inode. A child whose standard error was sent elsewhere inherits the
// variable, so the variable alone is not enough.
bool is_journal_stream(int fd, const char* value);

}  // namespace mirvo::cli
