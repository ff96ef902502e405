// Memory images made from the fuzz input (short, whole, with any BIOS data area) and the reads,
// stores and compare-and-swaps the programs make on them.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/media/memory_image.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  fuzz::SparseFile image = fuzz::ReadMemoryImage(in);
  fuzz::ClearScratch();
  const std::string path = fuzz::ScratchFile("memory.bin");
  image.WriteTo(path);
  pc::HostError error;
  std::unique_ptr<pc::host::MemoryImage> memory = pc::host::OpenMemoryImage(path, error);
  if (!memory) fuzz::Fail("a memory image file cannot be opened", error.text);
  const std::uint64_t length = image.size();
  auto expect = [&](std::uint64_t at) { return at < length ? image.At(at) : 0xFF; };
  if (memory->BaseMemoryKb() != (expect(0x413) | (expect(0x414) << 8))) {
    fuzz::Fail("the base memory count is not the word at 0040:0013");
  }
  const unsigned ops = in.U8() % 32;
  for (unsigned i = 0; i < ops; ++i) {
    const std::uint8_t op = in.U8();
    // Addresses near the data area, the top of base memory, the end of the image or anywhere.
    std::uint32_t at = in.U32();
    switch (op >> 6) {
      case 0:
        at = 0x400 + at % 0x100;
        break;
      case 1:
        at = static_cast<std::uint32_t>((length - 16 + at % 32) & 0xFFFFFFFF);
        break;
      case 2:
        at = (memory->BaseMemoryKb() * 1024u + at % 0x200) & 0xFFFFF;
        break;
      default:
        break;
    }
    if (memory->Read(at) != expect(at)) {
      fuzz::Fail("a read is not the image's byte", "at " + std::to_string(at));
    }
    if (op & 0x01) {
      std::array<std::uint8_t, 8> bytes{};
      in.Bytes(bytes);
      std::size_t n = 1 + (op >> 1) % 8;
      bool fits = at < length && n <= length - at && at % 8 + n <= 8;
      bool stored = memory->Store(at, std::span(bytes).first(n));
      if (stored != fits) {
        fuzz::Fail("a store is refused or taken against its rules",
                   "at " + std::to_string(at) + " n " + std::to_string(n) + " length " +
                       std::to_string(length));
      }
      if (stored) image.Put(at, std::span(bytes).first(n));
    } else if (op & 0x02) {
      std::array<std::uint8_t, 8> expected{}, desired{};
      for (std::size_t k = 0; k < 8; ++k) expected[k] = expect(at + k);
      if (op & 0x04) expected[op % 8] ^= 1;
      in.Bytes(desired);
      pc::SwapResult r = memory->CompareAndSwap8(at, expected, desired);
      bool fits = at % 8 == 0 && at < length && length - at >= 8;
      pc::SwapResult want = !fits         ? pc::SwapResult::Refused
                            : (op & 0x04) ? pc::SwapResult::Changed
                                          : pc::SwapResult::Stored;
      if (r != want)
        fuzz::Fail("a compare-and-swap gives the wrong answer", "at " + std::to_string(at));
      if (r == pc::SwapResult::Stored) image.Put(at, desired);
    }
  }
  memory.reset();
  if (std::vector<std::uint64_t> c = image.Changes(path); !c.empty()) {
    fuzz::Fail("the file does not hold what was stored", "offsets" + fuzz::List(c));
  }
  return 0;
}
