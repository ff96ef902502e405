// The R9 killer's run: argument, title, boot block read, and the resident copy found and disabled.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "defuser/defuser.h"
#include "defuser/program.h"
#include "defuser/screen.h"
#include "platform/api/bios.h"
#include "platform/api/console.h"
#include "platform/api/finding.h"

namespace defuser {

pc::SectorBuffer BootBlock{};
pc::SectorBuffer HiddenBlock{};
pc::SectorBuffer InfectedCopy{};
std::uint8_t DriveNumber = 0;
std::uint8_t DiskStatus = 0;
std::uint16_t VirusSegment = 0;
bool BootBlockRead = false;

namespace {

// The title does not stand in the binary as plain text: the character at position i (from 1) is
// ((stored + kTitleAdd - i) xor kTitleMask) mod 256.
constexpr unsigned kTitleAdd = 0x3D;
constexpr unsigned kTitleMask = 0xC5;
constexpr std::array<std::uint8_t, 42> kScrambledTitle{
    0x5B, 0xC1, 0xAB, 0x4E, 0x72, 0x73, 0x7B, 0xB0, 0x5F, 0x79, 0x85, 0x7F, 0x86, 0xB6,
    0x53, 0x7F, 0x8A, 0x79, 0x7D, 0x80, 0x78, 0x90, 0xBF, 0x7F, 0x87, 0x7E, 0xC3, 0x66,
    0x8A, 0x8B, 0x93, 0x8A, 0x8D, 0x8F, 0x8C, 0x95, 0xCD, 0x6C, 0x96, 0xA8, 0x8C, 0xA4};
constexpr int kTitleColumn = 19;
static_assert(kTitleColumn - 1 + kScrambledTitle.size() <= pc::kScreenColumns);

// DOS keeps a program's argument in a 255-character string.
constexpr std::size_t kArgumentRoom = 255;
// A DOS file name has at most 8 characters before its extension.
constexpr std::size_t kNameRoom = 8;

constexpr std::string_view kResidentMessage = "The R9 virus is resident in memory and active!";
constexpr std::string_view kDisableQuestion = "Do you want to disable it ? ";
constexpr std::string_view kRefusedMessage =
    "The disk bootblock cannot be restored unless the virus is deactivated.";
constexpr std::string_view kDisabledMessage =
    "The virus is still in the memory but it is disabled and cannot spread anymore..";
// When the copy's code is no longer what was checked (the running machine changed it while the
// user read the question), nothing is patched; the line stays above the disk part's messages.
constexpr std::string_view kChangedMessage =
    "The virus code in memory changed before the patch: nothing was written.";
constexpr std::string_view kNotPatchedMessage =
    "The virus code in memory could not be patched: nothing was written.";
constexpr int kPatchFailureRow = 22;

// Long enough to read the confirmation before the disk part takes the two rows.
constexpr unsigned kDisabledMessageMs = 2000;

constexpr unsigned kAlarmTopHz = 2000;
constexpr unsigned kAlarmBottomHz = 40;
constexpr int kAlarmSweeps = 5;
constexpr unsigned kAlarmSettingsPerStep = 3;

// The falling alarm of a resident copy: five sweeps from 2000 Hz down to 40 Hz.
void MemoryAlarm() {
  unsigned pending = 0;
  for (int sweep = 0; sweep < kAlarmSweeps; ++sweep) {
    for (unsigned hz = kAlarmTopHz; hz >= kAlarmBottomHz; --hz) {
      for (unsigned i = 0; i < kAlarmSettingsPerStep; ++i) pc::SpeakerOn(hz);
      PaceAlarm(kAlarmSettingsPerStep, pending);
    }
  }
  pc::SpeakerOff();
}

void ShowUsage() {
  std::string_view name = ProgramName(pc::DosProgramPath());
  pc::WriteLine("Missing or wrong parameter -");
  pc::WriteText("Usage = ");
  pc::WriteText(name);
  pc::WriteLine(" drive:");
}

// The first run of characters above 20h in the command tail, upper-cased (a to z only).
std::string_view FirstArgument(std::array<char, kArgumentRoom>& room) {
  std::string_view tail = pc::DosCommandTail();
  std::size_t start = 0;
  while (start < tail.size() && static_cast<std::uint8_t>(tail[start]) <= 0x20) ++start;
  std::size_t length = 0;
  while (start + length < tail.size() && length < room.size() &&
         static_cast<std::uint8_t>(tail[start + length]) > 0x20) {
    room[length] = static_cast<char>(UpperCase(static_cast<std::uint8_t>(tail[start + length])));
    ++length;
  }
  return std::string_view(room.data(), length);
}

// The five bytes go in as one store of the whole aligned word, and only while the word still
// holds the code that was checked: an interrupt entering the copy sees the old code or the jump,
// never a mixture, and a copy that changed meanwhile is left alone.
void DisableResident() {
  std::array<std::uint8_t, 8> patched = MemorySignature;
  std::copy(DisablePatch.begin(), DisablePatch.end(), patched.begin());
  pc::SwapResult result =
      pc::CompareAndSwap8(VirusSegment, kMemorySignatureOffset, MemorySignature, patched);
  if (result == pc::SwapResult::Stored) {
    pc::GotoXY(1, 24);
    pc::WriteText(kDisabledMessage);
    pc::Wait(kDisabledMessageMs);
    ClearRow(23);
    ClearRow(24);
    return;
  }
  ClearRow(23);
  ClearRow(24);
  WriteCentered(kPatchFailureRow,
                result == pc::SwapResult::Changed ? kChangedMessage : kNotPatchedMessage);
}

}  // namespace

std::array<char, 42> TitleLine() {
  std::array<char, 42> title{};
  for (std::size_t i = 0; i < kScrambledTitle.size(); ++i) {
    unsigned position = static_cast<unsigned>(i + 1);
    title[i] = static_cast<char>(((kScrambledTitle[i] + kTitleAdd - position) ^ kTitleMask) & 0xFF);
  }
  return title;
}

std::string_view ProgramName(std::string_view path) {
  std::size_t start = path.find_last_of("\\:");
  start = start == std::string_view::npos ? 0 : start + 1;
  std::string_view rest = path.substr(start);
  return rest.substr(0, std::min(rest.find('.'), kNameRoom));
}

pc::DiskResult BiosDiskCall(std::uint8_t Function, std::uint8_t Cylinder, std::uint8_t Head,
                            std::uint8_t Sector, std::uint8_t Count, std::uint8_t Drive,
                            std::span<std::uint8_t, pc::kSectorSize> Buffer) {
  // CL goes through as given: a caller may carry cylinder bits in its top two bits.
  pc::DiskRegisters regs{Count, Cylinder, Sector, Head, Drive};
  pc::DiskResult result;
  for (int attempt = 0; attempt < kDiskAttempts; ++attempt) {
    result = Function == pc::kBiosDiskWriteFunction ? pc::BiosDiskWrite(regs, Buffer)
                                                    : pc::BiosDiskRead(regs, Buffer);
    if (result.ok() || result.status == static_cast<std::uint8_t>(pc::DiskStatus::WriteProtected)) {
      break;
    }
  }
  DiskStatus = result.status;
  return result;
}

bool CheckResident(std::uint16_t& Segment) {
  if (BootBlockRead) {
    ShowBootBlock();
  } else {
    WriteStatusMessage(3, "The bootblock cannot be read (BIOS status ", DiskStatus,
                       "h): the disk is not examined.");
  }
  Segment = static_cast<std::uint16_t>(pc::BiosMemorySize() * kParagraphsPerKb);
  bool resident = true;
  for (std::size_t i = 0; i < MemorySignature.size(); ++i) {
    if (pc::PeekByte(Segment, static_cast<std::uint16_t>(kMemorySignatureOffset + i)) !=
        MemorySignature[i]) {
      resident = false;
    }
  }
  return resident;
}

void Run() {
  pc::ConsoleStartup();
  std::array<char, kArgumentRoom> room{};
  std::string_view argument = FirstArgument(room);
  if (argument != "A:" && argument != "B:" && argument != "C:") {
    ShowUsage();
    return;
  }

  pc::Normal();
  pc::ClearScreen();
  pc::GotoXY(kTitleColumn, 1);
  for (char ch : TitleLine()) pc::WriteChar(static_cast<std::uint8_t>(ch));
  pc::EndLine();

  DriveNumber = argument[0] == 'A'   ? pc::kDriveA
                : argument[0] == 'B' ? pc::kDriveB
                                     : pc::kFirstFixedDisk;
  BootBlockRead = BiosDiskCall(pc::kBiosDiskReadFunction, 0, 0, 1, 1, DriveNumber, BootBlock).ok();

  if (CheckResident(VirusSegment)) {
    MemoryAlarm();
    pc::GotoXY(17, 23);
    pc::Bright();
    pc::WriteLine(kResidentMessage);
    pc::MarkMemoryFinding("R9", VirusSegment, kMemorySignatureOffset, MemorySignature.size());
    pc::Normal();
    pc::GotoXY(25, 24);
    pc::WriteText(kDisableQuestion);
    if (UpperCase(pc::ReadKey()) != 'Y') {
      pc::GotoXY(5, 24);
      pc::WriteText(kRefusedMessage);
      return;
    }
    DisableResident();
  }
  // Without the block there is nothing to examine; the line in its place says so.
  if (BootBlockRead) DiskDialogue();
}

}  // namespace defuser

namespace {
void entry() {
  defuser::Run();
}
}  // namespace

const pc::ProgramInfo kDefuserProgram{
    "DEFUSER",
    "disables a resident R9 virus and restores the boot block it infected",
    /*break_check=*/true,
    &entry,
    /*makes_temporaries=*/true,
    "10-15",
    "a file operation on its backup BOOT.VIR failed: 10 create, 11 write, 12 flush, 13 close, "
    "14 rename, 15 delete (with 10 to 13 the disk was not written)"};
