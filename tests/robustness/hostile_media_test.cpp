// The three programs over media that no formatter made: random partition tables (extended chains
// that loop or point past the disk), random boot records and parameter blocks, random memory.
// Every run must end on a path of the program's own or a documented host code, never a crash; the
// sanitizers of the test build turn any read past a buffer, division by zero or overflow into a
// failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "defuser/program.h"
#include "platform/api/bios.h"
#include "platform/layout/boot_sector.h"
#include "platform/api/program.h"
#include "tests/support/images.h"
#include "trawler/program.h"
#include "veldon/program.h"

namespace {

namespace layout = pc::layout;
using testsupport::TempDir;

constexpr std::uint64_t kFixedDiskSectors = 8192;  // 4 MiB
constexpr int kRounds = 100;

class Hostile : public ::testing::Test {
 protected:
  std::mt19937 random_{20261224};
  TempDir dir_;

  std::uint8_t Byte() { return static_cast<std::uint8_t>(random_() & 0xFF); }
  std::uint32_t Below(std::uint32_t n) { return static_cast<std::uint32_t>(random_() % n); }

  void Fill(std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count && i < bytes.size(); ++i) bytes[i] = Byte();
  }

  // A little-endian field of `width` bytes: zero, all ones, small or anything, as damage gives.
  void Field(std::vector<std::uint8_t>& bytes, std::size_t at, int width) {
    std::uint32_t v = 0;
    switch (Below(4)) {
      case 0:
        v = 0;
        break;
      case 1:
        v = 0xFFFFFFFF;
        break;
      case 2:
        v = Below(64);
        break;
      default:
        v = static_cast<std::uint32_t>(random_());
        break;
    }
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }

  // A boot record whose parameter block is damaged field by field, signature mostly kept.
  void HostileBootRecord(std::vector<std::uint8_t>& disk, std::uint64_t lba) {
    std::size_t at = static_cast<std::size_t>(lba * 512);
    if (at + 512 > disk.size()) return;
    Fill(disk, at, 512);
    const int widths[] = {2, 1, 2, 1, 2, 2, 1, 2, 2, 2, 4, 4};
    std::size_t field = at + layout::kBpbOffset;
    for (int w : widths) {
      Field(disk, field, w);
      field += static_cast<std::size_t>(w);
    }
    if (Below(4) != 0) pc::Put16(disk, at + layout::kBootSignature, layout::kBootSignatureWord);
  }

  void Entry(std::vector<std::uint8_t>& sector, std::size_t at, std::uint32_t base) {
    static const std::uint8_t kTypes[] = {0x01, 0x04, 0x06, 0x0E, 0x05, 0x0F, 0x0B, 0x00};
    sector[at + layout::kPartitionBootIndicator] =
        Below(3) == 0 ? layout::kBootIndicatorActive : (Below(8) == 0 ? Byte() : 0x00);
    Fill(sector, at + layout::kPartitionStartHead, 3);
    sector[at + layout::kPartitionType] = Below(6) == 0 ? Byte() : kTypes[Below(8)];
    Fill(sector, at + layout::kPartitionEndHead, 3);
    std::uint32_t start = Below(3) == 0 ? static_cast<std::uint32_t>(random_())
                                        : Below(static_cast<std::uint32_t>(kFixedDiskSectors));
    if (Below(4) == 0) start = base;  // a link to itself
    std::uint32_t count = Below(4) == 0 ? static_cast<std::uint32_t>(random_())
                                        : Below(static_cast<std::uint32_t>(kFixedDiskSectors));
    pc::Put32(sector, at + layout::kPartitionStartLba, start);
    pc::Put32(sector, at + layout::kPartitionSectorCount, count);
  }

  // A fixed disk whose partition table, extended records and volumes are all hostile.
  std::string HostileFixedDisk(const std::string& name) {
    std::vector<std::uint8_t> disk(kFixedDiskSectors * 512, 0);
    Fill(disk, 0, layout::kPartitionTable);
    for (std::size_t e = 0; e < layout::kPartitionEntryCount; ++e) {
      Entry(disk, layout::kPartitionTable + layout::kPartitionEntrySize * e, 0);
    }
    pc::Put16(disk, layout::kBootSignature, layout::kBootSignatureWord);
    for (int i = 0; i < 12; ++i) {
      std::uint64_t lba = Below(static_cast<std::uint32_t>(kFixedDiskSectors));
      if (Below(2) == 0) {
        HostileBootRecord(disk, lba);
      } else {
        // An extended record: two entries, the second a link onwards.
        std::size_t at = static_cast<std::size_t>(lba * 512);
        std::vector<std::uint8_t> sector(512, 0);
        Entry(sector, layout::kPartitionTable, static_cast<std::uint32_t>(lba));
        Entry(sector, layout::kPartitionTable + layout::kPartitionEntrySize,
              static_cast<std::uint32_t>(lba));
        pc::Put16(sector, layout::kBootSignature, layout::kBootSignatureWord);
        std::copy(sector.begin(), sector.end(), disk.begin() + static_cast<std::ptrdiff_t>(at));
      }
    }
    std::string path = dir_.File(name);
    testsupport::WriteFile(path, disk);
    return path;
  }

  // A 1.44 MB diskette with a hostile boot record and a random FAT media byte.
  std::string HostileDiskette(const std::string& name) {
    std::vector<std::uint8_t> disk(1474560, 0);
    HostileBootRecord(disk, 0);
    disk[512] = Below(2) == 0 ? static_cast<std::uint8_t>(0xF0 + Below(16)) : Byte();
    Fill(disk, 513, 2);
    Fill(disk, 19 * 512, 512);  // the root directory of the standard format
    std::string path = dir_.File(name);
    testsupport::WriteFile(path, disk);
    return path;
  }

