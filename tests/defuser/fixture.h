// Shared setup of the defuser tests: infected images, memory files, and a scratch working folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "defuser/defuser.h"
#include "platform/run/test_hooks.h"
#include "platform/api/program.h"
#include "tests/support/images.h"
#include "tests/support/screen.h"

namespace defuser_test {

struct Chs {
  std::uint16_t cylinder = 0;
  std::uint8_t head = 0;
  std::uint8_t sector = 1;
};
struct DiskShape {
  unsigned heads = 0;
  unsigned sectors = 0;  // per track
};
inline constexpr DiskShape k360K{2, 9};
inline constexpr DiskShape kFixed{testsupport::kFixedDiskHeads,  // what MakeFixedDisk lays out
                                  testsupport::kFixedDiskSectorsPerTrack};

std::uint64_t Lba(Chs chs, DiskShape shape);

// The boot block as R9 leaves it and the clean block it displaced.
struct Infection {
  std::vector<std::uint8_t> infected;
  std::vector<std::uint8_t> clean;
};
// Infects the block at cylinder 0, head 0, sector 1 of `image` the way R9 does: the clean block's
// bytes 0-1 and 54-91 go to the hidden sector at `hidden`, the block gets the virus's jump, its
// code mark at 62 and the hidden sector's address in register form at 78, 79 and 82. `mark`
// varies the virus's own filler bytes, so that two infections differ.
Infection PlantR9(const std::string& image, Chs hidden, DiskShape shape, std::uint8_t mark = 0x90);

inline constexpr std::uint32_t kMiB = 1024 * 1024;
// Where a resident copy's code lies when the BIOS reports `kb`.
inline constexpr std::uint32_t SignatureLinear(std::uint16_t kb) {
  return std::uint32_t{kb} * 1024 + defuser::kMemorySignatureOffset;
}
// A memory file of `size` bytes with `kb` at 0040:0013 and, when `resident`, the copy's code at
// the top of that memory.
std::string MakeMemory(const testsupport::TempDir& dir, const std::string& name, std::uint16_t kb,
                       bool resident, std::uint32_t size = kMiB);
std::vector<std::uint8_t> ReadBytes(const std::string& path, std::uint64_t offset,
                                    std::size_t count);
void WriteBytes(const std::string& path, std::uint64_t offset,
                const std::vector<std::uint8_t>& bytes);

std::vector<std::uint8_t> Patched();  // the 8 bytes after the patch

// Trace lines that contain `part`.
std::vector<std::string> TraceLines(const pc::RunResult& r, std::string_view part);
// The text of `length` cells from column, row.
using testsupport::Cells;

// Test hooks under which, once the backup is closed, this process may grow no file: the image
// write then fails (EFBIG, SIGXFSZ ignored), as a drive with a write fault does. `fault` adds
// faults of its own. The limit and the signal's handler come back when this goes.
class WriteFaultAfterBackup {
 public:
  explicit WriteFaultAfterBackup(std::function<int(std::string_view)> fault = {});
  ~WriteFaultAfterBackup();
  WriteFaultAfterBackup(const WriteFaultAfterBackup&) = delete;
  WriteFaultAfterBackup& operator=(const WriteFaultAfterBackup&) = delete;
  pc::TestHooks hooks;

 private:
  unsigned long long limit_ = 0;
  void (*old_handler_)(int) = nullptr;
};

// Each test runs in a fresh working folder (the DOS current directory, where BOOT.VIR goes).
class DefuserTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A run with `hooks` and, unless they have one, OnKeyWait's action before each key wait.
  pc::RunResult Run(const std::vector<std::string>& args, pc::TestHooks hooks = {});
  // What the working folder holds, sorted.
  std::vector<std::string> WorkFiles() const;
  // Called before the program waits for each answer, with the screen that asks it.
  void OnKeyWait(std::function<void(const std::string& screen)> action);

  testsupport::TempDir dir;
  std::string work;

 private:
  std::string previous_directory_;
  std::function<void(const std::string& screen)> key_wait_action_;
};

}  // namespace defuser_test
