// What the host puts right when a signal ends the run: the terminal given back, the temporary
// files removed, exit 128 + the signal; and the memory faults of a shrinking memory image.
#pragma once

#include <cstddef>
#include <string>

#include "platform/internal_only.h"

namespace pc::host {

// Installs the handlers for every signal that ends a program (INT, TERM, HUP, QUIT, PIPE, SEGV,
// BUS, FPE, ILL, ABRT) and ignores SIGXFSZ, so that a write past the file-size limit fails as
// the write it is. Each handler restores the terminal, removes the registered temporary files
// and ends the process with 128 + the signal (or, where a handler was there before, such as a
// sanitizer's, hands the signal to it). Later calls do nothing.
void InstallFatalSignalHandlers();
// In a child process the host forked: every such signal back to its default action, so that the
// child's death is its own. Its parent's handlers would give back the terminal the parent still
// uses and remove the parent's temporary files (a --report in the making among them).
void DefaultFatalSignalsInChild();

// What gives the terminal back, async-signal-safe; null: nothing to restore.
void SetTerminalRestore(void (*restore)());

// A temporary file the run is making, removed when a signal ends the run. With
// `keep_after_disk_write`, it stays once a disk write may have happened since it was registered
// (it may hold the only copy of what the write replaced). Returns a slot for
// UnregisterTemporary, or -1 when every slot is taken (the file is then not removed).
int RegisterTemporary(const std::string& path, bool keep_after_disk_write = false);
// The file was renamed or removed by the run itself.
void UnregisterTemporary(int slot);
// A disk write is about to be made (see keep_after_disk_write); and, after it, that nothing was
// written after all (refused as write-protected, or read back unchanged).
void NoteDiskWrite();
void ForgetDiskWrite();

// Runs access(context) and returns true; false when it touched a page of [begin, begin+length)
// that the file behind a shared mapping no longer has (SIGBUS: the file was truncated), in which
// case the access did not happen.
bool GuardedMappingAccess(const void* begin, std::size_t length, void (*access)(void*),
                          void* context);

}  // namespace pc::host
