// Conventional memory: the empty machine, memory image files (short, long, shared with a
// watcher), atomic stores and compare-and-swap, the base-memory count and the warm restart.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>

#include "tests/platform_disk/disk_fixture.h"

namespace {

using pc::SwapResult;
using pc::host::MemoryImage;
using pc::host::OpenMemoryImage;
using Word = std::array<std::uint8_t, 8>;

std::unique_ptr<MemoryImage> OpenMemory(const std::string& path) {
  pc::HostError error;
  auto memory = OpenMemoryImage(path, error);
  EXPECT_NE(memory, nullptr) << error.text;
  return memory;
}

std::vector<std::uint8_t> Pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  // The value grows by 4 or 5 from one byte to the next (0, 4, 9, 13, ...), so neighbours differ
  // and a read that is off by one shows. The sequence repeats every 2048 bytes.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 37) >> 3);
  return bytes;
}

class Memory : public disktest::MachineTest {};

TEST_F(Memory, EmptyMachineHoldsZerosAnd640Kb) {
  EXPECT_EQ(pc::BiosMemorySize(), 640);
  // 0040:0013 and 0000:0413 are the same linear address, 413h, where the BIOS keeps its count of
  // base memory in KB.
  EXPECT_EQ(pc::PeekWord(0x0040, 0x0013), 640);
  EXPECT_EQ(pc::PeekWord(0x0000, 0x0413), 640);
  EXPECT_EQ(pc::PeekByte(0x9FC0, 0x0000), 0);
  EXPECT_EQ(pc::PeekByte(0xFFFF, 0x000F), 0);
  EXPECT_EQ(pc::PeekWord(0x0040, 0x0072), 0);
}

TEST_F(Memory, AddressesWrapAtOneMegabyte) {
  ASSERT_TRUE(pc::PokeByte(0x0000, 0x0005, 0xA5));
  // FFFF:0015 is linear 100005h, which an 8086 sees as 00005h.
  EXPECT_EQ(pc::PeekByte(0xFFFF, 0x0015), 0xA5);
  // FFFF:0010 is linear 100000h, which wraps to 0. Both bytes wrap together, so the word stays
  // whole and the store is accepted.
  ASSERT_TRUE(pc::PokeWord(0xFFFF, 0x0010, 0x1234));
  EXPECT_EQ(pc::PeekWord(0x0000, 0x0000), 0x1234);
  // A word at FFFFFh would wrap into 00000h: two different words, so it is refused.
  EXPECT_FALSE(pc::PokeWord(0xF000, 0xFFFF, 0xBEEF));
  EXPECT_EQ(pc::PeekByte(0xF000, 0xFFFF), 0);
}

TEST_F(Memory, StoresWithinAnEightByteWordOnly) {
  // Offsets 6 and 7 are the last two bytes of the aligned 8-byte word at 9FC00h. A word at offset
  // 7 would cross into the next one, and its refusal must leave both sides untouched.
  EXPECT_TRUE(pc::PokeWord(0x9FC0, 0x0006, 0xBBAA));
  EXPECT_FALSE(pc::PokeWord(0x9FC0, 0x0007, 0xDDCC));
  EXPECT_EQ(pc::PeekWord(0x9FC0, 0x0006), 0xBBAA);
  EXPECT_EQ(pc::PeekByte(0x9FC0, 0x0008), 0);
  const std::uint8_t nine[9] = {};
  // Nine bytes cannot fit in one 8-byte word even from an aligned start, and an empty store is
  // refused too.
  EXPECT_FALSE(machine_.memory->Store(0x9FC00, nine));
  EXPECT_FALSE(machine_.memory->Store(0x9FC00, {}));
  const std::uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(machine_.memory->Store(0x9FC08, eight));
  // Seven bytes from 9FC09h end at 9FC0Fh, still inside the word; from 9FC0Ah they would end at
  // 9FC10h, in the next one.
  EXPECT_TRUE(machine_.memory->Store(0x9FC09, std::span(eight, 7)));
  EXPECT_FALSE(machine_.memory->Store(0x9FC0A, std::span(eight, 7)));
  // The full store left 8 here; the seven-byte store, starting one address higher, replaced it
  // with 7.
  EXPECT_EQ(pc::PeekByte(0x9FC0, 0x000F), 7);
  EXPECT_EQ(pc::PeekByte(0x9FC0, 0x0010), 0);
}

TEST_F(Memory, BaseMemoryOverrideLeavesTheWordAlone) {
  // The override answers the BIOS call without touching the word at 413h. A program's own store to
  // that word stays hidden until the override is cleared, and then its 600 is reported.
  machine_.memory->set_base_memory_kb(639);
  EXPECT_EQ(pc::BiosMemorySize(), 639);
  EXPECT_EQ(pc::PeekWord(0x0040, 0x0013), 640);
  ASSERT_TRUE(pc::PokeWord(0x0040, 0x0013, 600));
  EXPECT_EQ(pc::BiosMemorySize(), 639);
  machine_.memory->set_base_memory_kb(std::nullopt);
  EXPECT_EQ(pc::BiosMemorySize(), 600);
}

