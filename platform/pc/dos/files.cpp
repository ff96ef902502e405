// DOS file services (create, write, commit, close, rename, delete) on the host's current directory.
#include "platform/pc/dos/files.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "platform/api/bios.h"
#include "platform/pc/machine.h"

namespace pc {
namespace {

dos::FileTable& Files(Machine& m) {
  return m.dos_files;
}

FileFolder& Folder(Machine& m) {
  return *m.folder;
}

// The DOS error code that stands for a host errno.
std::uint16_t DosErrorOf(int error) {
  switch (error) {
    case ENOENT:
      return kDosErrorFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case EINVAL:
      return kDosErrorPathNotFound;
    case EMFILE:
    case ENFILE:
      return kDosErrorTooManyFiles;
    case EBADF:
      return kDosErrorInvalidHandle;
    case ENOSPC:
    case EDQUOT:
      return kDosErrorDiskFull;
    default:
      return kDosErrorAccessDenied;  // EACCES, EPERM, EROFS, EEXIST, ELOOP, EIO...
  }
}

DosResult Fail(Machine& m, int error) {
  Files(m).last_error_text = std::strerror(error);
  return DosResult{true, DosErrorOf(error)};
}

// A request that would replace, rename or delete one of the run's images (defuser's BOOT.VIR
// named like the diskette image, say) is refused as access denied, with the reason for stderr.
bool RefusedAsImage(Machine& m, const std::string& host_name, DosResult& result) {
  const std::string option = m.events->InputOptionNaming(host_name);
  if (option.empty()) return false;
  Files(m).last_error_text = host_name + " is the image of " + option;
  result = DosResult{true, kDosErrorAccessDenied};
  return true;
}

// The directory entry of `name` is made or changed: its folder is flushed, and a failure told.
void SyncFolderFor(Machine& m, const std::string& name) {
  if (int error = Folder(m).SyncEntries()) {
    m.events->Notice(name +
                         ": the file is there, but its folder could not be flushed to the disk: " +
                         std::strerror(error),
                     /*fails_run=*/true);
  }
}

// The host's name for the DOS name `name`: a temporary file of this run has a suffix there.
std::string OnHost(Machine& m, const std::string& name);

// The temporary file of this run named `name`, or null.
dos::FileTable::Temporary* TemporaryNamed(Machine& m, const std::string& name) {
  for (dos::FileTable::Temporary& t : Files(m).temporaries) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

std::string OnHost(Machine& m, const std::string& name) {
  const dos::FileTable::Temporary* t = TemporaryNamed(m, name);
  return t != nullptr ? t->host_name : name;
}

// `name` is a temporary file no more (renamed or deleted).
void ForgetTemporary(Machine& m, const std::string& name) {
  auto& all = Files(m).temporaries;
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (it->name != name) continue;
    Folder(m).Forget(it->slot);
    all.erase(it);
    return;
  }
}

// The errno that a test's fault seam injects into `operation`, or 0.
int InjectedFault(Machine& m, std::string_view operation) {
  return m.events->FileFault(operation);
}

// A DOS file name without drive or directory (code page 437) as a host name in the current
// directory; false for a name that DOS would not take as a plain file name.
bool HostName(Machine& m, std::string_view name, std::string& out) {
  out.clear();
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    auto b = static_cast<std::uint8_t>(c);
    if (b <= 0x20 || b == 0x7F || std::strchr("\"*+,/:;<=>?[\\]|", c) != nullptr) return false;
  }
  out = Folder(m).NameOf(name);
  return true;
}

std::unique_ptr<FileFolder::File>* FileOf(Machine& m, std::uint16_t handle) {
  if (handle < dos::kFirstFileHandle) return nullptr;
  std::size_t slot = handle - dos::kFirstFileHandle;
  if (slot >= dos::kFileHandles) return nullptr;
  std::unique_ptr<FileFolder::File>* file = &Files(m).open[slot];
  return *file != nullptr ? file : nullptr;
}

// Takes a free handle for `file`; closes the file when there is none.
DosResult NewHandle(Machine& m, std::unique_ptr<FileFolder::File> file) {
  auto& open = Files(m).open;
  for (std::size_t i = 0; i < dos::kFileHandles; ++i) {
    if (open[i] == nullptr) {
      open[i] = std::move(file);
      return DosResult{false, static_cast<std::uint16_t>(dos::kFirstFileHandle + i)};
    }
  }
  file->Close();
  return Fail(m, EMFILE);
}

constexpr std::uint16_t kReadOnlyAttribute = 0x01;

}  // namespace

