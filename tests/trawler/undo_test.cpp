// The undo journal under trawler's repairs: each one put back byte for byte, a journal cut short,
// bytes changed since the run, the default folder, and a journal that cannot be written.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/api/exit_codes.h"
#include "platform/host/files/sha256.h"
#include "platform/run/undo_journal.h"
#include "tests/support/images.h"
#include "tests/trawler/trawler_test_util.h"
#include "tests/trawler/undo_fixture.h"

namespace trawler::testing {
namespace {

using testsupport::ReadFile;
using testsupport::ReadSector;
using testsupport::TempDir;

// Files under `dir`, recursively, as paths relative to it.
std::vector<std::string> FilesUnder(const std::filesystem::path& dir) {
  std::vector<std::string> files;
  // A folder that does not exist gives an empty list; without this test
  // recursive_directory_iterator would throw. The callers count on it for a state folder that no
  // run has created.
  if (!std::filesystem::exists(dir)) return files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    // Directories are passed over, so an empty result says that there are no files, not that there
    // are no subfolders.
    if (e.is_regular_file()) files.push_back(std::filesystem::relative(e.path(), dir).string());
  }
  return files;
}

// An infected fixed disk with its first state kept (the diskette tests make their own).
class TrawlerUndo : public InfectedDiskUndo {};

TEST_F(TrawlerUndo, PartitionAndBootRecordRepairsArePutBackByteForByte) {
  const pc::RunResult run = RepairBoth();
  ASSERT_EQ(run.exit_code, 0) << Screen(run);
  // Without this a run that wrote nothing would pass the comparison after the undo.
  ASSERT_NE(ReadFile(disk), disk_first) << "nothing was repaired";
  EXPECT_NE(run.stderr_text.find("undo journal: " + journal), std::string::npos) << run.stderr_text;

  const pc::RunResult undo = Apply();
  EXPECT_EQ(undo.exit_code, 0) << undo.stdout_text << undo.stderr_text;
  // The whole image is compared, not just the two sectors, so a stray write anywhere else would
  // fail here too.
  EXPECT_EQ(ReadFile(disk), disk_first);
  // Newest first: the boot record, then the partition record.
  EXPECT_NE(undo.stdout_text.find("drive 80h, LBA 63: put back\n" + disk +
                                  ", drive 80h, LBA 0: put back\n2 put back, 0 already as before, "
                                  "0 left as they are\n"),
            std::string::npos)
      << undo.stdout_text;

  // Undoing twice changes nothing the second time.
  const pc::RunResult again = Apply();
  // Applying a journal does not use it up. Sectors that already hold their first contents count as
  // already as before, not as changed since the run, so the exit code stays 0.
  EXPECT_EQ(again.exit_code, 0) << again.stdout_text;
  EXPECT_NE(again.stdout_text.find("0 put back, 2 already as before, 0 left as they are"),
            std::string::npos)
      << again.stdout_text;
  EXPECT_EQ(ReadFile(disk), disk_first);
}

TEST_F(TrawlerUndo, ADisketteBootRecordRepairIsPutBackByteForByte) {
  // This test leaves the fixture's fixed disk alone and keeps its own first state, again taken
  // after the signature is planted. One infected record needs only one Y and C.
  const std::string floppy = testsupport::MakeDiskette(dir, "a.img", 360);
  Plant(floppy, 0, kPlantOffset, SignatureBytes(10));
  const auto first = ReadFile(floppy);
  const pc::RunResult run = Trawler({"--undo", journal, "--fda", floppy, "--keys", "YC", "A:"});
  ASSERT_EQ(run.exit_code, 0) << Screen(run);
  ASSERT_NE(ReadFile(floppy), first);
  const pc::RunResult undo = Apply();
  EXPECT_EQ(undo.exit_code, 0) << undo.stdout_text << undo.stderr_text;
  EXPECT_EQ(ReadFile(floppy), first);
}

TEST_F(TrawlerUndo, ATornLastEntryIsIgnoredAndTheWholeOnesAreUndone) {
  ASSERT_EQ(RepairBoth().exit_code, 0);
  // Kept so that the end of the test can show that sector 0 was really changed back by the undo.
  const auto repaired_mbr = ReadSector(disk, 0);
  // The boot record's change, the last entry, loses its last bytes (a crash in its write).
  std::filesystem::resize_file(journal, std::filesystem::file_size(journal) - 40);
  // The last entry is 596 bytes long, so 556 of them remain. Nothing whole follows the broken
  // piece, which makes it a write cut short: it is dropped, the entry before it is applied, and
  // the exit code is still 0.
  const pc::RunResult undo = Apply();
  EXPECT_EQ(undo.exit_code, 0) << undo.stdout_text;
  EXPECT_NE(undo.stdout_text.find("are no whole entry (a write cut short) and are ignored"),
            std::string::npos)
      << undo.stdout_text;
  EXPECT_EQ(ReadSector(disk, 0),
            std::vector<std::uint8_t>(disk_first.begin(), disk_first.begin() + 512));
  EXPECT_NE(ReadSector(disk, kPartitionLba), ReadSector(disk, 0));  // the repaired record stays
  EXPECT_NE(ReadSector(disk, 0), repaired_mbr);
}

TEST_F(TrawlerUndo, AJournalDamagedBeforeItsLastEntryIsNoSuccess) {
  ASSERT_EQ(RepairBoth().exit_code, 0);
  const std::vector<std::uint8_t> repaired = ReadFile(disk);
  // A byte of the partition record's change goes bad; the boot record's change after it (the
  // last 596 bytes) is whole: no write was cut short, and what the journal holds is not undone.
  std::vector<std::uint8_t> bytes = ReadFile(journal);
  // The last entry starts 596 bytes before the end, so this byte lies 104 bytes ahead of it,
  // inside the partition record's change. Flipping a bit with XOR changes the byte whatever its
  // value was.
  bytes[bytes.size() - 700] ^= 0x01;
  testsupport::WriteFile(journal, bytes);
  const pc::RunResult undo = Apply();
  EXPECT_EQ(undo.exit_code, pc::kExitUndoIncomplete) << undo.stdout_text;
  EXPECT_NE(undo.stdout_text.find("are damaged (whole entries follow a broken one)"),
            std::string::npos)
      << undo.stdout_text;
  // The two reports exclude each other: damage in the middle must not be passed off as a harmless
  // torn end.
  EXPECT_EQ(undo.stdout_text.find("a write cut short"), std::string::npos) << undo.stdout_text;
  // Not even the boot record's change, whole as it is, gets applied once an earlier entry is
  // broken.
  EXPECT_EQ(ReadFile(disk), repaired);
}

TEST_F(TrawlerUndo, ASectorChangedSinceTheRunIsLeftAndReportedUnlessForced) {
  ASSERT_EQ(RepairBoth().exit_code, 0);
  // A sector full of 5Ah matches neither what the run wrote nor what it found there, so the undo
  // can take it for neither state.
  std::vector<std::uint8_t> changed(512, 0x5A);
  testsupport::WriteSector(disk, kPartitionLba, changed);

  const pc::RunResult undo = Apply();
  EXPECT_EQ(undo.exit_code, pc::kExitUndoIncomplete) << undo.stdout_text;
  EXPECT_NE(undo.stdout_text.find(disk + ", drive 80h, LBA 63: changed since the run, left as it "
                                         "is (--force puts it back anyway)"),
            std::string::npos)
      << undo.stdout_text;
  EXPECT_EQ(ReadSector(disk, kPartitionLba), changed);
  // Each change is judged by itself: the partition record is put back although the boot record is
  // left.
  EXPECT_EQ(ReadSector(disk, 0),
            std::vector<std::uint8_t>(disk_first.begin(), disk_first.begin() + 512));

  // Sector 0 is already as before by now, so LBA 63 is the only sector this second pass has to
  // overwrite.
  const pc::RunResult forced = Apply({"--force"});
  EXPECT_EQ(forced.exit_code, 0) << forced.stdout_text;
  EXPECT_EQ(ReadFile(disk), disk_first);
}

TEST_F(TrawlerUndo, AnotherFileUnderTheImagesNameIsLeftAlone) {
  ASSERT_EQ(RepairBoth().exit_code, 0);
  const auto repaired = ReadFile(disk);
  // Copying and renaming leaves the same path and the same bytes but another file on the host, so
  // neither the name nor the contents can give the difference away.
  std::filesystem::copy_file(disk, dir.File("copy.img"));
  std::filesystem::rename(dir.File("copy.img"), disk);
  const pc::RunResult undo = Apply();
  EXPECT_EQ(undo.exit_code, pc::kExitUndoIncomplete) << undo.stdout_text;
  EXPECT_NE(undo.stderr_text.find("is no longer the file the run wrote"), std::string::npos)
      << undo.stderr_text;
  EXPECT_EQ(ReadFile(disk), repaired);
}

TEST_F(TrawlerUndo, WhatIsNoJournalIsRefused) {
  // These bytes do not begin like a journal. A short file that does begin like one is accepted as
  // a journal without changes, as the next test shows.
  testsupport::WriteFile(journal, std::vector<std::uint8_t>(100, 'x'));
  const pc::RunResult undo = Apply();
  EXPECT_EQ(undo.exit_code, pc::kExitCannotOpen);
  EXPECT_EQ(undo.stderr_text, "trawler: " + journal + ": is no undo journal\n");
}

// A run killed while it wrote the journal's header had written nothing to its images.
TEST_F(TrawlerUndo, AJournalCutShortInItsHeaderHoldsNoChange) {
  ASSERT_EQ(RepairBoth().exit_code, 0);
  const std::vector<std::uint8_t> whole = ReadFile(journal);
  const std::vector<std::uint8_t> repaired = ReadFile(disk);
  // An empty file and two pieces of the header, each a true beginning of a real journal. Every
  // turn writes the file afresh from the whole copy.
  for (std::size_t cut : {std::size_t{0}, std::size_t{5}, std::size_t{40}}) {
    testsupport::WriteFile(journal, std::span(whole).first(cut));
    const pc::RunResult undo = Apply();
    EXPECT_EQ(undo.exit_code, 0) << cut << ": " << undo.stderr_text;
    EXPECT_EQ(undo.stdout_text, "Undo journal " + journal +
                                    ": no change (the run that made it ended before its first "
                                    "write)\n")
        << cut;
    // The disk does hold repairs here, since the run had finished. That it stays repaired shows
    // that the undo wrote nothing.
    EXPECT_EQ(ReadFile(disk), repaired) << cut;
  }
}

// The journal's first lines count its changes, and the bytes of a last entry cut short, as a
// sentence does: "1 change", "2 changes".
TEST_F(TrawlerUndo, TheJournalsLinesCountInTheSingularForOne) {
  struct Case {
    std::string keys;         // Y on the partition record's virus; then the boot record's
    std::size_t torn = 0;     // bytes of an entry cut short, put after the whole ones
    std::string first_lines;  // after "Undo journal JOURNAL: "
  };
  const Case cases[] = {
      {"YCN", 0, "1 change made by TRAWLER on "},
      {"YCYC", 0, "2 changes made by TRAWLER on "},
      {"YCN", 1, "Its last 1 byte is no whole entry (a write cut short) and is ignored.\n"},
      {"YCN", 3, "Its last 3 bytes are no whole entry (a write cut short) and are ignored.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys + " " + std::to_string(c.torn));
    testsupport::WriteFile(disk, disk_first);
    std::filesystem::remove(journal);
    ASSERT_EQ(Trawler({"--undo", journal, "--hda", disk, "--keys", c.keys, "C:"}).exit_code, 0);
    std::vector<std::uint8_t> bytes = ReadFile(journal);
    bytes.insert(bytes.end(), c.torn, 'C');
    testsupport::WriteFile(journal, bytes);
    const pc::RunResult undo = Apply();
    EXPECT_EQ(undo.exit_code, 0) << undo.stderr_text;
    const std::string head = "Undo journal " + journal + ": ";
    ASSERT_EQ(undo.stdout_text.rfind(head, 0), 0u) << undo.stdout_text;
    const std::size_t second = undo.stdout_text.find('\n') + 1;
    const std::string shown =
        c.torn == 0 ? undo.stdout_text.substr(head.size()) : undo.stdout_text.substr(second);
    EXPECT_EQ(shown.rfind(c.first_lines, 0), 0u) << undo.stdout_text;
  }
}

TEST_F(TrawlerUndo, AnExistingJournalFileIsNeverWrittenOver) {
  testsupport::WriteFile(journal, std::vector<std::uint8_t>(3, 'x'));
  const pc::RunResult run = RepairBoth();
  EXPECT_EQ(run.exit_code, pc::kExitBadUsage);
  // The refusal comes before any repair: the image is untouched, and so are the three bytes of the
  // existing file.
  EXPECT_EQ(ReadFile(disk), disk_first);
  EXPECT_EQ(ReadFile(journal), std::vector<std::uint8_t>(3, 'x'));
}

// A journal that cannot be made stops the write: the program sees a write fault.
TEST_F(TrawlerUndo, AJournalThatCannotBeWrittenFailsTheWrite) {
  // The parent folders do not exist, so the journal cannot be created. Unlike an existing file
  // this is not refused at the start: the program runs up to its first write, and that write
  // fails.
  const pc::RunResult run =
      Trawler({"--undo", dir.File("no/such/folder/run.undo"), "--hda", disk, "--keys", "Y", "C:"});
  EXPECT_NE(run.stdout_text.find("Error writing drive C:"), std::string::npos) << Screen(run);
  EXPECT_NE(run.stderr_text.find("the undo journal"), std::string::npos) << run.stderr_text;
  EXPECT_NE(run.stderr_text.find(disk + " was not written"), std::string::npos) << run.stderr_text;
  EXPECT_EQ(ReadFile(disk), disk_first);
}

// The real binary, as a user runs it: the journal in the state folder beside the key that seals
// it, one line saying where, nothing new in the working directory, and no journal (nor key) for
// a run that writes nothing.
TEST_F(TrawlerUndo, TheDefaultJournalGoesToTheStateFolderAndIsNamedOnStderr) {
  const std::string state = dir.File("state");
  const std::string work = dir.File("work");
  std::filesystem::create_directory(work);
  const std::string run =
      "cd " + testsupport::Quote(work) + " && XDG_STATE_HOME=" + testsupport::Quote(state) + " " +
      testsupport::ProgramPath("trawler") + " --hda " + testsupport::Quote(disk);
  testsupport::CommandResult scan =
      testsupport::Run("{ " + run + " --keys NCNC C: 2>&1 >/dev/null; }");
  EXPECT_EQ(scan.output, "");
  EXPECT_TRUE(FilesUnder(state).empty());

  testsupport::CommandResult repair =
      testsupport::Run("{ " + run + " --keys YCYC C: 2>&1 >/dev/null; }");
  EXPECT_EQ(repair.exit_code, 0) << repair.output;
  std::vector<std::string> files = FilesUnder(state);
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], "bootav/undo.key");
  EXPECT_EQ(files[1].rfind("bootav/undo/disk.img.", 0), 0u) << files[1];
  EXPECT_EQ(files[1].substr(files[1].size() - 5), ".undo");
  const std::string path = state + "/" + files[1];
  EXPECT_EQ(repair.output, "trawler: undo journal: " + path + " (trawler --undo-apply " + path +
                               " puts the changes back)\n");
  EXPECT_TRUE(FilesUnder(work).empty());
  // The key is the user's alone: 32 bytes that only they may read, in a folder only they enter.
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::file_size(state + "/bootav/undo.key"), 32u);
  EXPECT_EQ(fs::status(state + "/bootav/undo.key").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(state + "/bootav").permissions(), fs::perms::owner_all);

  testsupport::CommandResult undo = testsupport::Run("XDG_STATE_HOME=" + testsupport::Quote(state) +
                                                     " " + testsupport::ProgramPath("trawler") +
                                                     " --undo-apply " + testsupport::Quote(path));
  EXPECT_EQ(undo.exit_code, 0) << undo.output;
  EXPECT_EQ(ReadFile(disk), disk_first);
}