TEST_F(Memory, CompareAndSwapStoredChangedRefused) {
  const Word old_bytes{0x1E, 0x2E, 0x8E, 0x1E, 0xBC, 0x00, 0xF7, 0x06};
  const Word new_bytes{0x2E, 0xFF, 0x2E, 0x02, 0x00, 0x00, 0xF7, 0x06};
  for (std::size_t i = 0; i < 8; ++i) {
    ASSERT_TRUE(pc::PokeByte(0x9FC0, static_cast<std::uint16_t>(0xD8 + i), old_bytes[i]));
  }
  // The expected bytes come first, then the replacement. 9FC0:00D8 is linear 9FCD8h, a multiple of
  // 8 as the swap requires.
  EXPECT_EQ(pc::CompareAndSwap8(0x9FC0, 0x00D8, old_bytes, new_bytes), SwapResult::Stored);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(pc::PeekByte(0x9FC0, static_cast<std::uint16_t>(0xD8 + i)), new_bytes[i]);
  }
  // The word no longer holds the expected bytes: nothing changes.
  const Word other{9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_EQ(pc::CompareAndSwap8(0x9FC0, 0x00D8, old_bytes, other), SwapResult::Changed);
  EXPECT_EQ(pc::PeekByte(0x9FC0, 0x00D8), 0x2E);
  // Unaligned: refused, even though the bytes there match.
  EXPECT_EQ(pc::CompareAndSwap8(0x9FC0, 0x00D9, other, other), SwapResult::Refused);
  EXPECT_EQ(pc::PeekByte(0x9FC0, 0x00D9), 0xFF);
}

TEST_F(Memory, TraceShowsStoresAndSwaps) {
  const Word old_bytes{0x1E, 0x2E, 0x8E, 0x1E, 0xBC, 0x00, 0xF7, 0x06};
  const Word new_bytes{0x2E, 0xFF, 0x2E, 0x02, 0x00, 0x00, 0xF7, 0x06};
  ASSERT_TRUE(machine_.memory->Store(0x9FCD8, old_bytes));  // untraced: not a program's store
  pc::CompareAndSwap8(0x9FC0, 0x00D8, old_bytes, new_bytes);
  pc::CompareAndSwap8(0x9FC0, 0x00D8, old_bytes, new_bytes);
  pc::CompareAndSwap8(0x9FC0, 0x00D9, old_bytes, new_bytes);
  pc::PokeWord(0x9FC0, 0x00DA, 0x0102);
  pc::PokeWord(0x9FC0, 0x00DF, 0x0102);
  pc::PokeByte(0x0040, 0x0013, 0x7F);
  EXPECT_EQ(trace(),
            (std::vector<std::string>{
                "mem cas 9FC0:00D8 (9FCD8) 1E 2E 8E 1E BC 00 F7 06 -> 2E FF 2E 02 00 00 F7 06 "
                "stored",
                "mem cas 9FC0:00D8 (9FCD8) 1E 2E 8E 1E BC 00 F7 06 -> 2E FF 2E 02 00 00 F7 06 "
                "changed",
                "mem cas 9FC0:00D9 (9FCD9) 1E 2E 8E 1E BC 00 F7 06 -> 2E FF 2E 02 00 00 F7 06 "
                "refused",
                "mem 9FC0:00DA (9FCDA) <- 02 01 ok",
                "mem 9FC0:00DF (9FCDF) <- 02 01 refused",
                "mem 0040:0013 (00413) <- 7F ok",
            }));
}

TEST_F(Memory, WarmRebootSetsTheFlagAndEndsTheRun) {
  try {
    pc::WarmReboot();
    FAIL() << "WarmReboot returned";
  } catch (const pc::ProgramEnd& end) {
    EXPECT_EQ(end.exit_code, 0);
    EXPECT_EQ(end.message, "warm reboot: the machine restarts (warm-boot flag 1234h at 0040:0072)");
  }
  EXPECT_EQ(pc::PeekWord(0x0040, 0x0072), 0x1234);
  EXPECT_EQ(trace(), (std::vector<std::string>{"mem 0040:0072 (00472) <- 34 12 ok"}));
}

TEST_F(Memory, MachineWithoutMemoryReadsFFAndRefusesStores) {
  // The address functions work on this machine's memory, so without it they must fall back to FFh
  // and refusals instead of following a null pointer.
  machine_.memory.reset();
  EXPECT_EQ(pc::PeekByte(0, 0x413), 0xFF);
  EXPECT_FALSE(pc::PokeByte(0, 0x500, 1));
  EXPECT_EQ(pc::CompareAndSwap8(0, 0x500, Word{}, Word{}), SwapResult::Refused);
}

