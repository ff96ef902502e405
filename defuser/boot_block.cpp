// The R9 killer's disk half: the boot block dump, the check, the rebuild and its write.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "defuser/defuser.h"
#include "defuser/recognise.h"
#include "defuser/screen.h"
#include "platform/api/bios.h"
#include "platform/api/console.h"
#include "platform/api/finding.h"

namespace defuser {
namespace {

constexpr std::string_view kDumpHeading = "First 256 Bytes of Bootblock";
constexpr std::string_view kInfectedMessage = "Your disk is infected by the R9 virus!";
constexpr std::string_view kKillQuestion = "Do you want to get it killed ? ";
constexpr std::string_view kCleanMessage = "This disk is not infected by R9.";
constexpr std::string_view kWriteQuestion =
    "This is the new bootblock to be written. Do you want to write it ? ";
constexpr std::string_view kWriteProtectedMessage =
    "Disk is write protected. Press any key to retry, Esc to cancel.";
constexpr std::string_view kKilledMessage = "The virus is killed.";

constexpr int kDumpFirstRow = 5;
constexpr int kDumpColumn = 5;

constexpr unsigned kAlarmBottomHz = 20;
constexpr unsigned kAlarmTopHz = 2000;
constexpr int kAlarmSweeps = 5;
constexpr unsigned kAlarmSettingsPerStep = 4;

constexpr unsigned kWriteProtectedHz = 300;
constexpr unsigned kWriteProtectedMs = 400;

// The closing sound: 800 random tones of 1 ms between 50 and 3049 Hz.
constexpr int kClosingTones = 800;
constexpr unsigned kClosingLowestHz = 50;
constexpr unsigned kClosingSpreadHz = 3000;
constexpr unsigned kClosingToneMs = 1;

void WriteHex(std::uint8_t value) {
  std::array<char, 2> hex = HexByte(value);
  pc::WriteText(std::string_view(hex.data(), hex.size()));
}

// The rising alarm of an infected block: five sweeps from 20 Hz up to 2000 Hz.
void DiskAlarm() {
  unsigned pending = 0;
  for (int sweep = 0; sweep < kAlarmSweeps; ++sweep) {
    for (unsigned hz = kAlarmBottomHz; hz <= kAlarmTopHz; ++hz) {
      for (unsigned i = 0; i < kAlarmSettingsPerStep; ++i) pc::SpeakerOn(hz);
      PaceAlarm(kAlarmSettingsPerStep, pending);
    }
  }
  pc::SpeakerOff();
}

void ClosingSound() {
  for (int i = 0; i < kClosingTones; ++i) {
    pc::SpeakerOn(kClosingLowestHz + pc::Random(kClosingSpreadHz));
    pc::Wait(kClosingToneMs);
  }
  pc::SpeakerOff();
}

// Bytes 0-1 and 54-91 of the clean block, from where the virus keeps them.
void RebuildBootBlock() {
  std::copy_n(HiddenBlock.begin() + kHiddenJumpOffset, kJumpLength, BootBlock.begin());
  std::copy_n(HiddenBlock.begin() + kHiddenMiddleOffset, kRestoredMiddleLength,
              BootBlock.begin() + kRestoredMiddleOffset);
}

// Writes the rebuilt block over cylinder 0, head 0, sector 1 until it is written, the user gives
// up at the write-protect report, or the drive keeps failing. True once it is written.
bool WriteBootBlock() {
  while (true) {
    pc::DiskResult result =
        BiosDiskCall(pc::kBiosDiskWriteFunction, 0, 0, 1, 1, DriveNumber, BootBlock);
    if (DiskStatus != static_cast<std::uint8_t>(pc::DiskStatus::WriteProtected)) {
      return result.ok();
    }
    pc::GotoXY(8, 24);
    pc::WriteText(kWriteProtectedMessage);
    pc::SpeakerOn(kWriteProtectedHz);
    pc::Wait(kWriteProtectedMs);
    pc::SpeakerOff();
    std::uint8_t key = pc::ReadKey();
    ClearRow(24);
    if (key == pc::kEscape) {
      DropInfectedBlock();
      pc::DosTerminate(0);
    }
  }
}

// Removes the unused backup when the run ends from inside KillVirus by Ctrl-Break (or a used-up
// key script) at the write-protect prompt: the disk was not written then.
struct PendingBackupGuard {
  PendingBackupGuard() = default;
  PendingBackupGuard(const PendingBackupGuard&) = delete;
  PendingBackupGuard& operator=(const PendingBackupGuard&) = delete;
  ~PendingBackupGuard() { DiscardPendingBackup(); }
};

}  // namespace

std::array<char, 2> HexByte(std::uint8_t value) {
  return {HexDigits[value >> 4], HexDigits[value & 0x0F]};
}

std::uint8_t PrintableChar(std::uint8_t byte) {
  // A bell would sound and a carriage return would move the cursor; the other control
  // characters do on the screen what they do.
  return byte == pc::kBell || byte == pc::kCarriageReturn ? '.' : byte;
}

void ShowBootBlock() {
  pc::GotoXY(26, 3);
  pc::WriteLine(kDumpHeading);
  for (std::size_t row = 0; row < kDumpBytes / kDumpBytesPerRow; ++row) {
    std::size_t first = row * kDumpBytesPerRow;
    pc::GotoXY(kDumpColumn, kDumpFirstRow + static_cast<int>(row));
    pc::WriteText("00");
    WriteHex(static_cast<std::uint8_t>(first));
    pc::WriteText("  ");
    for (std::size_t c = 0; c < kDumpBytesPerRow; ++c) {
      WriteHex(BootBlock[first + c]);
      pc::WriteChar(' ');
    }
    pc::WriteChar(' ');
    for (std::size_t c = 0; c < kDumpBytesPerRow; ++c)
      pc::WriteChar(PrintableChar(BootBlock[first + c]));
  }
  pc::EndLine();
}

bool CheckBootBlock() {
  ShowBootBlock();
  return R9Mark(BootBlock).has_value();
}

void DiskDialogue() {
  if (!CheckBootBlock()) {
    pc::GotoXY(23, 23);
    pc::WriteText(kCleanMessage);
    return;
  }
  DiskAlarm();
  pc::GotoXY(21, 23);
  pc::Bright();
  pc::WriteLine(kInfectedMessage);
  {
    const pc::DiskRegisters hidden{1, BootBlock[kHiddenCylinderOffset],
                                   BootBlock[kHiddenSectorOffset], BootBlock[kHiddenHeadOffset],
                                   DriveNumber};
    pc::MarkDiskFinding(
        kR9Name,
        DriveNumber >= pc::kFirstFixedDisk ? pc::FindingRecord::Partition : pc::FindingRecord::Boot,
        pc::DiskAddress(DriveNumber, 0, 0, 1, 1), kDiskSignatureOffset, &hidden);
  }
  pc::Normal();
  pc::GotoXY(24, 24);
  pc::WriteText(kKillQuestion);
  if (UpperCase(pc::ReadKey()) == 'Y') KillVirus();
}

void KillVirus() {
  InfectedCopy = BootBlock;
  // The address goes through as the virus stored it, cylinder bits in the top of the sector.
  pc::DiskResult hidden = BiosDiskCall(pc::kBiosDiskReadFunction, BootBlock[kHiddenCylinderOffset],
                                       BootBlock[kHiddenHeadOffset], BootBlock[kHiddenSectorOffset],
                                       1, DriveNumber, HiddenBlock);
  if (!hidden.ok()) {
    // A rebuild from a sector that was not read would write garbage over the block.
    ClearRow(23);
    ClearRow(24);
    WriteStatusMessage(23, "Cannot read the hidden sector (BIOS status ", DiskStatus,
                       "h): the bootblock is not changed.");
    return;
  }
  RebuildBootBlock();
  ShowBootBlock();
  ClearRow(23);
  ClearRow(24);
  pc::GotoXY(7, 23);
  pc::Bright();
  pc::WriteText(kWriteQuestion);
  pc::Normal();
  if (UpperCase(pc::ReadKey()) != 'Y') return;

  // The backup is on the disk before the boot block is changed, and is named BOOT.VIR only once
  // the new block is written.
  PendingBackupGuard guard;
  SaveInfectedBlock();
  if (!WriteBootBlock()) {
    // The failure is on the screen before the backup goes, so that a removal that fails too
    // (and ends the run) does not hide it.
    ClearRow(23);
    ClearRow(24);
    WriteStatusMessage(23, "Writing the new bootblock failed (BIOS status ", DiskStatus,
                       "h): the virus is not killed.");
    DropInfectedBlock();
    return;
  }
  KeepInfectedBlock();

  ClearRow(23);
  ClearRow(24);
  pc::GotoXY(30, 23);
  pc::Bright();
  pc::WriteLine(kKilledMessage);
  pc::Normal();
  ClosingSound();
}

}  // namespace defuser