DosResult DosCreate(std::string_view name, std::uint16_t attributes) {
  Machine& m = Current();
  std::string host_name;
  if (!HostName(m, name, host_name)) return Fail(m, EINVAL);
  if (int fault = InjectedFault(m, "create")) return Fail(m, fault);
  if (DosResult refused; RefusedAsImage(m, host_name, refused)) return refused;
  std::unique_ptr<FileFolder::File> file;
  if (int error = Folder(m).Create(host_name, (attributes & kReadOnlyAttribute) != 0, file)) {
    return Fail(m, error);
  }
  m.events->FileMade(host_name);
  return NewHandle(m, std::move(file));
}

DosResult DosCreateTemporary(std::string& name) {
  Machine& m = Current();
  if (int fault = InjectedFault(m, "create")) return Fail(m, fault);
  // Eight hexadecimal digits, as DOS makes them, from the clock and the process; a name made new
  // is ours alone (and refuses a link planted under it).
  auto seed =
      static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count() ^
                                 (Folder(m).RunNumber() * 2654435761u));
  constexpr int kTries = 64;
  for (int i = 0; i < kTries; ++i) {
    std::array<char, 9> text{};
    std::snprintf(text.data(), text.size(), "%08X", seed);
    const std::string host_name = text.data() + dos::TemporarySuffix(m.program_path);
    std::unique_ptr<FileFolder::File> file;
    int error = Folder(m).CreateNew(host_name, file);
    if (error == 0) {
      SyncFolderFor(m, host_name);
      DosResult r = NewHandle(m, std::move(file));
      if (r.ok()) {
        name = text.data();
        m.events->FileMade(host_name);
        // Removed if a signal ends the run, unless a disk write came since: then it may hold
        // the only copy of what the disk held (a backup made before the write).
        Files(m).temporaries.push_back(
            {name, host_name, Folder(m).RemoveIfKilled(host_name, /*keep_after_disk_write=*/true)});
      } else {
        Folder(m).Delete(host_name);
      }
      return r;
    }
    if (error != EEXIST) return Fail(m, error);
    seed = seed * 1664525u + 1013904223u;
  }
  return Fail(m, EEXIST);
}

DosResult DosWrite(std::uint16_t handle, std::span<const std::uint8_t> data) {
  Machine& m = Current();
  std::unique_ptr<FileFolder::File>* file = FileOf(m, handle);
  if (file == nullptr) return Fail(m, EBADF);
  // CX holds the count: at most FFFFh bytes in one request.
  if (data.size() > 0xFFFF) return Fail(m, EINVAL);
  if (int fault = InjectedFault(m, "write")) return Fail(m, fault);
  std::size_t done = 0;
  if (int error = (*file)->Write(data, done)) {
    if (done == 0) return Fail(m, error);
    // Part of it is stored: DOS reports that as a short count, the way it reports a full disk.
    Files(m).last_error_text = std::strerror(error);
  }
  return DosResult{false, static_cast<std::uint16_t>(done)};
}

DosResult DosCommit(std::uint16_t handle) {
  Machine& m = Current();
  std::unique_ptr<FileFolder::File>* file = FileOf(m, handle);
  if (file == nullptr) return Fail(m, EBADF);
  if (int fault = InjectedFault(m, "commit")) return Fail(m, fault);
  if (int error = (*file)->Sync()) return Fail(m, error);
  return DosResult{false, 0};
}

