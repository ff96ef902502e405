// The host memories behind devices/memory.h: empty, or a memory image file mapped shared.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/api/bios.h"
#include "platform/api/exit_codes.h"
#include "platform/devices/memory.h"
#include "platform/devices/run_events.h"
#include "platform/host/files/fd.h"
#include "platform/internal_only.h"

namespace pc::host {

using pc::kBaseMemoryLinear;
using pc::kConventionalMemoryBytes;
using MemoryImage = pc::MemoryDevice;

// A memory image file as the machine found it when it was built, under which the undo journal
// files the stores into it.
struct MemoryFile {
  std::string path;
  struct stat identity {};  // its identity and size when the machine was built
  std::uint64_t size = 0;
};

// An empty machine: zeros, with 640 at 0040:0013.
std::unique_ptr<MemoryDevice> EmptyMemory();
// The file mapped shared (it may be the live RAM file of a running emulator). A file shorter
// than 1 MiB answers reads past its end with FFh and refuses stores there. On failure returns
// null and `error` (kExitCannotOpen). `read_only` (--read-only): opened O_RDONLY and mapped
// without write access, so every store is refused. What the run must hear of later (a store
// whose flush failed) goes to `events`, or to stderr at once without them.
std::unique_ptr<MemoryDevice> OpenMemoryImage(const std::string& path, HostError& error,
                                              bool read_only = false, RunEvents* events = nullptr);
// The same for a file already open as `fd` (fstat `st`; `writable`: opened for writing too), so
// that what is mapped is the very file that was looked at (--undo-apply): never another one by
// its name.
std::unique_ptr<MemoryDevice> MapMemoryImage(const std::string& path, Fd fd, const struct stat& st,
                                             bool writable, HostError& error,
                                             RunEvents* events = nullptr);
}  // namespace pc::host
