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
// left as they are and reported (put back anyway with `force`, which skips that check and no
// other). A journal is taken only when it is the caller's: a regular file reached by no link,
// owned by the caller, writable by no one else, and sealed with the caller's undo key (one of
// version 1, which has no seal, only with `force`); kExitUndoIncomplete and one line naming why
// otherwise. Each image is opened once, by no link it was not at the run, and is checked and
// written through that one open file: one that no longer is the one the run wrote (another
// inode, or another device, or another size) is left alone. Exit code 0 when nothing was left,
// kExitUndoIncomplete when something was, kExitCannotOpen when the journal cannot be read.
UndoApplied ApplyUndoJournal(const std::string& path, bool force);

}  // namespace pc::host
