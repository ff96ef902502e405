// Shared helpers of the trawler tests: scripted runs, screens, planted signatures.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/api/bios.h"
#include "platform/api/program.h"
#include "tests/support/images.h"
#include "trawler/program.h"
#include "trawler/virus_table.h"

namespace trawler::testing {

// Where the fixed disks of MakeFixedDisk hold their one partition.
inline constexpr std::uint64_t kPartitionLba = testsupport::kFixedDiskPartitionStart;
inline constexpr std::uint64_t kPartitionByteOffset = kPartitionLba * 512;

// Where the tests plant a signature: inside the boot code of both record kinds, clear of the BPB
// and of the partition table.
inline constexpr std::size_t kPlantOffset = 200;

inline const std::string kTitleRow =
    "Partition & Boot Virus Search Utility - Version 1.0, free for archivists";

inline std::string RuleRow() {
  std::string rule;
  for (int i = 0; i < 64; ++i) rule += "\u2500";
  return rule;
}

inline pc::RunResult Trawler(const std::vector<std::string>& args) {
  return pc::RunScripted(kTrawlerProgram, args);
}

// Rows `first` to `last` (1-based) of the final screen.
inline std::vector<std::string> Rows(const pc::RunResult& r, int first, int last) {
  std::vector<std::string> rows;
  for (int row = first; row <= last; ++row) rows.push_back(r.Row(row));
  return rows;
}

// The screen as text, for failure messages.
inline std::string Screen(const pc::RunResult& r) {
  std::string out;
  for (int row = 1; row <= 25; ++row) out += r.Row(row) + "\n";
  return out + "stderr: " + r.stderr_text;
}

// The bytes of the signature of `record`.
inline std::vector<std::uint8_t> SignatureBytes(const VirusRecord& record) {
  const String255 bytes = HexToBytes(String255(record.Signature.view()));
  return {bytes.bytes().begin(), bytes.bytes().end()};
}
// The bytes of the signature of record `number` (1 to kVirusCount).
inline std::vector<std::uint8_t> SignatureBytes(int number) {
  return SignatureBytes(VirusTable.at(static_cast<std::size_t>(number - 1)));
}

inline std::vector<std::uint8_t> HexBytes(const std::string& hex) {
  const String255 bytes = HexToBytes(String255(hex));
  return {bytes.bytes().begin(), bytes.bytes().end()};
}

// Writes `bytes` at `offset` of sector `lba` of the image.
inline void Plant(const std::string& image, std::uint64_t lba, std::size_t offset,
                  const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> sector = testsupport::ReadSector(image, lba);
  ASSERT_LE(offset + bytes.size(), sector.size());
  std::copy(bytes.begin(), bytes.end(), sector.begin() + static_cast<std::ptrdiff_t>(offset));
  testsupport::WriteSector(image, lba, sector);
}

inline pc::SectorBuffer ToSector(const std::vector<std::uint8_t>& bytes) {
  pc::SectorBuffer sector{};
  EXPECT_EQ(bytes.size(), sector.size());
  std::copy_n(bytes.begin(), std::min(bytes.size(), sector.size()), sector.begin());
  return sector;
}

// A digest of the whole image, to tell that nothing at all was written to it.
inline std::string Digest(const std::string& image) {
  const testsupport::CommandResult r = testsupport::Run("cksum < " + testsupport::Quote(image));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return r.output;
}

}  // namespace trawler::testing