  std::string HostileMemory(const std::string& name) {
    std::vector<std::uint8_t> memory(Below(2) == 0 ? 0x100000 : 1 + Below(0x100000), 0);
    Fill(memory, 0x400, 0x100);  // the BIOS data area, base memory count included
    std::string path = dir_.File(name);
    testsupport::WriteFile(path, memory);
    return path;
  }

  // Puts `bytes` at a random offset of sector `lba`, every other time.
  void PlantSometimes(const std::string& path, std::uint64_t lba, std::vector<std::uint8_t> bytes) {
    if (Below(2) == 0) return;
    std::vector<std::uint8_t> s = testsupport::ReadSector(path, lba);
    std::size_t at = Below(static_cast<std::uint32_t>(446 - bytes.size()));
    std::copy(bytes.begin(), bytes.end(), s.begin() + static_cast<std::ptrdiff_t>(at));
    testsupport::WriteSector(path, lba, s);
  }

  std::string Answers(const char* alphabet, int count) {
    std::string keys;
    std::string letters(alphabet);
    for (int i = 0; i < count; ++i)
      keys += letters[Below(static_cast<std::uint32_t>(letters.size()))];
    return keys;
  }
};

void ExpectOwnOrHostEnd(const pc::RunResult& r, const std::string& what) {
  static const std::set<int> kEnds = {0, pc::kExitCannotOpen, pc::kExitKeysUsedUp};
  EXPECT_TRUE(kEnds.count(r.exit_code) == 1) << what << ": exit " << r.exit_code << "\n"
                                             << r.stderr_text << r.stdout_text;
}

const char* const kDosVersions[] = {"3.30", "3.31", "4.00", "6.22", "10.00"};

TEST_F(Hostile, TrawlerScansAndRepairsWhateverTheDisksHold) {
  int questions = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::string hda = HostileFixedDisk("hd" + std::to_string(round) + ".img");
    std::string fda = HostileDiskette("fd" + std::to_string(round) + ".img");
    // Signatures of the table, so that the repairs run over the hostile parameters too.
    PlantSometimes(hda, 0, {0x00, 0x53, 0x51, 0x52, 0x06, 0x56, 0x57});
    PlantSometimes(fda, 0, {0x8E, 0xD8, 0x8E, 0xD0, 0xBC, 0x00, 0xF0, 0xFB, 0xA0, 0x06});
    std::string drive = std::string(1, "AACE"[Below(4)]) + ":";
    std::string dos = kDosVersions[Below(5)];
    pc::RunResult r = pc::RunScripted(kTrawlerProgram, {"--hda", hda, "--fda", fda, "--dos", dos,
                                                        "--keys", Answers("YNC", 12), drive});
    ExpectOwnOrHostEnd(r, "trawler " + drive + " DOS " + dos + " round " + std::to_string(round));
    if (r.stdout_text.find("Do you want to remove this virus") != std::string::npos) ++questions;
  }
  // Not a test of nothing: the hostile records reached the repairs.
  EXPECT_GT(questions, kRounds / 8);
}

TEST_F(Hostile, VeldonChecksWhateverTheDisksHold) {
  for (int round = 0; round < kRounds; ++round) {
    std::string hda = HostileFixedDisk("hd" + std::to_string(round) + ".img");
    std::string fda = HostileDiskette("fd" + std::to_string(round) + ".img");
    // Tavik's marks, so that the hidden block's address is taken from the random bytes.
    if (Below(2) == 0) {
      std::vector<std::uint8_t> s = testsupport::ReadSector(fda, 0);
      const std::uint8_t marks[] = {0xEB, 0x34, 0x31, 0xC0, 0x8E, 0xCD, 0x13, 0x72, 0xEA};
      const std::size_t at[] = {0, 1, 54, 55, 56, 83, 84, 85, 86};
      for (int i = 0; i < 9; ++i) s[at[i]] = marks[i];
      testsupport::WriteSector(fda, 0, s);
    }
    pc::RunResult r = pc::RunScripted(
        kVeldonProgram, {"--hda", hda, "--fda", fda, "--keys", Answers("ACDYNy ", 10) + "{Esc}"});
    ExpectOwnOrHostEnd(r, "veldon round " + std::to_string(round));
  }
}

TEST_F(Hostile, DefuserChecksWhateverTheDisksAndMemoryHold) {
  std::filesystem::path was = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());  // BOOT.VIR goes to the current directory
  for (int round = 0; round < kRounds; ++round) {
    std::string hda = HostileFixedDisk("hd" + std::to_string(round) + ".img");
    std::string fda = HostileDiskette("fd" + std::to_string(round) + ".img");
    std::string memory = HostileMemory("mem" + std::to_string(round) + ".bin");
    std::string drive = Below(2) == 0 ? "A:" : "C:";
    std::string image = drive == "A:" ? fda : hda;
    if (Below(2) == 0) {  // R9's mark, so that the hidden sector's address is random
      std::vector<std::uint8_t> s = testsupport::ReadSector(image, 0);
      const std::uint8_t mark[] = {0x48, 0x89, 0xC4, 0x30, 0xE4, 0xCD, 0x13, 0x72, 0xFA};
      std::copy(std::begin(mark), std::end(mark), s.begin() + 62);
      testsupport::WriteSector(image, 0, s);
    }
    pc::RunResult r = pc::RunScripted(kDefuserProgram, {"--hda", hda, "--fda", fda, "--memory",
                                                        memory, "--keys", Answers("YN", 6), drive});
    ExpectOwnOrHostEnd(r, "defuser " + drive + " round " + std::to_string(round));
  }
  std::filesystem::current_path(was);
}

}  // namespace
