#pragma once
// `mirvo-robot records`: reads an account's chat records without the desktop
// UI, with the same rendering as the viewer window.
#include <ostream>
#include <string>
#include <vector>

namespace mirvo::cli {

// Runs the command with the arguments after "records":
//   [--settings FILE] [--account-folder DIR] [NAME]
// Without NAME it lists the records (nickname, date, time and file, separated
// by tabs, newest first); with NAME it prints each conversation whose nickname
// or file name is NAME. Text goes to `out` in UTF-8; `colour` marks the sender
// lines with terminal colours. Returns the exit code: 0, or 1 for a bad command
// line, a missing account folder or an unknown NAME (reported on `err`).
int run_records(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                bool colour);

}  // namespace mirvo::cli
