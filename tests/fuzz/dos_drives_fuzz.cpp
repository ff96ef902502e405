// The DOS drive layer over drives made from the fuzz input: partition chains and extended
// partitions, BPBs turned into parameter blocks, media bytes, letters and substitutions, served to
// a probe program whose requests (drive, sector, count, path) come from the input too.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/api/bios.h"
#include "platform/api/program.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// The probe's entry point takes no arguments, so its input reaches it through this pointer. It is
// set only around Execute and null otherwise.
fuzz::Reader* requests = nullptr;

// Drive numbers and indexes: the letters in use, one past them, and the edges of a byte.
std::uint8_t Drive(std::uint8_t b) {
  // Bytes from 80h up pass unchanged, and the rest fold to 0 to 27: 1Bh stays 27, 1Ch becomes 0.
  return (b & 0x80) ? b : b % 28;
}

// The sector count comes from the size of put, which must be a multiple of 512: 1024 bytes read
// back as 2 sectors. A read that fails breaks the invariant just as different bytes do.
void CheckReadBack(std::uint8_t index, std::uint16_t first, std::span<const std::uint8_t> put) {
  std::vector<std::uint8_t> got(put.size());
  pc::DosResult r =
      pc::DosAbsoluteRead(index, static_cast<std::uint16_t>(put.size() / 512), first, got);
  if (!r.ok() || !std::equal(got.begin(), got.end(), put.begin())) {
    fuzz::Fail("sectors written through DOS do not read back",
               "drive " + std::to_string(index) + " sector " + std::to_string(first));
  }
}

void Probe() {
  fuzz::Reader& in = *requests;
  pc::DosGetVersion();
  std::array<std::uint8_t, pc::kDtaSize> dta{};
  pc::DosSetDta(dta);
  const unsigned n = in.U8() % 48;
  // An empty reader gives zeros, so without the second test a short input would repeat request 0
  // on drive 0 until the count ran out.
  for (unsigned i = 0; i < n && !in.empty(); ++i) {
    const std::uint8_t op = in.U8();
    const std::uint8_t drive = Drive(in.U8());
    // The remainder picks the call and higher bits of the same byte pick its variant. For example
    // 15h is 21, so case 3, and its bit 10h takes the IOCTL category from the input.
    switch (op % 9) {
      case 0: {
        pc::DiskFreeSpace f = pc::DosGetDiskFreeSpace(drive);
        // AX=FFFFh is the answer for a drive DOS cannot serve, so the other registers are held to
        // nothing then.
        if (f.ax != 0xFFFF && (f.ax == 0 || f.cx == 0)) {
          fuzz::Fail("a drive reports zero sectors per cluster or bytes per sector");
        }
        break;
      }
      case 1: {
        pc::AllocationInfo a = pc::DosGetAllocationInfo(drive);
        if (a.al != 0xFF && (a.al == 0 || a.cx == 0)) {
          fuzz::Fail("a drive reports zero sectors per cluster or bytes per sector");
        }
        break;
      }
      case 2: {
        pc::DpbResult d = pc::DosGetDriveParameterBlock(drive);
        // The block is looked at only when AL says the call succeeded.
        if (d.al == 0 && pc::Get16(d.dpb, pc::kDpbBytesPerSector) == 0) {
          fuzz::Fail("a parameter block gives zero bytes per sector");
        }
        break;
      }
      case 3: {
        std::array<std::uint8_t, pc::kDeviceParamsSize> params{};
        in.Bytes(std::span(params).first(1));
        const std::uint8_t category = (op & 0x10) ? in.U8() : pc::kIoctlDiskCategory;
        const std::uint8_t function = (op & 0x20) ? in.U8() : pc::kIoctlGetDeviceParameters;
        pc::DosGenericIoctl(drive, category, function, params);
        break;
      }
      case 4:
      case 5: {
        // A count of 0 is allowed here and comes with an empty buffer.
        const std::uint16_t count = in.U8() % 5;
        const std::uint16_t first = in.U16();
        std::vector<std::uint8_t> buffer(std::size_t{count} * pc::kSectorSize);
        if (op % 9 == 4) {
          pc::DosAbsoluteRead(drive, count, first, buffer);
        } else {
          std::array<std::uint8_t, pc::kDiskIoPacketSize> packet{};
          // The packet form has room for a 32-bit sector number. Op 44h is 68, so case 5, and its
          // bit 40h draws all 32 bits; without that bit the 16-bit number is used.
          pc::Put32(packet, pc::kPacketFirstSector, (op & 0x40) ? in.U32() : first);
          pc::Put16(packet, pc::kPacketCount, count);
          pc::DosAbsoluteReadPacket(drive, packet, buffer);
        }
        break;
      }
      case 6: {
        // One or two sectors, never none, so a write that succeeds leaves something to compare.
        const std::uint16_t count = 1 + in.U8() % 2;
        const std::uint16_t first = in.U16();
        std::vector<std::uint8_t> buffer(std::size_t{count} * pc::kSectorSize);
        in.Bytes(std::span(buffer).first(16));
        // A refused write is a fair answer, for instance under --read-only; only one reported as
        // done has to read back.
        if (pc::DosAbsoluteWrite(drive, count, first, buffer).ok()) {
          CheckReadBack(drive, first, buffer);
        }
        break;
      }
      case 7: {
        std::string path = in.Text(in.U8() % 24);
        pc::DosFindFirst(path, in.U8());
        break;
      }
      default: {
        std::string path = std::string(1, static_cast<char>('A' + in.U8() % 26)) + ":\\*.*";
        // Attribute 08h asks for the volume label.
        pc::DosFindFirst(path, 0x08);
        break;
      }
    }
  }
}

constexpr pc::ProgramInfo kProbe{"PROBE", "asks DOS about its drives", true, &Probe};
constexpr std::string_view kNoArguments[] = {""};
// ReadWholeRun takes a remainder by the size of this list, so it must hold at least one token.
constexpr std::string_view kNoKeys[] = {" "};
constexpr int kExits[] = {0, pc::kExitCannotOpen};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  // The input is read in a fixed order: the run, then the substitutions, then whatever is left as
  // the probe's requests.
  fuzz::WholeRun run = fuzz::ReadWholeRun(in, kNoArguments, kNoKeys);
  // Substitutions before the DOS command line.
  const unsigned substs = in.U8() % 3;
  std::vector<std::string> extra;
  std::string substituted;  // a letter given twice is a bad option, not a run
  for (unsigned i = 0; i < substs; ++i) {
    char from = static_cast<char>('A' + in.U8() % 26), to = static_cast<char>('A' + in.U8() % 26);
    if (from == to || substituted.find(from) != std::string::npos) continue;
    substituted += from;
    extra.push_back("--subst");
    extra.push_back(std::string(1, from) + ":=" + to + ":");
  }
  // The options go to the front because the list already ends with "--" and perhaps the DOS
  // argument.
  run.args.insert(run.args.begin(), extra.begin(), extra.end());
  requests = &in;
  pc::RunResult r = fuzz::Execute(kProbe, run);
  // The reader is a local of this call, so the pointer must not outlive it.
  requests = nullptr;
  // With false the screen, cursor and row checks are skipped; the exit code and the form of stderr
  // are still checked.
  fuzz::CheckRunShape(r, kExits, "probe", false);
  return 0;
}
