// The R9 killer's layouts, program-wide state and routines, shared by its two halves and tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/api/bios.h"

namespace defuser {

// ---------------------------------------------------------------------------------------------
// A resident copy at the top of conventional memory

// The resident copy's entry code at offset D8h of its segment.
inline constexpr std::array<std::uint8_t, 8> MemorySignature{0x1E, 0x2E, 0x8E, 0x1E,
                                                             0xBC, 0x00, 0xF7, 0x06};
inline constexpr std::uint16_t kMemorySignatureOffset = 0xD8;
// The signature is exactly one aligned 8-byte word, so the patch can be one atomic store of it.
static_assert(kMemorySignatureOffset % 8 == 0);
static_assert(MemorySignature.size() == 8);

// CS: JMP FAR [0002h]: every entry passes straight on to the far address the copy keeps at
// offset 2 of its own segment, and none of the copy's own code runs any more.
inline constexpr std::array<std::uint8_t, 5> DisablePatch{0x2E, 0xFF, 0x2E, 0x02, 0x00};
static_assert(DisablePatch.size() <= MemorySignature.size());

// BiosMemorySize (KB) times 64 is the paragraph just past the memory the BIOS reports.
inline constexpr unsigned kParagraphsPerKb = 1024 / 16;

// ---------------------------------------------------------------------------------------------
// An infected boot block and the hidden sector the virus keeps the displaced bytes in

inline constexpr std::array<std::uint8_t, 9> DiskSignature{0x48, 0x89, 0xC4, 0x30, 0xE4,
                                                           0xCD, 0x13, 0x72, 0xFA};
inline constexpr std::size_t kDiskSignatureOffset = 62;
inline constexpr std::size_t kHiddenSectorOffset = 78;    // CL form: cylinder bits 8-9 on top
inline constexpr std::size_t kHiddenCylinderOffset = 79;  // CH
inline constexpr std::size_t kHiddenHeadOffset = 82;      // DH
static_assert(kDiskSignatureOffset + DiskSignature.size() <= kHiddenSectorOffset);

// The clean block's bytes 0-1 and 54-91 (its jump and the part of the parameter block and code
// the virus overwrote) as the hidden sector keeps them.
inline constexpr std::size_t kHiddenJumpOffset = 6;
inline constexpr std::size_t kJumpLength = 2;
inline constexpr std::size_t kHiddenMiddleOffset = 8;
inline constexpr std::size_t kRestoredMiddleOffset = 54;
inline constexpr std::size_t kRestoredMiddleLength = 38;
static_assert(kHiddenJumpOffset + kJumpLength == kHiddenMiddleOffset);
static_assert(kRestoredMiddleOffset + kRestoredMiddleLength == 92);
static_assert(kHiddenMiddleOffset + kRestoredMiddleLength <= pc::kSectorSize);

// The dump shows the first half of the block, 16 rows of 16 bytes.
inline constexpr std::size_t kDumpBytes = 256;
inline constexpr std::size_t kDumpBytesPerRow = 16;
// Everything the rebuild changes is on screen before the user is asked to write it.
static_assert(kRestoredMiddleOffset + kRestoredMiddleLength <= kDumpBytes);

inline constexpr std::string_view HexDigits = "0123456789ABCDEF";

// ---------------------------------------------------------------------------------------------
// Decisions of our own

// Attempts of one BiosDiskCall before it gives up: as many as the other cleaner makes, and more
// than the three that a diskette needs while its motor comes up to speed.
inline constexpr int kDiskAttempts = 5;

// Exit codes of a failing backup file operation (the program's own ends are 0 and 255).
inline constexpr std::uint8_t kExitCreateFailed = 10;
inline constexpr std::uint8_t kExitWriteFailed = 11;
inline constexpr std::uint8_t kExitCommitFailed = 12;
inline constexpr std::uint8_t kExitCloseFailed = 13;
inline constexpr std::uint8_t kExitRenameFailed = 14;
inline constexpr std::uint8_t kExitDeleteFailed = 15;

inline constexpr std::string_view kBackupName = "BOOT.VIR";

// ---------------------------------------------------------------------------------------------
// Program-wide state, one instance for the run

extern pc::SectorBuffer BootBlock;     // as read; rebuilt in place before it is written back
extern pc::SectorBuffer HiddenBlock;   // where the virus keeps the bytes it displaced
extern pc::SectorBuffer InfectedCopy;  // BootBlock as read: the content of BOOT.VIR
extern std::uint8_t DriveNumber;       // BIOS drive: 00h A:, 01h B:, 80h C:
extern std::uint8_t DiskStatus;        // status byte of the last BIOS disk request
extern std::uint16_t VirusSegment;     // where a resident copy lies
extern bool BootBlockRead;             // false when the boot block could not be read

// ---------------------------------------------------------------------------------------------
// Routines

// Issues INT 13h (Function 02h read, 03h write) and repeats a failing request, up to
// kDiskAttempts in all, unless it reports write protection (03h). Gives the last attempt's carry
// and status and keeps the status in DiskStatus.
pc::DiskResult BiosDiskCall(std::uint8_t Function, std::uint8_t Cylinder, std::uint8_t Head,
                            std::uint8_t Sector, std::uint8_t Count, std::uint8_t Drive,
                            std::span<std::uint8_t, pc::kSectorSize> Buffer);

// Shows the boot block (or, when it could not be read, a line that says so), then tells whether a
// resident copy lies at BiosMemorySize x 64 : 00D8h; Segment is that segment either way.
bool CheckResident(std::uint16_t& Segment);

std::array<char, 2> HexByte(std::uint8_t value);
std::uint8_t PrintableChar(std::uint8_t byte);
// The title line from its stored form.
std::array<char, 42> TitleLine();
// The name part of a DOS program path ("C:\DOS\DEFUSER.EXE" gives "DEFUSER").
std::string_view ProgramName(std::string_view path);

void ShowBootBlock();
bool CheckBootBlock();
void DiskDialogue();
void KillVirus();

// The backup of the infected block: SaveInfectedBlock writes InfectedCopy to a temporary file in
// the current directory and flushes it to the disk, before the boot block is written;
// KeepInfectedBlock then gives it the name BOOT.VIR; DropInfectedBlock removes it when nothing
// was written. A failing file operation ends the program with an error report.
void SaveInfectedBlock();
void KeepInfectedBlock();
void DropInfectedBlock();
// Removes a temporary backup that is still pending, quietly (the run is ending anyway).
void DiscardPendingBackup() noexcept;

// Program entry: the whole run.
void Run();

}  // namespace defuser
