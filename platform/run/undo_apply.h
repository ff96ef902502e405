// --undo-apply: puts back what a run's undo journal (undo_journal.h) says it changed.
#pragma once

#include <string>

#include "platform/internal_only.h"

namespace pc::host {

struct UndoApplied {
  int exit_code = 0;
  std::string out;  // one line per change, then the sums
  std::string err;  // lines without the program name
};

// Every change of the journal at `path`, newest first: put back when the bytes there are still
// what the run wrote, counted as already back when they hold what the run found, and otherwise
// left as they are and reported (put back anyway with `force`). A file that no longer is the one
// the run wrote (another inode, or a device of another size) is left alone unless `force` and its
// size is unchanged. Exit code 0 when nothing was left, kExitUndoIncomplete when something was,
// kExitCannotOpen when the journal cannot be read.
UndoApplied ApplyUndoJournal(const std::string& path, bool force);

}  // namespace pc::host
