// --undo-apply: the changes of an undo journal put back, newest first, each only where the run's
// bytes are still there, and only into the very files the run wrote.
#include "platform/run/undo_apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "platform/api/exit_codes.h"
#include "platform/host/media/host_file.h"
#include "platform/host/media/memory_image.h"
#include "platform/run/command_output.h"
#include "platform/run/undo_journal.h"

namespace pc::host {
namespace {

// A journal of a whole large disk rewritten is big; one that is larger still is no journal of
// ours.
constexpr std::uint64_t kMaxJournalBytes = std::uint64_t{1} << 32;

std::string Hex(std::uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "%0*llXh", digits, static_cast<unsigned long long>(value));
  return text;
}

// "disk.img, drive 80h, LBA 0" or "mem.bin, memory at 9FCD8h, 5 bytes".
std::string Where(const UndoImage& image, const UndoChange& change) {
  std::string where = image.path + ", ";
  if (image.target == kUndoMemoryTarget) {
    return where + "memory at " + Hex(change.offset, 5) + ", " +
           Counted(change.old_bytes.size(), "byte");
  }
  if (image.target != kUndoOtherTarget) where += "drive " + Hex(image.target, 2) + ", ";
  if (change.offset % kSectorSize == 0 && change.old_bytes.size() == kSectorSize) {
    return where + "LBA " + std::to_string(change.offset / kSectorSize);
  }
  return where + "bytes " + std::to_string(change.offset) + "-" +
         std::to_string(change.offset + change.old_bytes.size() - 1);
}

// An image of the journal as it is opened for putting back: opened once, and checked, read and
// written through that one open file (or the memory mapped from it), so that what is checked is
// what is written, whatever is renamed, swapped or linked at its path meanwhile.
struct Target {
  std::unique_ptr<HostFile> file;       // a disk image or device
  std::unique_ptr<MemoryImage> memory;  // the memory file
  std::string refusal;                  // why its changes are left alone, when they are
};

std::string KindName(std::uint8_t kind) {
  return kind == kUndoBlockDevice ? "block device" : "regular file";
}

// Why the file open with `st` (of `size` bytes) is not the image the run wrote; empty when it is.
// A device is the one whose number the run wrote, whatever name leads to it; a file is its inode.
// Either must have the size it had, which is the other half of what the journal's image is (a
// diskette drive's other diskette is another image, with a size of its own).
std::string NotTheImage(const UndoImage& image, const struct stat& st, std::uint64_t size) {
  const bool block = image.kind == kUndoBlockDevice;
  const bool same = block ? static_cast<std::uint64_t>(st.st_rdev) == image.rdev
                          : static_cast<std::uint64_t>(st.st_dev) == image.device &&
                                static_cast<std::uint64_t>(st.st_ino) == image.inode;
  if (same && size == image.size) return {};
  return image.path + " is no longer the " + (block ? "device" : "file") + " the run wrote (" +
         (!same ? (block ? "another device" : "another file by that name") : "its size differs") +
         ")";
}

Target OpenTarget(const UndoImage& image) {
  Target t;
  // A path that was no link when the run wrote it is opened without following one: a link
  // planted there since is refused, not followed into whatever it leads to.
  const int follow = image.path_was_link ? 0 : O_NOFOLLOW;
  const std::string link_refusal =
      image.path +
      " is a symbolic link now, which it was not when the run wrote it: nothing is "
      "written through it";
  // A look at the name first only spares opening what no image is (a FIFO, a terminal): what
  // counts is what the open file turns out to be.
  struct stat named {};
  if ((image.path_was_link ? ::stat(image.path.c_str(), &named)
                           : ::lstat(image.path.c_str(), &named)) != 0) {
    t.refusal = image.path + ": " + std::strerror(errno);
    return t;
  }
  if (S_ISLNK(named.st_mode)) {
    t.refusal = link_refusal;
    return t;
  }
  const bool block = image.kind == kUndoBlockDevice;
  const std::string not_kind = image.path + " is no longer a " + KindName(image.kind);
  if ((block ? S_ISBLK(named.st_mode) : S_ISREG(named.st_mode)) == 0) {
    t.refusal = not_kind;
    return t;
  }
  // Opened for writing where it can be, for reading at least (a write-protected image still says
  // which changes are already undone); O_NONBLOCK: a FIFO put there since is not waited on.
  const int flags = O_NONBLOCK | O_NOCTTY | follow;
  HostError error;
  Fd fd = OpenPath(image.path, O_RDWR | flags, error);
  if (!fd.valid() && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    fd = OpenPath(image.path, O_RDONLY | flags, error);
  }
  if (!fd.valid()) {
    t.refusal = errno == ELOOP ? link_refusal : error.text;
    return t;
  }
  struct stat st {};
  if (!StatOpen(fd, image.path, st, error)) {
    t.refusal = error.text;
    return t;
  }
  if ((block ? S_ISBLK(st.st_mode) : S_ISREG(st.st_mode)) == 0) {
    t.refusal = not_kind;
    return t;
  }
  if (image.target == kUndoMemoryTarget) {
    t.refusal = NotTheImage(image, st, static_cast<std::uint64_t>(st.st_size));
    if (t.refusal.empty()) {
      const bool writable = (::fcntl(fd.get(), F_GETFL) & O_ACCMODE) == O_RDWR;
      t.memory = MapMemoryImage(image.path, std::move(fd), st, writable, error);
      if (!t.memory) t.refusal = error.text;
    }
    return t;
  }
  t.file = HostFile::FromOpen(image.path, std::move(fd), error);
  if (!t.file) {
    t.refusal = error.text;
    return t;
  }
  t.refusal = NotTheImage(image, t.file->opened_stat(), t.file->size());
  if (!t.refusal.empty()) t.file.reset();
  return t;
}

bool ReadNow(Target& t, const UndoChange& change, std::vector<std::uint8_t>& now) {
  now.resize(change.old_bytes.size());
  if (t.file) return t.file->ReadAt(change.offset, now);
  if (change.offset >= kConventionalMemoryBytes ||
      now.size() > kConventionalMemoryBytes - change.offset) {
    return false;
  }
  for (std::size_t i = 0; i < now.size(); ++i) {
    now[i] = t.memory->Read(static_cast<std::uint32_t>(change.offset + i));
  }
  return true;
}

bool PutBack(Target& t, const UndoChange& change, std::string& why) {
  if (t.file) {
    std::string note;
    DiskStatus status = t.file->WriteSectors(change.offset, change.old_bytes, note);
    if (status == DiskStatus::Success) return true;
    why = !note.empty()                          ? note
          : status == DiskStatus::WriteProtected ? "the image is write-protected"
                                                 : "the write failed";
    return false;
  }
  if (t.memory->Store(static_cast<std::uint32_t>(change.offset), change.old_bytes)) return true;
  why = "the memory file cannot be written there";
  return false;
}

}  // namespace

