// The BIOS disk service (INT 13h, functions 02h and 03h) over the machine's disk images.
//
// Trace: one line per request, with the registers as passed and the result:
//   int13 ah=02 al=01 ch=00 cl=01 dh=00 dl=80 -> cf=0 ah=00
// ah is 02 for a read, 03 for a write; every value is two hexadecimal digits. The line format is
// relied on by users' scripts: keep it stable.
#include <algorithm>
#include <cassert>
#include <cstdio>
#include <optional>

#include "platform/api/bios.h"
#include "platform/pc/machine.h"
#include "platform/pc/status_text.h"

namespace pc {
namespace {

// One request, decoded once from the registers.
struct DiskRequest {
  std::uint32_t cylinder = 0;
  std::uint32_t head = 0;
  std::uint32_t sector = 0;  // counted from 1
  std::uint32_t count = 0;
};

DiskRequest Decode(const DiskRegisters& regs) {
  const layout::ChsAddress a = layout::ChsOfRegisters(regs.cl, regs.ch, regs.dh);
  return DiskRequest{a.cylinder, a.head, a.sector, regs.al};
}

// The logical block of the request's first sector, or null when the address lies outside the
// drive's geometry or the run of sectors goes past its end (a run may cross tracks and
// cylinders, as on a real BIOS, while the sectors exist).
std::optional<std::uint64_t> FirstBlock(const DiskMedium& image, const DiskRequest& r) {
  const Geometry& g = image.geometry();
  if (r.sector == 0 || r.sector > g.sectors || r.head >= g.heads || r.cylinder >= g.cylinders) {
    return std::nullopt;
  }
  std::uint64_t lba = (std::uint64_t{r.cylinder} * g.heads + r.head) * g.sectors + r.sector - 1;
  std::uint64_t end = std::min(g.total(), image.sector_count());
  if (lba > end || r.count > end - lba) return std::nullopt;
  return lba;
}

DiskResult Answer(DiskStatus status) {
  return DiskResult{status != DiskStatus::Success, static_cast<std::uint8_t>(status)};
}

void TraceRequest(Machine& m, std::uint8_t function, const DiskRegisters& regs,
                  const DiskResult& result) {
  TraceSink& trace = *m.trace;
  if (!trace.enabled()) return;
  char line[80];
  std::snprintf(line, sizeof line,
                "int13 ah=%02X al=%02X ch=%02X cl=%02X dh=%02X dl=%02X -> cf=%d ah=%02X", function,
                regs.al, regs.ch, regs.cl, regs.dh, regs.dl, result.carry ? 1 : 0, result.status);
  trace.Add(line);
}

// For the report: which reads succeeded at their last attempt, and every failed request.
void RecordRequest(Machine& m, std::uint8_t function, const DiskRegisters& regs,
                   const DiskResult& result) {
  RunEvents& events = *m.events;
  const bool read = function == kBiosDiskReadFunction;
  if (read) {
    char key[48];
    std::snprintf(key, sizeof key, "int13 %02X %02X %02X %02X %02X", regs.dl, regs.ch, regs.cl,
                  regs.dh, regs.al);
    events.SectorRead(key, result.ok());
  }
  if (result.ok()) return;
  RecordedError e;
  e.source = "int13";
  e.request = read ? "read" : "write";
  e.bios_drive = regs.dl;
  if (const DiskMedium* image = m.Drive(regs.dl)) {
    if (std::optional<std::uint64_t> lba = FirstBlock(*image, Decode(regs))) e.lba = *lba;
  }
  e.status = result.status;
  e.message = DiskStatusText(result.status);
  events.Error(std::move(e));
}

template <typename Buffer, typename Transfer>
DiskResult Serve(Machine& m, std::uint8_t function, const DiskRegisters& regs, Buffer buffer,
                 Transfer transfer) {
  DiskResult result;
  DiskMedium* image = m.Drive(regs.dl);
  if (image != nullptr) image->MediaCheck();
  DiskRequest request = Decode(regs);
  // The caller owes a buffer for every sector asked; a short one is a fault in the program.
  assert(buffer.size() >= request.count * kSectorSize);
  if (image == nullptr) {
    m.events->EmptyDriveAsked(regs.dl);
    result = Answer(DiskStatus::Timeout);
  } else if (request.count == 0 || buffer.size() < request.count * kSectorSize) {
    result = Answer(DiskStatus::BadCommand);
  } else if (std::optional<std::uint64_t> lba = FirstBlock(*image, request); !lba) {
    result = Answer(DiskStatus::SectorNotFound);
  } else {
    m.events->WritesBy("int13");
    const bool fixed_disk = regs.dl == kFirstFixedDisk || regs.dl == kSecondFixedDisk;
    if (fixed_disk && function == kBiosDiskReadFunction && *lba == 0) {
      m.events->PartitionRecordRead(regs.dl);
    }
    result = Answer(transfer(*image, *lba, request.count, buffer));
  }
  TraceRequest(m, function, regs, result);
  RecordRequest(m, function, regs, result);
  return result;
}

}  // namespace

DiskResult BiosDiskRead(const DiskRegisters& regs, std::span<std::uint8_t> buffer) {
  return Serve(Current(), kBiosDiskReadFunction, regs, buffer,
               [](DiskMedium& image, std::uint64_t lba, std::uint32_t count,
                  std::span<std::uint8_t> out) { return image.Read(lba, count, out); });
}

DiskResult BiosDiskWrite(const DiskRegisters& regs, std::span<const std::uint8_t> buffer) {
  return Serve(Current(), kBiosDiskWriteFunction, regs, buffer,
               [](DiskMedium& image, std::uint64_t lba, std::uint32_t count,
                  std::span<const std::uint8_t> in) { return image.Write(lba, count, in); });
}

}  // namespace pc
