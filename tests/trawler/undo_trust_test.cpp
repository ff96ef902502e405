// Whom --undo-apply listens to and where it writes: only journals of the user's own (their file,
// which no one else may write, reached through no link, sealed with their key), and only into
// the very files the run wrote, whatever is linked, renamed or swapped at their names since.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/api/exit_codes.h"
#include "platform/host/files/sha256.h"
#include "tests/support/images.h"
#include "tests/trawler/trawler_test_util.h"
#include "tests/trawler/undo_fixture.h"

namespace trawler::testing {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using Bytes = std::vector<std::uint8_t>;

// The journal's framing, as undo_journal.h gives it, to change bytes of one as someone without
// the key would: the checksums made anew, the seals left as they are (none can be made).
constexpr std::size_t kVersionAt = 8, kProgramAt = 20, kHeaderSealAt = 36, kBodyLengthAt = 4,
                      kBodyAt = 8, kCheck = 32, kChangeOldAt = 12;

std::uint16_t Version(const Bytes& j) {
  return static_cast<std::uint16_t>(j[kVersionAt] | j[kVersionAt + 1] << 8);
}
// Bytes of seal in each piece: none in version 1.
std::size_t SealBytes(const Bytes& j) {
  return Version(j) == 1 ? 0 : kCheck;
}
std::uint32_t Get32(const Bytes& j, std::size_t at) {
  return j[at] | j[at + 1] << 8 | j[at + 2] << 16 | static_cast<std::uint32_t>(j[at + 3]) << 24;
}

// A piece (the header or an entry): where it starts and where its seal (version 2) or its
// checksum (version 1) starts.
struct Piece {
  std::size_t start, content_end;
};
std::vector<Piece> Pieces(const Bytes& j) {
  const std::size_t trailer = SealBytes(j) + kCheck;
  std::vector<Piece> pieces{{0, kHeaderSealAt}};
  for (std::size_t at = kHeaderSealAt + trailer; at + kBodyAt <= j.size();) {
    const std::size_t n = Get32(j, at + kBodyLengthAt);
    pieces.push_back({at, at + kBodyAt + n});
    at += kBodyAt + n + trailer;
  }
  return pieces;
}

// The checksum of `piece` made anew over what it holds (and its seal, as it is).
void Rechecksum(Bytes& j, const Piece& piece) {
  const std::size_t end = piece.content_end + SealBytes(j);
  const pc::host::Sha256Digest d =
      pc::host::Sha256(std::span(j).subspan(piece.start, end - piece.start));
  std::copy(d.begin(), d.end(), j.begin() + static_cast<std::ptrdiff_t>(end));
}

// The journal as a run before journals were sealed wrote it: version 1, no seals.
Bytes AsVersion1(const Bytes& j) {
  if (Version(j) == 1) return j;
  Bytes v1;
  for (const Piece& p : Pieces(j)) {
    const std::size_t start = v1.size();
    v1.insert(v1.end(), j.begin() + static_cast<std::ptrdiff_t>(p.start),
              j.begin() + static_cast<std::ptrdiff_t>(p.content_end));
    v1.resize(v1.size() + kCheck);
    if (start == 0) v1[kVersionAt] = 1;
    const std::size_t end = v1.size() - kCheck;
    const pc::host::Sha256Digest d = pc::host::Sha256(std::span(v1).subspan(start, end - start));
    std::copy(d.begin(), d.end(), v1.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return v1;
}

// Sets XDG_STATE_HOME for as long as it lives: runs whose journals another key seals.
class OtherStateHome {
 public:
  explicit OtherStateHome(const std::string& path) {
    if (const char* now = std::getenv("XDG_STATE_HOME")) before_ = now;
    ::setenv("XDG_STATE_HOME", path.c_str(), 1);
  }
  ~OtherStateHome() {
    if (before_) {
      ::setenv("XDG_STATE_HOME", before_->c_str(), 1);
    } else {
      ::unsetenv("XDG_STATE_HOME");
    }
  }

 private:
  std::optional<std::string> before_;
};

// A uid that is not this process's, for a journal of someone else's.
uid_t AnotherUid() {
  uid_t uid = 4242;
  while (uid == ::geteuid()) ++uid;
  return uid;
}

class UndoTrust : public InfectedDiskUndo {
 protected:
  // Both records repaired, with the journal in `journal`, and the disk as that left it.
  void Repair(const std::string& image) {
    const pc::RunResult run = RepairBoth(image);
    ASSERT_EQ(run.exit_code, 0) << Screen(run);
    repaired = ReadFile(disk);
    ASSERT_NE(repaired, disk_first);
  }
  pc::RunResult Apply(bool force) {
    return force ? InfectedDiskUndo::Apply({"--force"}) : InfectedDiskUndo::Apply();
  }

  Bytes repaired;
};

// Each journal that is not the user's own is refused whole, --force or not: exit 9, one line that
// says why, and not a byte written.
TEST_F(UndoTrust, AJournalThatIsNotTheUsersOwnIsRefusedWhole) {
  struct Case {
    const char* what;
    // Makes the journal (and the disk) what the case is; false: the case cannot be made here.
    std::function<bool()> make;
    std::string why;  // after "trawler: JOURNAL "
  };
  const std::string other_state = dir.File("other-state");
  const Case cases[] = {
      {"owned by another user (mode 0644, as another user's files are)",
       [&] {
         if (::geteuid() != 0) return false;
         fs::permissions(journal, fs::perms(0644));
         return ::chown(journal.c_str(), AnotherUid(), static_cast<gid_t>(-1)) == 0;
       },
       "is owned by uid " + std::to_string(AnotherUid()) + ", not by you"},
      {"writable by its group",
       [&] {
         fs::permissions(journal, fs::perms(0620));
         return true;
       },
       "is writable by its group"},
      {"writable by others",
       [&] {
         fs::permissions(journal, fs::perms(0602));
         return true;
       },
       "is writable by others"},
      {"reached through a symbolic link",
       [&] {
         fs::rename(journal, dir.File("real.undo"));
         fs::create_symlink(dir.File("real.undo"), journal);
         return true;
       },
       "is a symbolic link: a journal is read from the file itself, never through one"},
      {"sealed with another user's key (made under another state folder)",
       [&] {
         fs::remove(journal);
         testsupport::WriteFile(disk, disk_first);
         OtherStateHome other(other_state);
         Repair(disk);
         return true;
       },
       "was not made with your key"},
      {"its header changed (another program's name), the checksum made anew",
       [&] {
         Bytes j = ReadFile(journal);
         std::copy_n("VELDON\0", 7, j.begin() + kProgramAt);
         Rechecksum(j, Pieces(j)[0]);
         testsupport::WriteFile(journal, j);
         return true;
       },
       "was not made with your key"},
      {"a change's old bytes changed, the checksum made anew",
       [&] {
         Bytes j = ReadFile(journal);
         const Piece last = Pieces(j).back();
         // The partition record's change, the last entry: its bytes to put back, made the
         // repaired ones (what someone would put in to have a sector written as they like).
         for (std::size_t i = 0; i < 512; ++i) {
           j[last.start + kBodyAt + kChangeOldAt + i] = static_cast<std::uint8_t>(0xE5 ^ i);
         }
         Rechecksum(j, last);
         testsupport::WriteFile(journal, j);
         return true;
       },
       "was changed after it was written: its entry at byte "},
  };
  for (const Case& c : cases) {
    for (bool force : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (force ? ", --force" : ""));
      fs::remove(journal);
      fs::remove(dir.File("real.undo"));
      testsupport::WriteFile(disk, disk_first);
      Repair(disk);
      if (!c.make()) {
        std::printf("skipped \"%s\": only root can give a file to another user\n", c.what);
        continue;
      }
      const Bytes before = ReadFile(disk);
      const pc::RunResult undo = Apply(force);
      EXPECT_EQ(undo.exit_code, pc::kExitUndoIncomplete) << undo.stdout_text << undo.stderr_text;
      EXPECT_EQ(undo.stderr_text.rfind("trawler: " + journal + " " + c.why, 0), 0u)
          << undo.stderr_text;
      EXPECT_EQ(std::count(undo.stderr_text.begin(), undo.stderr_text.end(), '\n'), 1)
          << undo.stderr_text;
      EXPECT_EQ(undo.stdout_text, "");
      EXPECT_EQ(ReadFile(disk), before);
    }
  }
}

// The key that seals the journals is used only while it is the user's alone: one that others
// may read (and so seal journals with) or change, or that a link stands for, seals no new journal
// (the run's write is refused, as when no journal can be kept) and authenticates no old one.
TEST_F(UndoTrust, AKeyThatIsNotTheUsersAloneIsNotUsed) {
  struct Case {
    const char* what;
    std::function<bool(const std::string& folder, const std::string& key)> make;
    std::string why;  // after the key's or its folder's path
  };
  const Case cases[] = {
      {"readable by others",
       [](const std::string&, const std::string& key) {
         fs::permissions(key, fs::perms(0644));
         return true;
       },
       " can be read by others (mode 0644)"},
      {"owned by another user",
       [](const std::string&, const std::string& key) {
         return ::geteuid() == 0 && ::chown(key.c_str(), AnotherUid(), static_cast<gid_t>(-1)) == 0;
       },
       " is owned by uid " + std::to_string(AnotherUid()) + ", not by you"},
      {"a symbolic link (to a copy of itself)",
       [](const std::string& folder, const std::string& key) {
         fs::copy_file(key, folder + "/copy.key");
         fs::remove(key);
         fs::create_symlink(folder + "/copy.key", key);
         return true;
       },
       " is a symbolic link"},
      {"in a folder that others may write",
       [](const std::string& folder, const std::string&) {
         fs::permissions(folder, fs::perms(0777));
         return true;
       },
       " is writable by others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir state;
    OtherStateHome home(state.path().string());
    const std::string folder = state.File("bootav");
    const std::string key = folder + "/undo.key";
    fs::remove(journal);
    testsupport::WriteFile(disk, disk_first);
    Repair(disk);
    if (!c.make(folder, key)) {
      std::printf("skipped \"%s\": only root can give a file to another user\n", c.what);
      continue;
    }
    const std::string named = c.what == std::string("in a folder that others may write")
                                  ? "the undo key's folder " + folder
                                  : "the undo key " + key;
    const pc::RunResult undo = Apply(true);
    EXPECT_EQ(undo.exit_code, pc::kExitUndoIncomplete) << undo.stdout_text;
    EXPECT_EQ(undo.stderr_text,
              "trawler: " + journal + " cannot be authenticated: " + named + c.why + "\n");
    EXPECT_EQ(ReadFile(disk), repaired);

    const std::string again = dir.File("again.undo");
    fs::remove(again);
    testsupport::WriteFile(disk, disk_first);
    const pc::RunResult write = Trawler({"--undo", again, "--hda", disk, "--keys", "Y", "C:"});
    EXPECT_NE(write.stderr_text.find("the undo journal: " + named + c.why + "; " + disk +
                                     " was not written"),
              std::string::npos)
        << write.stderr_text;
    EXPECT_EQ(ReadFile(disk), disk_first);
    EXPECT_FALSE(fs::exists(again));
  }
}

// A journal made before journals were sealed is the user's to vouch for: refused, with its age
// and why, unless --force; and even then only when it passes the owner and mode checks.
TEST_F(UndoTrust, AJournalOfVersion1IsTakenOnlyWithForceAndOnlyWhenItIsTheUsers) {
  Repair(disk);
  testsupport::WriteFile(journal, AsVersion1(ReadFile(journal)));
  fs::permissions(journal, fs::perms(0600));

  const pc::RunResult refused = Apply(false);
  EXPECT_EQ(refused.exit_code, pc::kExitUndoIncomplete) << refused.stdout_text;
  const std::string why = "trawler: " + journal + " is a journal of version 1, made on ";
  EXPECT_EQ(refused.stderr_text.rfind(why, 0), 0u) << refused.stderr_text;
  EXPECT_NE(refused.stderr_text.find(" UTC, today, before journals were sealed: it cannot be "
                                     "authenticated (--force puts it back all the same)\n"),
            std::string::npos)
      << refused.stderr_text;
  EXPECT_EQ(ReadFile(disk), repaired);

  fs::permissions(journal, fs::perms(0620));
  const pc::RunResult group = Apply(true);
  EXPECT_EQ(group.exit_code, pc::kExitUndoIncomplete);
  EXPECT_EQ(group.stderr_text, "trawler: " + journal + " is writable by its group\n");
  EXPECT_EQ(ReadFile(disk), repaired);

  fs::permissions(journal, fs::perms(0600));
  const pc::RunResult forced = Apply(true);
  EXPECT_EQ(forced.exit_code, 0) << forced.stdout_text << forced.stderr_text;
  EXPECT_NE(forced.stdout_text.find("It is of version 1, made before journals were sealed, and "
                                    "cannot be authenticated: put back as --force asks.\n"),
            std::string::npos)
      << forced.stdout_text;
  EXPECT_EQ(ReadFile(disk), disk_first);
}

// After the run, another file of the same size (and the same bytes) is put at the image's name:
// through a link planted there, or as a link that was there at the run and now leads elsewhere.
// Neither is written, --force or not; a link that was there at the run and still leads to the
// image is followed.
TEST_F(UndoTrust, AnotherFileAtTheImagesNameIsNeverWrittenThroughALink) {
  struct Case {
    const char* what;
    bool run_through_link;  // the run was given link.img, which led to disk.img
    // After the run: where the name the journal holds leads now; empty: nowhere new.
    bool planted;
    std::string why;  // on stderr; empty: the changes are put back
  };
  const Case cases[] = {
      {"a link planted at the image's name", false, true,
       disk + " is a symbolic link now, which it was not when the run wrote it: nothing is written "
              "through it"},
      {"the run's link, now leading to another file", true, true,
       dir.File("link.img") + " is no longer the file the run wrote (another file by that name)"},
      {"the run's link, still leading to the image", true, false, ""},
  };
  const std::string link = dir.File("link.img");
  const std::string other = dir.File("other.img");
  const std::string aside = dir.File("disk.aside");
  for (const Case& c : cases) {
    for (bool force : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (force ? ", --force" : ""));
      for (const std::string& f : {journal, link, other, aside}) fs::remove(f);
      if (!fs::exists(disk)) fs::rename(aside, disk);
      testsupport::WriteFile(disk, disk_first);
      if (c.run_through_link) fs::create_symlink(disk, link);
      Repair(c.run_through_link ? link : disk);
      testsupport::WriteFile(other, repaired);
      if (c.planted && c.run_through_link) {
        fs::remove(link);
        fs::create_symlink(other, link);
      } else if (c.planted) {
        fs::rename(disk, aside);
        fs::create_symlink(other, disk);
      }
      const pc::RunResult undo = Apply(force);
      const std::string image = c.planted && !c.run_through_link ? aside : disk;
      EXPECT_EQ(ReadFile(other), repaired) << undo.stdout_text;
      if (c.why.empty()) {
        EXPECT_EQ(undo.exit_code, 0) << undo.stdout_text << undo.stderr_text;
        EXPECT_EQ(ReadFile(image), disk_first);
      } else {
        EXPECT_EQ(undo.exit_code, pc::kExitUndoIncomplete) << undo.stdout_text;
        EXPECT_EQ(undo.stderr_text, "trawler: " + c.why + "\n");
        EXPECT_EQ(ReadFile(image), repaired);
      }
      if (c.planted && !c.run_through_link) {
        fs::remove(disk);
        fs::rename(aside, disk);
      }
    }
  }
}

// Two images of one size swap names (RENAME_EXCHANGE) again and again while the journal of one is
// applied: the other never receives a sector of it, whichever name the apply meets when.
TEST_F(UndoTrust, ImagesSwappedUnderTheApplyNeverReceiveTheOthersSectors) {
  Repair(disk);
  const std::string twin = dir.File("twin.img");
  testsupport::WriteFile(twin, repaired);
  // Each image by its inode, whatever name it has at the moment.
  const int disk_fd = ::open(disk.c_str(), O_RDWR | O_CLOEXEC);
  const int twin_fd = ::open(twin.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(disk_fd, 0);
  ASSERT_GE(twin_fd, 0);
  auto sector = [](int fd, std::uint64_t lba) {
    Bytes s(512);
    EXPECT_EQ(::pread(fd, s.data(), s.size(), static_cast<off_t>(lba * 512)), 512);
    return s;
  };
  auto put = [](int fd, std::uint64_t lba, const Bytes& bytes) {
    EXPECT_EQ(::pwrite(fd, bytes.data() + lba * 512, 512, static_cast<off_t>(lba * 512)), 512);
  };
  // As many rounds as fit in a few seconds: the names are swapped thousands of times in each, and
  // an apply that looked at one name twice would have met the twin within a few dozen rounds.
  int disk_put_back = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int round = 0; round < 1000 && std::chrono::steady_clock::now() < until && !HasFailure();
       ++round) {
    for (std::uint64_t lba : {std::uint64_t{0}, kPartitionLba}) {
      put(disk_fd, lba, repaired);
      put(twin_fd, lba, repaired);
    }
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      while (!stop.load())
        ::renameat2(AT_FDCWD, disk.c_str(), AT_FDCWD, twin.c_str(), RENAME_EXCHANGE);
    });
    const pc::RunResult undo = Apply(round % 2 == 1);
    stop = true;
    swapper.join();
    for (std::uint64_t lba : {std::uint64_t{0}, kPartitionLba}) {
      EXPECT_EQ(sector(twin_fd, lba),
                Bytes(repaired.begin() + static_cast<std::ptrdiff_t>(lba * 512),
                      repaired.begin() + static_cast<std::ptrdiff_t>(lba * 512 + 512)))
          << "round " << round << ", LBA " << lba << ":\n"
          << undo.stdout_text << undo.stderr_text;
    }
    if (sector(disk_fd, 0) == Bytes(disk_first.begin(), disk_first.begin() + 512)) ++disk_put_back;
  }
  // Whenever the apply met the disk itself at its name, it put it back.
  EXPECT_GT(disk_put_back, 0);
  ::close(disk_fd);
  ::close(twin_fd);
}

}  // namespace
}  // namespace trawler::testing