// ---------------------------------------------------------------------------------------------
// Memory image files

TEST(MemoryFile, WholeMegabyteIsSharedWithTheFile) {
  testsupport::TempDir dir;
  std::string path = dir.File("mem.bin");
  std::vector<std::uint8_t> bytes = Pattern(pc::host::kConventionalMemoryBytes);
  bytes[0x413] = 0x7F;  // 639 KB, as SeaBIOS reports
  bytes[0x414] = 0x02;
  testsupport::WriteFile(path, bytes);
  auto memory = OpenMemory(path);
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(memory->BaseMemoryKb(), 639);
  EXPECT_EQ(memory->Read(0xFFFFF), bytes[0xFFFFF]);
  EXPECT_EQ(memory->Read(0x12345), bytes[0x12345]);
  const std::uint8_t patch[5] = {0xEA, 0x00, 0x00, 0xFF, 0xFF};
  ASSERT_TRUE(memory->Store(0x9FCA8, patch));
  // The file is read back while the image is still open, so the store must show in it without a
  // close.
  std::vector<std::uint8_t> after = testsupport::ReadFile(path);
  ASSERT_EQ(after.size(), bytes.size());
  EXPECT_TRUE(std::equal(std::begin(patch), std::end(patch), after.begin() + 0x9FCA8));
  EXPECT_EQ(after[0x9FCAD], bytes[0x9FCAD]);
  Word now{};
  // The word now holds the five patched bytes and three original ones. Taking it from the file
  // makes the comparison succeed only if file and memory agree.
  std::copy(after.begin() + 0x9FCA8, after.begin() + 0x9FCB0, now.begin());
  Word next{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(memory->CompareAndSwap8(0x9FCA8, now, next), SwapResult::Stored);
  EXPECT_EQ(testsupport::ReadFile(path)[0x9FCAF], 8);
}

TEST(MemoryFile, ShortFileReadsFFPastItsEndAndRefusesStoresThere) {
  testsupport::TempDir dir;
  std::string path = dir.File("short.bin");
  // 9004h is nine 4096-byte pages plus 4 bytes.
  constexpr std::uint32_t kLength = 0x9004;  // ends inside a word and inside a page
  testsupport::WriteFile(path, Pattern(kLength));
  auto memory = OpenMemory(path);
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(memory->Read(kLength - 1), Pattern(kLength)[kLength - 1]);
  // The first two addresses share the file's last page, where a plain mapping would show zeros;
  // the others lie in pages with no file data behind them. Both kinds must read as FFh.
  for (std::uint32_t linear : {kLength, kLength + 3, 0x10000u, 0x9FC00u, 0xFFFFFu}) {
    EXPECT_EQ(memory->Read(linear), 0xFF) << std::hex << linear;
    const std::uint8_t one[1] = {0};
    EXPECT_FALSE(memory->Store(linear, one)) << std::hex << linear;
  }
  const std::uint8_t two[2] = {0xAB, 0xCD};
  EXPECT_TRUE(memory->Store(kLength - 2, two));
  EXPECT_FALSE(memory->Store(kLength - 1, two));  // its second byte is past the end
  // The last word is only half in the file.
  EXPECT_EQ(memory->CompareAndSwap8(kLength - 4, Word{}, Word{}), SwapResult::Refused);
  EXPECT_EQ(memory->CompareAndSwap8(0x10000, Word{}, Word{}), SwapResult::Refused);
  std::vector<std::uint8_t> after = testsupport::ReadFile(path);
  // Refused stores must not have made the file longer.
  ASSERT_EQ(after.size(), kLength);
  EXPECT_EQ(after[kLength - 2], 0xAB);
  EXPECT_EQ(after[kLength - 1], 0xCD);
}

TEST(MemoryFile, DumpWithoutWriteBitsIsReadButNeverPatched) {
  testsupport::TempDir dir;
  std::string path = dir.File("dump.bin");
  std::vector<std::uint8_t> bytes = Pattern(pc::host::kConventionalMemoryBytes);
  testsupport::WriteFile(path, bytes);
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  auto memory = OpenMemory(path);
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(memory->Read(0x9FCD8), bytes[0x9FCD8]);
  const std::uint8_t one[1] = {0x2E};
  EXPECT_FALSE(memory->Store(0x9FCD8, one));
  Word now{};
  // These are the bytes really there, so a refusal cannot be put down to a failed comparison.
  std::copy(bytes.begin() + 0x9FCD8, bytes.begin() + 0x9FCE0, now.begin());
  EXPECT_EQ(memory->CompareAndSwap8(0x9FCD8, now, Word{}), SwapResult::Refused);
  EXPECT_EQ(testsupport::ReadFile(path), bytes);
}

TEST(MemoryFile, LongerFileServesItsFirstMegabyte) {
  testsupport::TempDir dir;
  std::string path = dir.File("long.bin");
  std::vector<std::uint8_t> bytes = Pattern(pc::host::kConventionalMemoryBytes + 8192);
  testsupport::WriteFile(path, bytes);
  auto memory = OpenMemory(path);
  ASSERT_NE(memory, nullptr);
  // FFFFFh is the last byte of the megabyte; the 8192 bytes after it have no address here.
  EXPECT_EQ(memory->Read(0xFFFFF), bytes[0xFFFFF]);
  const std::uint8_t one[1] = {0x42};
  EXPECT_TRUE(memory->Store(0xFFFFF, one));
  EXPECT_EQ(testsupport::ReadFile(path)[0xFFFFF], 0x42);
}

TEST(MemoryFile, UnusableFilesRefusedNamingThem) {
  testsupport::TempDir dir;
  std::string empty = dir.File("empty.bin");
  testsupport::MakeSparseFile(empty, 0);
  std::string fifo = dir.File("fifo.bin");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string& path : {dir.File("missing.bin"), empty, dir.path().string(), fifo}) {
    pc::HostError error;
    EXPECT_EQ(OpenMemoryImage(path, error), nullptr) << path;
    EXPECT_EQ(error.exit_code, pc::kExitCannotOpen) << path;
    EXPECT_EQ(error.text.rfind(path + ": ", 0), 0u) << error.text;
    EXPECT_EQ(error.text.find('\n'), std::string::npos) << error.text;
  }
}