TEST_F(TrawlerUndo, NoUndoKeepsNoJournal) {
  const std::string state = dir.File("state");
  testsupport::CommandResult repair = testsupport::Run(
      "{ XDG_STATE_HOME=" + testsupport::Quote(state) + " " + testsupport::ProgramPath("trawler") +
      " --no-undo --hda " + testsupport::Quote(disk) + " --keys YCYC C: 2>&1 >/dev/null; }");
  EXPECT_EQ(repair.output, "");
  EXPECT_TRUE(FilesUnder(state).empty());
  // Shows that the repair took place, so the missing journal is due to --no-undo and not to a run
  // without writes.
  EXPECT_NE(ReadFile(disk), disk_first);
}

// Every byte of a journal is outside input: whatever the bytes, the reader answers.
TEST(UndoJournalFormat, DamagedHeadersAreRefusedAndDamagedEntriesEndTheJournal) {
  TempDir dir;
  const std::string disk = testsupport::MakeDiskette(dir, "a.img", 360);
  Plant(disk, 0, kPlantOffset, SignatureBytes(10));
  const std::string journal = dir.File("run.undo");
  ASSERT_EQ(Trawler({"--undo", journal, "--fda", disk, "--keys", "YC", "A:"}).exit_code, 0);
  const std::vector<std::uint8_t> bytes = ReadFile(journal);
  std::string why;
  const std::optional<pc::host::UndoKey> key = pc::host::LoadUndoKey(false, why);
  ASSERT_TRUE(key) << why;
  pc::host::UndoReadError error;
  auto whole = pc::host::ParseUndoJournal(bytes, &*key, error);
  ASSERT_TRUE(whole) << error.text;
  EXPECT_EQ(whole->program, "TRAWLER");
  ASSERT_EQ(whole->images.size(), 1u);
  EXPECT_EQ(whole->images[0].target, pc::kDriveA);
  EXPECT_EQ(whole->images[0].path, disk);
  ASSERT_EQ(whole->changes.size(), 1u);
  EXPECT_EQ(whole->ignored_bytes, 0u);
  for (std::size_t at = 0; at < bytes.size(); at += 7) {
    std::vector<std::uint8_t> damaged = bytes;
    damaged[at] ^= 0x40;
    auto read = pc::host::ParseUndoJournal(damaged, &*key, error);
    if (at < pc::host::kUndoHeaderBytes) {
      EXPECT_FALSE(read) << "header byte " << at;
    } else {
      ASSERT_TRUE(read) << at;
      EXPECT_LT(read->changes.size(), 1u) << "entry byte " << at;
      EXPECT_GT(read->ignored_bytes, 0u);
    }
  }
}

