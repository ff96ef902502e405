// Conventional memory: 1 MiB from linear 0, empty or a memory image file mapped shared.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/api/bios.h"
#include "platform/api/exit_codes.h"
#include "platform/internal_only.h"

namespace pc::host {

inline constexpr std::uint32_t kConventionalMemoryBytes = 0x100000;
inline constexpr std::uint32_t kBaseMemoryLinear = 0x413;  // 0040:0013

// A memory image file as the machine found it when it was built, under which the undo journal
// files the stores into it.
struct MemoryFile {
  std::string path;
  struct stat identity {};  // its identity and size when the machine was built
  std::uint64_t size = 0;
};

class MemoryImage {
 public:
  virtual ~MemoryImage() = default;

  // An empty machine: zeros, with 640 at 0040:0013.
  static std::unique_ptr<MemoryImage> Empty();
  // The file mapped shared (it may be the live RAM file of a running emulator). A file shorter
  // than 1 MiB answers reads past its end with FFh and refuses stores there. On failure returns
  // null and `error` (kExitCannotOpen). `read_only` (--read-only): opened O_RDONLY and mapped
  // without write access, so every store is refused.
  static std::unique_ptr<MemoryImage> Open(const std::string& path, HostError& error,
                                           bool read_only = false);

  virtual std::uint8_t Read(std::uint32_t linear) const = 0;
  // Stores 1 to 8 bytes as one atomic change; refused (false) when they cross an 8-byte boundary
  // or lie outside the image.
  virtual bool Store(std::uint32_t linear, std::span<const std::uint8_t> bytes) = 0;
  // True when Store would take `size` bytes at `linear` (checked before the undo journal keeps
  // the bytes a store replaces).
  virtual bool Storable(std::uint32_t linear, std::size_t size) const = 0;
  virtual SwapResult CompareAndSwap8(std::uint32_t linear,
                                     std::span<const std::uint8_t, 8> expected,
                                     std::span<const std::uint8_t, 8> desired) = 0;

  // The bytes from linear 0 that the image holds, and whether the program read past them (where
  // every byte reads FFh, so that a check there saw no memory at all).
  virtual std::uint32_t held_bytes() const = 0;
  bool read_past_end() const { return read_past_end_; }

  // --memory-kb: the base-memory count reported in place of the word at 0040:0013, which stays
  // as the image holds it.
  void set_base_memory_kb(std::optional<std::uint16_t> kb) { base_memory_kb_ = kb; }
  std::uint16_t BaseMemoryKb() const {
    if (base_memory_kb_) return *base_memory_kb_;
    return static_cast<std::uint16_t>(Read(kBaseMemoryLinear) | (Read(kBaseMemoryLinear + 1) << 8));
  }

 private:
  std::optional<std::uint16_t> base_memory_kb_;

 protected:
  mutable bool read_past_end_ = false;
};

}  // namespace pc::host
