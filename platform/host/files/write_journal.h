// What a write to an image file or device keeps before it is made: the bytes it replaces, so that
// the run can put them back. The undo journal of the run is one; the host's file layer writes
// through whichever is active and knows nothing else of it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/internal_only.h"

namespace pc::host {

class WriteJournal {
 public:
  virtual ~WriteJournal() = default;
  // Keeps the bytes at `offset` of the file `st` (`size` bytes long, opened as `path`) before
  // they are overwritten with `new_bytes` (as many), one change per `unit` bytes, and flushes it
  // all to the disk. False when that could not be done: the change must then not be made.
  virtual bool Record(const struct stat& st, std::uint64_t size, const std::string& path,
                      std::uint64_t offset, std::span<const std::uint8_t> old_bytes,
                      std::span<const std::uint8_t> new_bytes, std::size_t unit) = 0;
  // Why it failed, else empty.
  virtual const std::string& failure() const = 0;
};

// The journal that image writes go through (null: none), set by the run for the time a machine
// runs.
WriteJournal* ActiveWriteJournal();
void SetActiveWriteJournal(WriteJournal* journal);

}  // namespace pc::host
