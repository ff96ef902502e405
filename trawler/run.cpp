// Program entry of trawler: title, command line, drive check, scan and verdict.
#include "trawler/run.h"

#include <string>

#include "platform/api/console.h"
#include "platform/api/program.h"
#include "trawler/drive_class.h"
#include "trawler/program.h"
#include "trawler/scan.h"
#include "trawler/virus_table.h"

namespace trawler {

String255 Argument;
std::uint8_t DriveLetter = 0;
std::uint8_t PhysicalLetter = 0;
bool IsFixedDisk = false;
bool VirusFound = false;
pc::SectorBuffer SectorBuffer{};

namespace {

// DOS splits the command tail at blanks and control characters.
constexpr std::uint8_t kLastSeparator = 0x20;

// The first word of the command tail, if there is one.
bool FirstWord(std::string_view tail, String255& word) {
  std::size_t at = 0;
  while (at < tail.size() && static_cast<std::uint8_t>(tail[at]) <= kLastSeparator) ++at;
  if (at == tail.size()) return false;
  word = String255();
  while (at < tail.size() && static_cast<std::uint8_t>(tail[at]) > kLastSeparator) {
    word.push_back(static_cast<std::uint8_t>(tail[at++]));
  }
  return true;
}

bool IsScannableLetter(std::uint8_t ch) {
  return ch >= 'A' && ch <= 'E';
}

}  // namespace

void ShowUsage() {
  pc::EndLine();
  pc::WriteLine("Usage :      TRAWLER d: [/L]");
  pc::WriteLine("  d:  drive letter to be scanned");
  pc::WriteLine("  /L  switch to list all the viruses");
  pc::WriteLine("\nExample :  TRAWLER C:");
  pc::WriteLine("  searches drive C: for boot & partition viruses and removes");
  pc::WriteLine("  the virus if user confirmes the operation.");
  pc::DosTerminate(kExitNormal);
}

void ProgramEntry() {
  // A scripted host may run the program more than once in one process.
  Argument = String255();
  DriveLetter = PhysicalLetter = 0;
  IsFixedDisk = VirusFound = false;
  SectorBuffer.fill(0);

  pc::ConsoleStartup();
  pc::ClearScreen();
  pc::WriteChar(pc::kLineFeed);
  pc::WriteText("Partition & Boot Virus Search Utility - ");
  pc::WriteLine(kMakerNotice);
  pc::WriteLine(std::string(kRuleLength, kRuleChar));

  String255 word;
  if (!FirstWord(pc::DosCommandTail(), word)) ShowUsage();
  Argument = UpCaseString(word);
  if (Argument.view() == "/L") {
    ListViruses();
    pc::DosTerminate(kExitNormal);
  }
  // Only the letter and the colon count: "C:\DOS" scans C.
  if (Argument.size() < 2 || Argument[1] != ':') ShowUsage();
  if (!IsScannableLetter(Argument[0])) {
    pc::WriteLine("Drive Letter is invalid.");
    pc::DosTerminate(kExitNormal);
  }
  DriveLetter = Argument[0];
  std::string analyzing = "Analyzing ";
  analyzing += static_cast<char>(DriveLetter);
  analyzing += ": ...\r";
  pc::WriteText(analyzing);

  IsFixedDisk = ClassifyDrive(DriveLetter, PhysicalLetter) == DriveKind::FixedDisk;
  if (PhysicalLetter != DriveLetter) {
    pc::WriteLine("\aThis program can be run on physical drives.");
    pc::DosTerminate(kExitNormal);
  }
  pc::ClearToEndOfLine();
  pc::EndLine();

  ScanDrive(DriveLetter);
  if (!VirusFound) pc::WriteLine("No \"known\" viruses are found.");
  pc::EndLine();
}

}  // namespace trawler

const pc::ProgramInfo kTrawlerProgram{
    "TRAWLER", "scans a drive for 15 boot viruses and rebuilds clean partition and boot records",
    /*break_check=*/true, &trawler::ProgramEntry};
