// The byte-range locks that QEMU takes on a raw image, taken and tested the same way, so that a
// program never writes a disk that a running QEMU has open and QEMU never starts on one that a
// program is writing.
//
// QEMU 7.2 holds shared (read) open-file-description locks on single bytes of the image file:
// byte 100 + P for each permission P that it uses, and byte 200 + P for each that it will not
// share with another user of the file. P: 0 consistent read, 1 write, 3 resize. Seen in
// /proc/locks while it runs:
//   read-write drive:     100, 101, 201, 203  (reads, writes; shares neither write nor resize)
//   readonly=on:          100, 201, 203       (reads; still lets no one else write)
//   snapshot=on:          100, 201, 203       (on the image itself; writes go to a temporary file)
// A would-be writer is turned away when anyone else holds byte 201 (no other writer allowed) or
// byte 101 (a writer, and this program shares no write). Only a read is never refused: QEMU
// lets readers be.
#pragma once

#include <string>

#include "platform/internal_only.h"

namespace pc::host {

inline constexpr long kQemuPermissionLockBase = 100;
inline constexpr long kQemuNoShareLockBase = 200;
inline constexpr long kQemuConsistentRead = 0, kQemuWrite = 1, kQemuResize = 3;

enum class LockOutcome : std::uint8_t {
  kHeld,    // the writer's locks are held on `fd` (or the file system has no such locks)
  kInUse,   // another process holds the file in a way that forbids another writer
  kFailed,  // the locks could not be taken for another reason (errno)
};

// Takes on `fd` (opened for reading and writing) the locks of a writer that shares no write
// permission, as QEMU's read-write drive does, then tests that no one else holds a lock that
// forbids it. On kInUse the locks taken are given back. They last while the open file
// description does.
LockOutcome TakeWriterLocks(int fd);

// Bytes the lock table holds for a writer (for messages and tests): "100, 101, 201, 203".
std::string WriterLockBytes();

}  // namespace pc::host
