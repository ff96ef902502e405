// A cylinder/head/sector address in the forms the PC keeps it: the BIOS disk service's registers
// and the three bytes of a partition entry, which hold it the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/layout/boot_sector.h"

namespace pc::layout {

// A C/H/S address as a partition entry or the BIOS register form holds it; sectors count from 1.
struct ChsAddress {
  std::uint32_t cylinder = 0;
  std::uint32_t head = 0;
  std::uint32_t sector = 0;
  friend bool operator==(const ChsAddress&, const ChsAddress&) = default;
};

// The register form: CL = sector in bits 0-5 with cylinder bits 8-9 in bits 6-7, CH = cylinder
// bits 0-7, DH = head.
constexpr ChsAddress ChsOfRegisters(std::uint8_t cl, std::uint8_t ch, std::uint8_t dh) {
  return {(std::uint32_t{cl & 0xC0u} << 2) | ch, dh, cl & 0x3Fu};
}
constexpr std::uint8_t RegisterCl(const ChsAddress& a) {
  return static_cast<std::uint8_t>((a.sector & 0x3F) | ((a.cylinder >> 2) & 0xC0));
}
constexpr std::uint8_t RegisterCh(const ChsAddress& a) {
  return static_cast<std::uint8_t>(a.cylinder & 0xFF);
}

// The three bytes of a partition entry's address: DH, CL, CH of the register form.
constexpr ChsAddress ReadChs(std::span<const std::uint8_t> bytes, std::size_t at) {
  return ChsOfRegisters(bytes[at + 1], bytes[at + 2], bytes[at]);
}
constexpr void WriteChs(std::span<std::uint8_t> bytes, std::size_t at, const ChsAddress& a) {
  bytes[at] = static_cast<std::uint8_t>(a.head);
  bytes[at + 1] = RegisterCl(a);
  bytes[at + 2] = RegisterCh(a);
}

// Where logical sector `lba` lies on a disk of `heads` x `sectors` per track. Past the last
// cylinder C/H/S can tell, the customary address of that cylinder's last sector.
constexpr ChsAddress ChsOfLba(std::uint64_t lba, std::uint32_t heads, std::uint32_t sectors) {
  std::uint64_t cylinder = lba / sectors / heads;
  if (cylinder >= kMaxCylinders) return {kMaxCylinders - 1, heads - 1, sectors};
  return {static_cast<std::uint32_t>(cylinder), static_cast<std::uint32_t>(lba / sectors % heads),
          static_cast<std::uint32_t>(lba % sectors + 1)};
}

}  // namespace pc::layout
