// Conventional memory as the PC sees it: 1 MiB from linear 0, whatever holds it (zeros of the
// machine's own, or a memory image file mapped shared).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/api/bios.h"
#include "platform/internal_only.h"

namespace pc {

inline constexpr std::uint32_t kConventionalMemoryBytes = 0x100000;
inline constexpr std::uint32_t kBaseMemoryLinear = 0x413;  // 0040:0013

class MemoryDevice {
 public:
  virtual ~MemoryDevice() = default;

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

}  // namespace pc
