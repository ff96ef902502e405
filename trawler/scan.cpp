// The scan of both records, the reports and the remove and reboot questions.
#include "trawler/scan.h"

#include <string>

#include "platform/api/bios.h"
#include "platform/api/console.h"
#include "platform/api/finding.h"
#include "trawler/boot_rebuild.h"
#include "trawler/partition_repair.h"
#include "trawler/run.h"
#include "trawler/sector_access.h"
#include "trawler/virus_table.h"

namespace trawler {
namespace {

// The first offset of the signature of `record` in SectorBuffer, or -1.
int FindSignature(const VirusRecord& record) {
  return SignatureOffset(record, SectorBuffer);
}

// An extended key delivers 00h, then its scan code.
constexpr std::uint8_t kExtendedKeyPrefix = 0x00;

// Waits for one of two keys (either case), ringing the bell at any other character. The scan code
// of an extended key is a key position, not a letter, and never answers: Shift-F6 (59h) or Alt-2
// (79h) would otherwise write a disk as Y does, and Ins (52h) restart the machine as R does.
std::uint8_t ReadAnswer(std::uint8_t first, std::uint8_t second) {
  while (true) {
    const std::uint8_t ch = pc::ReadKey();
    if (ch == kExtendedKeyPrefix) {
      pc::WriteChar(pc::kBell);
      (void)pc::ReadKey();
      pc::WriteChar(pc::kBell);
      continue;
    }
    const std::uint8_t key = UpCaseChar(ch);
    if (key == first || key == second) return key;
    pc::WriteChar(pc::kBell);
  }
}

[[noreturn]] void WriteErrorAndEnd(std::string_view prefix) {
  std::string line(prefix);
  line += "Error writing drive ";
  line += static_cast<char>(DriveLetter);
  line += ':';
  pc::WriteLine(line);
  pc::DosTerminate(kExitNormal);
}

void ScanPartitionRecord() {
  if (!ReadPartitionRecord(SectorBuffer)) {
    pc::ClearToEndOfLine();
    pc::WriteLine("\n\r\aError Reading fixed disk.");
    pc::DosTerminate(kExitNormal);
  }
  for (const VirusRecord& record : VirusTable) {
    // After a repair the search goes on in the clean record just written.
    const int at = FindSignature(record);
    if (at < 0) continue;
    pc::WriteText("\r\n\a  - ");
    pc::WriteText(record.Name.view());
    pc::WriteLine(" found in partiton sector");
    pc::MarkDiskFinding(record.Name.view(), pc::FindingRecord::Partition,
                        pc::DiskAddress(pc::kFirstFixedDisk, 0, 0, 1, 1),
                        static_cast<std::size_t>(at));
    VirusFound = true;
    if (!AskRemove()) continue;
    if (!RepairPartitionRecord(SectorBuffer)) WriteErrorAndEnd("\n\r\a");
    pc::WriteLine("  # Partition record is repaired.");
    AskReboot();
  }
  if (!VirusFound) pc::WriteLine(" OK");
}

void ScanBootRecord(std::uint16_t drive) {
  if (!AbsoluteRead(drive, 0, 1, SectorBuffer)) {
    pc::WriteLine("\n\r\aError reading boot sector");
    pc::DosTerminate(kExitNormal);
  }
  for (const VirusRecord& record : VirusTable) {
    // A rebuild leaves SectorBuffer as read, so every signature of the infected record is
    // reported and asked about.
    const int at = FindSignature(record);
    if (at < 0) continue;
    VirusFound = true;
    pc::WriteText("\r\n\a  - ");
    pc::WriteText(record.Name.view());
    pc::WriteLine(" found in boot sector");
    pc::MarkDosFinding(record.Name.view(), pc::FindingRecord::Boot,
                       static_cast<std::uint8_t>(drive), 0, static_cast<std::size_t>(at));
    if (!AskRemove()) continue;
    if (!RebuildBootRecord(drive)) WriteErrorAndEnd("\a");
    pc::WriteLine("  - Boot record is repaired.");
    AskReboot();
  }
  if (!VirusFound) pc::WriteLine(" OK");
}

}  // namespace

bool AskRemove() {
  pc::WriteText("Do you want to remove this virus (Y/N) ? ");
  const std::uint8_t answer = ReadAnswer('N', 'Y');
  pc::WriteChar(answer);
  pc::EndLine();
  return answer == 'Y';
}

void AskReboot() {
  pc::WriteChar(pc::kBell);
  pc::WriteLine("System reboot strongly recommended.");
  pc::WriteText("(R)eboot or (C)ontinue ? ");
  if (ReadAnswer('C', 'R') == 'R') pc::WarmReboot();
}

void ScanDrive(std::uint8_t letter) {
  pc::WriteText("Scanning Partition Record... ");
  if (IsFixedDisk) ScanPartitionRecord();
  pc::WriteChar(pc::kCarriageReturn);
  pc::ClearToEndOfLine();
  pc::WriteText("Scanning Boot Record...");
  ScanBootRecord(static_cast<std::uint16_t>(letter - 'A'));
}

}  // namespace trawler
