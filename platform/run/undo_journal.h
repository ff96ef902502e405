// The undo journal: before any byte of an image, a device or a memory file changes, what it held
// is appended to a journal file and flushed, so that --undo-apply can put every change back.
//
// The file, little-endian throughout. The header and every entry end with two checks: a seal,
// the HMAC-SHA-256 under the user's undo key of every byte of the journal before the seal (the
// header, each entry before, and this one up to its seal), so that no one without the key can
// make a journal or change a byte of one that --undo-apply takes; then the SHA-256 of the
// piece's own bytes before it, seal included, so that a torn last entry (a crash, a full disk) is
// known without the key and ignored, and an entry whose checksum is right but whose seal is not
// was written whole and changed since.
//
//   header   0  8  magic "BTAVUNDO"
//            8  2  version (2)
//           10  2  0
//           12  8  when the journal was made, seconds since 1970 (UTC)
//           20 16  the program's name, NUL-padded ("TRAWLER")
//           36 32  seal: HMAC-SHA-256 of bytes 0-35
//           68 32  SHA-256 of bytes 0-67
//   entry    0  4  tag: "IMG" + NUL (an image, before its first change) or "CHG" + NUL (a change)
//            4  4  body length N
//            8  N  body
//          8+N 32  seal: HMAC-SHA-256 of every byte of the journal before it
//         40+N 32  SHA-256 of bytes 0 to 40+N-1
//   image    0  1  what it is to the machine: BIOS drive 00h, 01h, 80h, 81h; FFh the memory
//   body     1  1  1 a regular file, 2 a block device
//            2  1  flags: bit 0, the path was a symbolic link when the run opened it (a drive's
//                  name that leads to whatever medium is in it, as /dev/disk/by-id/ names do):
//                  --undo-apply follows it again. Any other path it opens without following a
//                  link, so that one planted there since is refused.
//            3  1  0
//            4  8  its size in bytes when it was first changed
//           12  8  device of the file (st_dev), 20 8 its inode (st_ino), 28 8 st_rdev
//           36  2  path length L (1-4096), 38 L the absolute path
//   change   0  2  the image: 0 for the journal's first image entry, 1 for the next...
//   body     2  2  length L of the bytes (1-512)
//            4  8  where: the byte offset in the file (LBA x 512 for a drive's sector; for the
//                  memory file the linear address)
//           12  L  the bytes there before the change
//         12+L 32  SHA-256 of the bytes written
// Changes are in the order they were made; a write of several sectors is one change per sector.
// An image is one file or device with one size: each diskette written in a drive whose diskette
// was changed during the run has an image entry of its own, by the same path.
//
// Version 1, written before journals were sealed, is the same without the seals (a header of 68
// bytes with its SHA-256 at 36, entries that end with theirs at 8+N) and without the flags (0):
// nothing in it can be authenticated, and --undo-apply takes one only when told to (--force).
//
// The key: 32 random bytes in $XDG_STATE_HOME/bootav/undo.key (else ~/.local/state/bootav/),
// made at the first journal the user's runs write, mode 0600, in a folder of mode 0700; used
// only while it and its folder are the user's and no one else's to change (or, for the key, to
// read). It is never shown.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/host/files/sha256.h"
#include "platform/host/files/write_journal.h"
#include "platform/internal_only.h"