UndoApplied ApplyUndoJournal(const std::string& path, bool force) {
  UndoApplied r;
  auto refuse = [&](const std::string& why) {
    r.exit_code = kExitUndoIncomplete;
    r.err = path + " " + why + "\n";
    return r;
  };
  HostError error;
  // Only a journal of the user's own is taken: a file of theirs, which no one else may have
  // written, reached by no link (which could lead anywhere), and sealed with their key.
  Fd fd = OpenPath(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY, error);
  if (!fd.valid() && errno == ELOOP) {
    return refuse("is a symbolic link: a journal is read from the file itself, never through one");
  }
  struct stat st {};
  if (!fd.valid() || !StatOpen(fd, path, st, error)) {
    r.exit_code = kExitCannotOpen;
    r.err = error.text + "\n";
    return r;
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxJournalBytes) {
    r.exit_code = kExitCannotOpen;
    r.err = path + ": is no undo journal\n";
    return r;
  }
  if (st.st_uid != ::geteuid()) {
    return refuse("is owned by uid " + std::to_string(st.st_uid) + ", not by you");
  }
  if ((st.st_mode & S_IWOTH) != 0) return refuse("is writable by others");
  if ((st.st_mode & S_IWGRP) != 0) return refuse("is writable by its group");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  if (!ReadFully(fd.get(), 0, bytes)) {
    r.exit_code = kExitCannotOpen;
    r.err =
        path + ": cannot be read: " + (errno == 0 ? "it got shorter" : std::strerror(errno)) + "\n";
    return r;
  }
  // The header goes to disk before the first change is made: a journal cut short within it is
  // that of a run killed before its first write, and there is nothing to undo.
  if (bytes.size() < kUndoHeaderBytes &&
      (bytes.empty() ||
       std::memcmp(bytes.data(), kUndoMagic, std::min(bytes.size(), sizeof kUndoMagic - 1)) == 0)) {
    r.out = "Undo journal " + path +
            ": no change (the run that made it ended before its first write)\n";
    return r;
  }
  std::string key_error;
  std::optional<UndoKey> key = LoadUndoKey(/*make=*/false, key_error);
  UndoReadError read_error;
  std::optional<UndoJournalContents> journal =
      ParseUndoJournal(bytes, key ? &*key : nullptr, read_error);
  if (key) key->fill(0);
  if (!journal && read_error.unsealed) {
    return refuse(key ? read_error.text : "cannot be authenticated: " + key_error);
  }
  if (!journal) {
    r.exit_code = kExitCannotOpen;
    r.err = path + ": " + read_error.text + "\n";
    return r;
  }

  char made[32] = "?";
  std::time_t when = static_cast<std::time_t>(journal->made);
  if (struct tm utc{}; ::gmtime_r(&when, &utc) != nullptr) {
    std::strftime(made, sizeof made, "%Y-%m-%d %H:%M:%S UTC", &utc);
  }
  if (journal->version == kUndoUnsealedVersion) {
    // Made before journals were sealed: the owner and mode checks above are all that stands for
    // it, which the user may take as enough, and say so.
    const std::time_t now = std::time(nullptr);
    const long long days = now >= when ? static_cast<long long>(now - when) / 86400 : -1;
    const std::string age = days < 0    ? ""
                            : days == 0 ? ", today"
                            : days == 1 ? ", 1 day ago"
                                        : ", " + std::to_string(days) + " days ago";
    if (!force) {
      return refuse("is a journal of version 1, made on " + std::string(made) + age +
                    ", before journals were sealed: it cannot be authenticated (--force puts it "
                    "back all the same)");
    }
  }
  r.out = "Undo journal " + path + ": " + Counted(journal->changes.size(), "change") + " made by " +
          (journal->program.empty() ? "a program" : journal->program) + " on " + made + "\n";
  if (journal->version == kUndoUnsealedVersion) {
    r.out +=
        "It is of version 1, made before journals were sealed, and cannot be "
        "authenticated: put back as --force asks.\n";
  }
  const bool one = journal->ignored_bytes == 1;
  if (journal->damaged) {
    r.out += "Its last " + Counted(journal->ignored_bytes, "byte") + (one ? " is" : " are") +
             " damaged (whole entries follow a broken one) and cannot be read: the changes " +
             (one ? "it holds are" : "they hold are") + " left as they are.\n";
  } else if (journal->ignored_bytes != 0) {
    r.out += "Its last " + Counted(journal->ignored_bytes, "byte") + (one ? " is" : " are") +
             " no whole entry (a write cut short) and " + (one ? "is" : "are") + " ignored.\n";
  }

  std::vector<std::optional<Target>> targets(journal->images.size());
  // Where each place ends up once every change to it is undone: the bytes its first change found.
  using Place = std::tuple<std::uint16_t, std::uint64_t, std::size_t>;
  std::map<Place, const std::vector<std::uint8_t>*> first_found;
  for (const UndoChange& c : journal->changes) {
    first_found.try_emplace(Place{c.image, c.offset, c.old_bytes.size()}, &c.old_bytes);
  }

  std::size_t put_back = 0, already = 0, left = 0;
  std::vector<std::uint8_t> now;
  std::string why;
  for (auto c = journal->changes.rbegin(); c != journal->changes.rend(); ++c) {
    const UndoImage& image = journal->images[c->image];
    std::optional<Target>& target = targets[c->image];
    if (!target) {
      target = OpenTarget(image);
      if (!target->refusal.empty()) r.err += target->refusal + "\n";
    }
    std::string line = Where(image, *c) + ": ";
    if (!target->refusal.empty()) {
      line += "left as it is";
      ++left;
    } else if (!ReadNow(*target, *c, now)) {
      line += "cannot be read, left as it is";
      ++left;
    } else if (now == *first_found[Place{c->image, c->offset, c->old_bytes.size()}] ||
               now == c->old_bytes) {
      line += "already as before";
      ++already;
    } else {
      Sha256Digest digest = Sha256(now);
      bool as_written = digest == c->new_digest;
      if (!as_written && !force) {
        line += "changed since the run, left as it is (--force puts it back anyway)";
        ++left;
      } else if (!PutBack(*target, *c, why)) {
        line += why + ", left as it is";
        ++left;
      } else {
        line += as_written ? "put back" : "changed since the run, put back (--force)";
        ++put_back;
      }
    }
    r.out += line + "\n";
  }
  r.out += std::to_string(put_back) + " put back, " + std::to_string(already) +
           " already as before, " + std::to_string(left) + " left as they are\n";
  r.exit_code = left == 0 && !journal->damaged ? 0 : kExitUndoIncomplete;
  return r;
}

}  // namespace pc::host
