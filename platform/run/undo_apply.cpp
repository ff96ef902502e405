// --undo-apply: the changes of an undo journal put back, newest first, each only where the run's
// bytes are still there.
#include "platform/run/undo_apply.h"

#include <fcntl.h>
#include <sys/stat.h>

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
           std::to_string(change.old_bytes.size()) + " bytes";
  }
  if (image.target != kUndoOtherTarget) where += "drive " + Hex(image.target, 2) + ", ";
  if (change.offset % kSectorSize == 0 && change.old_bytes.size() == kSectorSize) {
    return where + "LBA " + std::to_string(change.offset / kSectorSize);
  }
  return where + "bytes " + std::to_string(change.offset) + "-" +
         std::to_string(change.offset + change.old_bytes.size() - 1);
}

// An image of the journal as it is opened for putting back.
struct Target {
  std::unique_ptr<HostFile> file;       // a disk image or device
  std::unique_ptr<MemoryImage> memory;  // the memory file
  std::string refusal;                  // why its changes are left alone, when they are
};

Target OpenTarget(const UndoImage& image, bool force) {
  Target t;
  struct stat st {};
  if (::stat(image.path.c_str(), &st) != 0) {
    t.refusal = image.path + ": " + std::strerror(errno);
    return t;
  }
  bool block = S_ISBLK(st.st_mode);
  if (block != (image.kind == kUndoBlockDevice)) {
    t.refusal = image.path + " is no longer a " +
                (image.kind == kUndoBlockDevice ? "block device" : "regular file");
    return t;
  }
  HostError error;
  if (image.target == kUndoMemoryTarget) {
    t.memory = OpenMemoryImage(image.path, error);
  } else {
    t.file = HostFile::Open(image.path, error);
  }
  if (!t.memory && !t.file) {
    t.refusal = error.text;
    return t;
  }
  std::uint64_t size = t.file ? t.file->size() : static_cast<std::uint64_t>(st.st_size);
  bool same_file = block ? size == image.size
                         : static_cast<std::uint64_t>(st.st_dev) == image.device &&
                               static_cast<std::uint64_t>(st.st_ino) == image.inode;
  if (!same_file && !(force && size == image.size)) {
    t.refusal = image.path + " is no longer the " + (block ? "device" : "file") +
                " the run wrote (" + (block ? "its size differs" : "another file by that name") +
                ")" + (size == image.size ? "; --force puts the bytes back all the same" : "");
    t.file.reset();
    t.memory.reset();
  }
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
  HostError error;
  Fd fd = OpenPath(path, O_RDONLY | O_NONBLOCK, error);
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
  std::string why;
  std::optional<UndoJournalContents> journal = ParseUndoJournal(bytes, why);
  if (!journal) {
    r.exit_code = kExitCannotOpen;
    r.err = path + ": " + why + "\n";
    return r;
  }

  char made[32] = "?";
  std::time_t when = static_cast<std::time_t>(journal->made);
  if (struct tm utc{}; ::gmtime_r(&when, &utc) != nullptr) {
    std::strftime(made, sizeof made, "%Y-%m-%d %H:%M:%S UTC", &utc);
  }
  r.out = "Undo journal " + path + ": " + std::to_string(journal->changes.size()) +
          " changes made by " + (journal->program.empty() ? "a program" : journal->program) +
          " on " + made + "\n";
  if (journal->damaged) {
    r.out += "Its last " + std::to_string(journal->ignored_bytes) +
             " bytes are damaged (whole entries follow a broken one) and cannot be read: the "
             "changes they hold are left as they are.\n";
  } else if (journal->ignored_bytes != 0) {
    r.out += "Its last " + std::to_string(journal->ignored_bytes) +
             " bytes are no whole entry (a write cut short) and are ignored.\n";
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
  for (auto c = journal->changes.rbegin(); c != journal->changes.rend(); ++c) {
    const UndoImage& image = journal->images[c->image];
    std::optional<Target>& target = targets[c->image];
    if (!target) {
      target = OpenTarget(image, force);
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