namespace pc::host {

inline constexpr char kUndoMagic[] = "BTAVUNDO";
inline constexpr std::uint16_t kUndoVersion = 2;
inline constexpr std::uint16_t kUndoUnsealedVersion = 1;
inline constexpr std::size_t kUndoHeaderBytes = 100;
inline constexpr std::size_t kUndoUnsealedHeaderBytes = 68;  // version 1
inline constexpr std::size_t kUndoKeyBytes = 32;
inline constexpr std::size_t kUndoMaxChangeBytes = 512;
inline constexpr std::size_t kUndoMaxPath = 4096;
inline constexpr std::uint8_t kUndoMemoryTarget = 0xFF;
inline constexpr std::uint8_t kUndoOtherTarget = 0xFE;  // a file that is no drive of the machine
inline constexpr std::uint8_t kUndoRegularFile = 1, kUndoBlockDevice = 2;
inline constexpr std::uint8_t kUndoPathWasLink = 0x01;  // image flags

using UndoKey = std::array<std::uint8_t, kUndoKeyBytes>;

// An image entry of a journal.
struct UndoImage {
  std::uint8_t target = kUndoOtherTarget;
  std::uint8_t kind = kUndoRegularFile;
  std::uint64_t size = 0;
  std::uint64_t device = 0, inode = 0, rdev = 0;
  std::string path;
  bool path_was_link = false;  // kUndoPathWasLink
};

struct UndoChange {
  std::uint16_t image = 0;
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> old_bytes;
  Sha256Digest new_digest{};
};

struct UndoJournalContents {
  std::uint16_t version = kUndoVersion;  // kUndoUnsealedVersion: nothing in it is authenticated
  std::int64_t made = 0;
  std::string program;
  std::vector<UndoImage> images;
  std::vector<UndoChange> changes;
  // Bytes at the end that form no whole, checked entry (a torn last write): ignored.
  std::uint64_t ignored_bytes = 0;
  // The ignored bytes hold a whole, checked entry (one that could not be taken, or one after a
  // broken one): the journal was damaged, not cut short, and what they recorded is not put back.
  bool damaged = false;
};

// Why bytes were not taken as a journal.
struct UndoReadError {
  std::string text;  // "is no undo journal", "was not made with your key"...
  // A journal, but not one sealed with the key given (or no key was given for one of version 2):
  // made by someone else, or changed since it was written.
  bool unsealed = false;
};

// Reads a journal's bytes; null with `error` when they are no journal (wrong magic, version or
// header checksum) or when a seal in them is not that of `key` (null: the user has none). Every
// field is checked: a change names an image entry before it. A journal of version 1 is read
// without a key (its `version` says so).
std::optional<UndoJournalContents> ParseUndoJournal(std::span<const std::uint8_t> bytes,
                                                    const UndoKey* key, UndoReadError& error);

// The user's undo key, undo.key beside the journals' folder (DefaultUndoFolder()); with `make`,
// made first when there is none yet. Null, with one line in `error` ("the undo key PATH ..."),
// when there is none, or when the key or its folder is not the user's alone: owned by another
// user, a symbolic link, writable by group or others, or (the key) readable by them.
std::optional<UndoKey> LoadUndoKey(bool make, std::string& error);

// The journal of one run. Nothing is made until the first change; a run that writes nothing
// leaves no file.
class UndoJournal final : public WriteJournal {
 public:
  // `chosen` is --undo FILE; empty: a new file in the default folder, named after the image first
  // changed and the time. `program` is the program's name ("TRAWLER").
  UndoJournal(std::string chosen, std::string program);
  ~UndoJournal();
  UndoJournal(const UndoJournal&) = delete;
  UndoJournal& operator=(const UndoJournal&) = delete;

  // Names a file of the machine (drive 00h..81h, or kUndoMemoryTarget), so that its changes are
  // filed under it.
  void Expect(std::uint8_t target, const std::string& path);

  // Appends the bytes at `offset` of the file `st` (`size` bytes long, opened as `path`) before
  // they are overwritten with `new_bytes` (as many), one change per `unit` bytes, and flushes it
  // all to the disk. False when that could not be done: the change must then not be made. After
  // one failure every later call fails too.
  bool Record(const struct stat& st, std::uint64_t size, const std::string& path,
              std::uint64_t offset, std::span<const std::uint8_t> old_bytes,
              std::span<const std::uint8_t> new_bytes, std::size_t unit) override;

  // The journal file, once made (else empty), and why it failed (else empty).
  const std::string& path() const { return path_; }
  const std::string& failure() const override { return failure_; }

 private:
  bool Create(const std::string& first_image);
  std::optional<std::uint16_t> ImageIndex(const struct stat& st, std::uint64_t size,
                                          const std::string& path, std::vector<std::uint8_t>& out,
                                          HmacSha256& seal);
  bool Fail(std::string why);

  std::string chosen_;
  std::string program_;
  struct Expected {
    std::uint8_t target;
    std::string path;
    std::optional<struct stat> st;
    bool link;  // the path was a symbolic link when the machine was built
  };
  std::vector<Expected> expected_;
  struct Written {
    std::uint64_t device, inode, rdev, size;
  };
  std::vector<Written> images_;
  std::string path_;
  std::string failure_;
  int fd_ = -1;
  std::uint64_t end_ = 0;           // bytes of whole entries
  std::optional<HmacSha256> seal_;  // under the user's key, given every byte up to end_
};

// The folder default journals go in: $XDG_STATE_HOME/bootav/undo, else ~/.local/state/bootav/undo
// (XDG_STATE_HOME counts only when it is an absolute path). Empty when there is no home either.
std::string DefaultUndoFolder();

}  // namespace pc::host
