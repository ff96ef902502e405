// Whole reads and writes on a pipe, a socket or a file that take what the kernel gives a piece at
// a time: the frames between the run, its workers, their children and the archive reader, and
// the report's lines.
#pragma once

#include <cstddef>
#include <string_view>

namespace scan {

// All `size` bytes, through interruptions and short writes; false when a write fails or takes
// nothing (errno says why).
bool WriteFully(int fd, const void* data, std::size_t size);
inline bool WriteFully(int fd, std::string_view text) {
  return WriteFully(fd, text.data(), text.size());
}

// Exactly `size` bytes; false at the end or when a read fails.
bool ReadFully(int fd, void* data, std::size_t size);

}  // namespace scan