// A second mapping of the file stands for an emulator running on it: whatever instant it looks
// at the word, it sees the old 8 bytes or the new, never a mix.
TEST(MemoryFile, SwapIsNeverSeenHalfDone) {
  testsupport::TempDir dir;
  std::string path = dir.File("ram.bin");
  testsupport::MakeSparseFile(path, pc::host::kConventionalMemoryBytes);
  auto memory = OpenMemory(path);
  ASSERT_NE(memory, nullptr);
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The mapping stays valid after the descriptor is closed.
  void* map = ::mmap(nullptr, pc::host::kConventionalMemoryBytes, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);
  constexpr std::uint32_t kAt = 0x9FCD8;
  // The two values differ in all eight bytes, so any mixture of them equals neither and is counted
  // as torn.
  const Word a{0x1E, 0x2E, 0x8E, 0x1E, 0xBC, 0x00, 0xF7, 0x06};
  const Word b{0x2E, 0xFF, 0x2E, 0x02, 0x00, 0xA5, 0x5A, 0xC3};
  // Must come before the watcher starts: the sparse file holds zeros, which would count as torn.
  ASSERT_TRUE(memory->Store(kAt, a));
  std::uint64_t wa = 0, wb = 0;
  std::memcpy(&wa, a.data(), 8);
  std::memcpy(&wb, b.data(), 8);

  std::atomic<bool> done{false};
  std::atomic<long> torn{0}, looks{0};
  std::thread watcher([&] {
    const auto* word = reinterpret_cast<const std::uint64_t*>(static_cast<char*>(map) + kAt);
    while (!done.load()) {
      // One atomic load of the aligned 8 bytes, so a mixed value could come only from the writer
      // and not from the watcher reading in pieces.
      std::uint64_t seen = __atomic_load_n(word, __ATOMIC_SEQ_CST);
      if (seen != wa && seen != wb) ++torn;
      ++looks;
    }
  });
  constexpr int kSwaps = 4000;
  int stored = 0;
  for (int i = 0; i < kSwaps; ++i) {
    // Even rounds swap a for b and odd rounds b for a, so the expected value is the current one
    // each time and every swap must succeed.
    bool to_b = i % 2 == 0;
    stored += memory->CompareAndSwap8(kAt, to_b ? a : b, to_b ? b : a) == SwapResult::Stored;
    // Byte stores of the same word, changing it back and forth as one.
    std::span<const std::uint8_t> bytes(to_b ? a : b);
    // After the swap the word holds the new value. Storing the old one and then the new one again
    // leaves it as the next round expects, while the watcher sees two more whole changes.
    if (i % 3 == 0) {
      ASSERT_TRUE(memory->Store(kAt, bytes));
      ASSERT_TRUE(memory->Store(kAt, to_b ? b : a));
    }
  }
  // The watcher loops until this is set, so it must precede the join; the mapping is released only
  // after the join because the watcher reads through it.
  done = true;
  watcher.join();
  ::munmap(map, pc::host::kConventionalMemoryBytes);
  EXPECT_EQ(stored, kSwaps);
  EXPECT_EQ(torn.load(), 0) << "of " << looks.load() << " looks";
}

}  // namespace