// The seal of every journal entry: HMAC-SHA-256 as RFC 4231 gives it (a key shorter than a block,
// one longer), and the same when the bytes come in pieces with a seal taken between them.
TEST(UndoJournalFormat, SealsAreHmacSha256) {
  struct Case {
    std::vector<std::uint8_t> key;
    std::string data;
    const char* hmac;
  };
  const Case cases[] = {
      {std::vector<std::uint8_t>(20, 0x0B), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {{'J', 'e', 'f', 'e'},
       "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<std::uint8_t>(131, 0xAA),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(c.data.data()),
                                             c.data.size());
    pc::host::HmacSha256 whole(c.key);
    whole.Update(data);
    EXPECT_EQ(pc::host::DigestHex(whole.Seal()), c.hmac) << c.data;
    pc::host::HmacSha256 pieces(c.key);
    pieces.Update(data.first(3));
    pc::host::HmacSha256 copy = pieces;
    const pc::host::Sha256Digest early = pieces.Seal();
    pieces.Update(data.subspan(3));
    EXPECT_EQ(pc::host::DigestHex(pieces.Seal()), c.hmac) << c.data;
    copy.Update(data.subspan(3));
    EXPECT_EQ(pc::host::DigestHex(copy.Seal()), c.hmac) << c.data;
    EXPECT_NE(early, pieces.Seal());
  }
}

}  // namespace
}  // namespace trawler::testing