DosResult DosClose(std::uint16_t handle) {
  Machine& m = Current();
  std::unique_ptr<FileFolder::File>* file = FileOf(m, handle);
  if (file == nullptr) return Fail(m, EBADF);
  int fault = InjectedFault(m, "close");
  int error = (*file)->Close();  // the handle is free whatever close says, as in DOS
  file->reset();
  if (fault != 0) return Fail(m, fault);
  if (error != 0) return Fail(m, error);
  return DosResult{false, 0};
}

DosResult DosRename(std::string_view old_name, std::string_view new_name) {
  Machine& m = Current();
  std::string from, to;
  if (!HostName(m, old_name, from) || !HostName(m, new_name, to)) return Fail(m, EINVAL);
  const std::string dos_from = from;
  from = OnHost(m, from);
  if (int fault = InjectedFault(m, "rename")) return Fail(m, fault);
  for (const std::string* name : {&from, &to}) {
    if (DosResult refused; RefusedAsImage(m, *name, refused)) return refused;
  }
  if (int error = Folder(m).Rename(from, to)) return Fail(m, error);
  ForgetTemporary(m, dos_from);
  m.events->FileMade(to);
  SyncFolderFor(m, to);
  return DosResult{false, 0};
}

DosResult DosDelete(std::string_view name) {
  Machine& m = Current();
  std::string host_name;
  if (!HostName(m, name, host_name)) return Fail(m, EINVAL);
  if (int fault = InjectedFault(m, "delete")) return Fail(m, fault);
  if (DosResult refused; RefusedAsImage(m, host_name, refused)) return refused;
  const bool temporary = TemporaryNamed(m, host_name) != nullptr;
  const std::string dos_name = host_name;
  host_name = OnHost(m, host_name);
  if (temporary && m.events->uncertain_disk_write()) {
    // Dropped as unused after a failed write; but that write may have landed.
    Files(m).last_error_text =
        "a disk write's outcome is unknown, so the disk may hold the new block: the file is kept";
    return DosResult{true, kDosErrorAccessDenied};
  }
  if (int error = Folder(m).Delete(host_name)) return Fail(m, error);
  ForgetTemporary(m, dos_name);
  return DosResult{false, 0};
}

namespace dos {

std::string TemporarySuffix(std::string_view program_path) {
  std::string_view name = program_path.substr(program_path.find_last_of("\\:") + 1);
  name = name.substr(0, name.find('.'));
  std::string suffix = ".";
  for (char c : name) suffix += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return suffix + "-tmp";
}

void NoteLeftoverTemporaries() {
  const Machine& m = Current();
  const std::string suffix = TemporarySuffix(m.program_path);
  for (const std::string& name : m.folder->NamesEndingWith(suffix)) {
    if (name.size() != 8 + suffix.size() || name.find_first_not_of("0123456789ABCDEF") != 8) {
      continue;
    }
    m.events->Notice(name +
                     ": a temporary file of an earlier run that ended before giving it its "
                     "name; it may be the only copy of a backup made before a disk write");
  }
}

}  // namespace dos

std::string DosFileErrorText() {
  Machine& m = Current();
  return Files(m).last_error_text;
}

void DosAbort(std::uint8_t exit_code, std::string_view message) {
  Machine& m = Current();
  // The program names a file as DOS knows it; one still under the name DosCreateTemporary gave
  // it carries the host's mark on the disk, and a user looking for the DOS name would not find
  // what may be the only copy of a backup.
  std::string text(message);
  for (const dos::FileTable::Temporary& t : Files(m).temporaries) {
    if (text.find(t.name) != std::string::npos) {
      text += " (on this host the file " + t.host_name + ")";
    }
  }
  RecordedError e;
  e.source = "dos";
  e.request = "file";
  e.message = text;
  m.events->Error(std::move(e));
  throw ProgramEnd{exit_code, std::move(text), ProgramEnd::Kind::Abort};
}

}  // namespace pc
