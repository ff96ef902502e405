// The Tavik cleaner: the frame, the memory warning, the drive loop, the status display, and the
// detection and cleaning of one drive.
#include "veldon/veldon.h"

#include <algorithm>
#include <optional>
#include <string>

#include "platform/api/console.h"
#include "platform/api/finding.h"
#include "veldon/recognise.h"

namespace veldon {
namespace {

// Screen places (column, row).
constexpr int kFrameColumn = 4;
constexpr int kFrameTopRow = 9;
constexpr int kTextColumn = 5;
constexpr int kDriveRow = 14;
constexpr int kWarningRow1 = 14;
constexpr int kWarningRow2 = 15;
constexpr int kCleanRow = 16;
constexpr int kWarningRow3 = 17;
constexpr int kWarningKeyRow = 18;
constexpr int kStatusRow = 24;
constexpr int kDriveEchoColumn = 13;  // right behind "drive : "
constexpr int kStaleVerdictColumn = 18;
constexpr int kVerdictColumn = 25;
constexpr int kAnswerColumn = 25;  // right behind "Clean [ Y,N,ESC ] : "

// The frame: 73 characters a line, in code page 437 box characters.
constexpr std::size_t kFrameWidth = 73;
using FrameLine = std::array<char, kFrameWidth>;
constexpr std::string_view kTitleText =
    "         Tavik   Partition/Boot Sector Virus Detector & Cleaner        ";
static_assert(kTitleText.size() == kFrameWidth - 2);
constexpr std::string_view kQuitText = "ESC -> QUIT ";

// `inner` between two corner or side characters, filled up with `fill`.
constexpr FrameLine frameline(char left, std::string_view inner, char fill, char right) {
  FrameLine line{};
  line.fill(fill);
  line.front() = left;
  line.back() = right;
  for (std::size_t i = 0; i < inner.size() && i + 2 < kFrameWidth; ++i) line[i + 1] = inner[i];
  return line;
}
constexpr FrameLine kFrameTop = frameline('\xDA', "", '\xC4', '\xBF');
constexpr FrameLine kFrameTitle = frameline('\xB3', kTitleText, ' ', '\xB3');
constexpr FrameLine kFrameBottom = frameline('\xC0', "", '\xC4', '\xD9');
// The hint ends under the frame's right-hand corner.
constexpr FrameLine kQuitHint = [] {
  FrameLine line{};
  line.fill(' ');
  std::copy(kQuitText.begin(), kQuitText.end(), line.end() - kQuitText.size());
  return line;
}();

// A BIOS should report the full 640 KB of base memory; less may be a virus keeping itself there.
constexpr std::int16_t kFullBaseMemoryKb = 640;

constexpr std::string_view kDrivePrompt = "drive : ";
static_assert(kTextColumn + static_cast<int>(kDrivePrompt.size()) == kDriveEchoColumn);
constexpr std::string_view kCleanPrompt = "Clean [ Y,N,ESC ] : ";
static_assert(kTextColumn + static_cast<int>(kCleanPrompt.size()) == kAnswerColumn);

// A BIOS request is tried this often before its status is shown.
constexpr int kAttempts = 5;
// How long a status message stays on screen.
constexpr unsigned kStatusMessageMs = 2000;

// The BIOS disk statuses that have a message of their own.
struct StatusMessage {
  std::int16_t status;
  std::string_view text;
};
constexpr std::array<StatusMessage, 7> kStatusMessages{{
    {0x03, "Diskette write protected."},
    {0x04, "Sector not found."},
    {0x0C, "Bad media type."},
    {0x10, "Bad CRC or ECC."},
    {0x80, "Diskette removed or no drive."},
    {0xAA, "Drive not ready."},
    {0xCC, "Write fault."},
}};

// The keys that name a drive: its BIOS number, and f (diskette: boot sector) or d (fixed disk:
// partition sector).
struct DriveEntry {
  char key;
  std::int16_t dno;
  char dty;
};
constexpr std::array<DriveEntry, 8> kDriveTable{{
    {'A', pc::kDriveA, 'f'},
    {'a', pc::kDriveA, 'f'},
    {'B', pc::kDriveB, 'f'},
    {'b', pc::kDriveB, 'f'},
    {'C', pc::kFirstFixedDisk, 'd'},
    {'c', pc::kFirstFixedDisk, 'd'},
    {'D', pc::kSecondFixedDisk, 'd'},
    {'d', pc::kSecondFixedDisk, 'd'},
}};

// Reads one key without echo. A key without a character (function and cursor keys) comes as 00h
// and its scan code; both are taken here, so that its scan code is never read as a letter of its
// own (the scan code of Shift-F6 is 'Y', that of F7 'A').
std::uint8_t getkey() {
  std::uint8_t key = pc::ReadKey();
  if (key == 0) pc::ReadKey();
  return key;
}

void at(int column, int row, std::string_view text) {
  pc::GotoXY(column, row);
  pc::WriteText(text);
}

void at(int column, int row, const FrameLine& line) {
  at(column, row, std::string_view(line.data(), line.size()));
}

void clearline(int row) {
  pc::GotoXY(kTextColumn, row);
  pc::ClearToEndOfLine();
}

// The question mark and bell of a key that is not accepted.
void reject() {
  pc::WriteChar('?');
  pc::WriteChar(pc::kBell);
}

// A BIOS request repeated until its status is 0, at most kAttempts times; the carry flag is not
// looked at.
template <typename Request>
std::int16_t attempt(Request request) {
  std::int16_t status = -1;
  for (int i = 1; i <= kAttempts && status != 0; ++i) status = request().status;
  return status;
}

// The buffers of one check; they live as long as the check.
struct Check {
  pc::SectorBuffer data{};                              // cylinder 0, head 0, sector 1
  std::array<std::uint8_t, kHiddenBlockSize> veldon{};  // the hidden block
};

}  // namespace

void dispstat(std::int16_t status) {
  if (status == 0) return;
  const auto known = std::find_if(kStatusMessages.begin(), kStatusMessages.end(),
                                  [&](const StatusMessage& m) { return m.status == status; });
  const std::string message = known != kStatusMessages.end()
                                  ? std::string(known->text)
                                  : "Drive couldn't be read, " + std::to_string(status);
  at(kTextColumn, kStatusRow, message);
  pc::Wait(kStatusMessageMs);
  clearline(kStatusRow);
}

char lookveldon(char dlet) {
  char drive = 0;
  std::int16_t dno = -1;
  char dty = 'f';
  do {
    at(kTextColumn, kDriveRow, kDrivePrompt);
    drive = dlet == ' ' ? static_cast<char>(getkey()) : dlet;
    const auto entry = std::find_if(kDriveTable.begin(), kDriveTable.end(),
                                    [&](const DriveEntry& e) { return e.key == drive; });
    if (entry != kDriveTable.end()) {
      dno = entry->dno;
      dty = entry->dty;
    } else {
      dno = -1;
      reject();
    }
  } while (dlet == ' ' && dno == -1 && drive != kEsc);
  if (drive == kEsc) return kEsc;
  if (dno == -1) return kCheckEndedEarly;

  pc::GotoXY(kDriveEchoColumn, kDriveRow);
  pc::WriteChar(static_cast<std::uint8_t>(drive));
  pc::GotoXY(kStaleVerdictColumn, kDriveRow);
  pc::ClearToEndOfLine();

  Check check;
  const auto drive_number = static_cast<std::uint8_t>(dno);
  const pc::DiskRegisters first_sector = pc::DiskAddress(drive_number, 0, 0, 1, 1);
  std::int16_t status = attempt([&] { return pc::BiosDiskRead(first_sector, check.data); });
  dispstat(status);
  if (status != 0) return kCheckEndedEarly;

  const std::optional<TavikHiddenAddress> marks = TavikMarks(check.data);
  bool found = false;
  if (marks) {
    // The address goes to the disk service exactly as the virus stored it, whatever it holds.
    const pc::DiskRegisters hidden{xal, marks->ch, marks->cl, marks->dh, marks->dl};
    status = attempt([&] { return pc::BiosDiskRead(hidden, check.veldon); });
    dispstat(status);
    if (status != 0) return kCheckEndedEarly;
    found = TavikCodeInHiddenBlock(check.veldon);
  }

  const bool fixed = dty == 'd';
  pc::GotoXY(kVerdictColumn, kDriveRow);
  if (!found) {
    pc::WriteText(fixed ? " Tavik not found in partition sector."
                        : "Tavik  not found in boot sector.");
    return kCheckEndedEarly;
  }
  pc::WriteText(fixed ? " Tavik FOUND in partition sector.   " : " Tavik FOUND in boot sector.   ");
  {
    const pc::DiskRegisters hidden{xal, marks->ch, marks->cl, marks->dh, marks->dl};
    pc::MarkDiskFinding(kTavikName, fixed ? pc::FindingRecord::Partition : pc::FindingRecord::Boot,
                        first_sector, kTavikOffset, &hidden);
  }

  at(kTextColumn, kCleanRow, kCleanPrompt);
  char cevap = 0;
  while (true) {
    pc::GotoXY(kAnswerColumn, kCleanRow);
    cevap = static_cast<char>(getkey());
    if (cevap == 'Y' || cevap == 'y') break;
    clearline(kCleanRow);
    if (cevap == 'N' || cevap == 'n' || cevap == kEsc) return kCheckEndedEarly;
    reject();
  }

  std::copy_n(check.veldon.begin() + kSavedJumpOffset, kJumpLength,
              check.data.begin() + kJumpOffset);
  std::copy_n(check.veldon.begin() + kSavedDisplacedOffset, kDisplacedLength,
              check.data.begin() + kDisplacedOffset);
  status = attempt([&] { return pc::BiosDiskWrite(first_sector, check.data); });
  dispstat(status);

  at(kAnswerColumn, kCleanRow, status == 0 ? "and CLEANED." : "but couldn't be cleaned.! ");
  getkey();
  clearline(kCleanRow);
  return cevap;
}

int veldon_main(int argc, char* argv[]) {
  pc::ClearScreen();
  const char dletter = argc == 1 ? ' ' : argv[1][0];

  at(kFrameColumn, kFrameTopRow, kFrameTop);
  at(kFrameColumn, kFrameTopRow + 1, kFrameTitle);
  at(kFrameColumn, kFrameTopRow + 2, kFrameBottom);
  at(kFrameColumn, kFrameTopRow + 3, kQuitHint);

  const auto sayi = static_cast<std::int16_t>(pc::BiosMemorySize());
  if (sayi < kFullBaseMemoryKb) {
    at(kTextColumn, kWarningRow1, "Main memory significanctly has been reduced by a VIRUS !");
    at(kTextColumn, kWarningRow2,
       "ReBOOT your computer with a CLEAN DOS diskette. Never use Ctrl Alt Del.");
    at(kTextColumn, kWarningRow3,
       "If your computer's memory is different than 640KB, forget the message !");
    pc::GotoXY(kTextColumn, kWarningKeyRow);
    getkey();
    clearline(kWarningRow1);
    clearline(kWarningRow2);
    clearline(kWarningRow3);
  }

  if (argc == 1) {
    while (lookveldon(dletter) != kEsc) {
    }
  } else {
    lookveldon(dletter);
  }
  pc::GotoXY(kTextColumn, kStatusRow);
  return 0;
}

std::vector<std::string> SplitCommandTail(std::string_view tail) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (true) {
    while (i < tail.size() && (tail[i] == ' ' || tail[i] == '\t')) ++i;
    if (i >= tail.size()) break;
    std::string word;
    bool quoted = false;
    for (; i < tail.size(); ++i) {
      const char c = tail[i];
      if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && (c == ' ' || c == '\t')) {
        break;
      } else {
        word += c;
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace veldon
