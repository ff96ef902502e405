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

dos::FileTable& Files() {
  return Current().dos_files;
}

FileFolder& Folder() {
  return *Current().folder;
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

DosResult Fail(int error) {
  Files().last_error_text = std::strerror(error);
  return DosResult{true, DosErrorOf(error)};
}

// A request that would replace, rename or delete one of the run's images (defuser's BOOT.VIR
// named like the diskette image, say) is refused as access denied, with the reason for stderr.
bool RefusedAsImage(const std::string& host_name, DosResult& result) {
  const std::string option = Current().events->InputOptionNaming(host_name);
  if (option.empty()) return false;
  Files().last_error_text = host_name + " is the image of " + option;
  result = DosResult{true, kDosErrorAccessDenied};
  return true;
}

// The directory entry of `name` is made or changed: its folder is flushed, and a failure told.
void SyncFolderFor(const std::string& name) {
  if (int error = Folder().SyncEntries()) {
    Current().events->Notice(
        name + ": the file is there, but its folder could not be flushed to the disk: " +
            std::strerror(error),
        /*fails_run=*/true);
  }
}

// The host's name for the DOS name `name`: a temporary file of this run has a suffix there.
std::string OnHost(const std::string& name);

// The temporary file of this run named `name`, or null.
dos::FileTable::Temporary* TemporaryNamed(const std::string& name) {
  for (dos::FileTable::Temporary& t : Files().temporaries) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

std::string OnHost(const std::string& name) {
  const dos::FileTable::Temporary* t = TemporaryNamed(name);
  return t != nullptr ? t->host_name : name;
}

// `name` is a temporary file no more (renamed or deleted).
void ForgetTemporary(const std::string& name) {
  auto& all = Files().temporaries;
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (it->name != name) continue;
    Folder().Forget(it->slot);
    all.erase(it);
    return;
  }
}

// The errno that a test's fault seam injects into `operation`, or 0.
int InjectedFault(std::string_view operation) {
  return Current().events->FileFault(operation);
}

// A DOS file name without drive or directory (code page 437) as a host name in the current
// directory; false for a name that DOS would not take as a plain file name.
bool HostName(std::string_view name, std::string& out) {
  out.clear();
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    auto b = static_cast<std::uint8_t>(c);
    if (b <= 0x20 || b == 0x7F || std::strchr("\"*+,/:;<=>?[\\]|", c) != nullptr) return false;
  }
  out = Folder().NameOf(name);
  return true;
}

std::unique_ptr<FileFolder::File>* FileOf(std::uint16_t handle) {
  if (handle < dos::kFirstFileHandle) return nullptr;
  std::size_t slot = handle - dos::kFirstFileHandle;
  if (slot >= dos::kFileHandles) return nullptr;
  std::unique_ptr<FileFolder::File>* file = &Files().open[slot];
  return *file != nullptr ? file : nullptr;
}

// Takes a free handle for `file`; closes the file when there is none.
DosResult NewHandle(std::unique_ptr<FileFolder::File> file) {
  auto& open = Files().open;
  for (std::size_t i = 0; i < dos::kFileHandles; ++i) {
    if (open[i] == nullptr) {
      open[i] = std::move(file);
      return DosResult{false, static_cast<std::uint16_t>(dos::kFirstFileHandle + i)};
    }
  }
  file->Close();
  return Fail(EMFILE);
}

constexpr std::uint16_t kReadOnlyAttribute = 0x01;

}  // namespace

DosResult DosCreate(std::string_view name, std::uint16_t attributes) {
  std::string host_name;
  if (!HostName(name, host_name)) return Fail(EINVAL);
  if (int fault = InjectedFault("create")) return Fail(fault);
  if (DosResult refused; RefusedAsImage(host_name, refused)) return refused;
  std::unique_ptr<FileFolder::File> file;
  if (int error = Folder().Create(host_name, (attributes & kReadOnlyAttribute) != 0, file)) {
    return Fail(error);
  }
  Current().events->FileMade(host_name);
  return NewHandle(std::move(file));
}

DosResult DosCreateTemporary(std::string& name) {
  if (int fault = InjectedFault("create")) return Fail(fault);
  // Eight hexadecimal digits, as DOS makes them, from the clock and the process; a name made new
  // is ours alone (and refuses a link planted under it).
  auto seed =
      static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count() ^
                                 (Folder().RunNumber() * 2654435761u));
  constexpr int kTries = 64;
  for (int i = 0; i < kTries; ++i) {
    std::array<char, 9> text{};
    std::snprintf(text.data(), text.size(), "%08X", seed);
    const std::string host_name = text.data() + dos::TemporarySuffix(Current().program_path);
    std::unique_ptr<FileFolder::File> file;
    int error = Folder().CreateNew(host_name, file);
    if (error == 0) {
      SyncFolderFor(host_name);
      DosResult r = NewHandle(std::move(file));
      if (r.ok()) {
        name = text.data();
        Current().events->FileMade(host_name);
        // Removed if a signal ends the run, unless a disk write came since: then it may hold
        // the only copy of what the disk held (a backup made before the write).
        Files().temporaries.push_back(
            {name, host_name, Folder().RemoveIfKilled(host_name, /*keep_after_disk_write=*/true)});
      } else {
        Folder().Delete(host_name);
      }
      return r;
    }
    if (error != EEXIST) return Fail(error);
    seed = seed * 1664525u + 1013904223u;
  }
  return Fail(EEXIST);
}

DosResult DosWrite(std::uint16_t handle, std::span<const std::uint8_t> data) {
  std::unique_ptr<FileFolder::File>* file = FileOf(handle);
  if (file == nullptr) return Fail(EBADF);
  // CX holds the count: at most FFFFh bytes in one request.
  if (data.size() > 0xFFFF) return Fail(EINVAL);
  if (int fault = InjectedFault("write")) return Fail(fault);
  std::size_t done = 0;
  if (int error = (*file)->Write(data, done)) {
    if (done == 0) return Fail(error);
    // Part of it is stored: DOS reports that as a short count, the way it reports a full disk.
    Files().last_error_text = std::strerror(error);
  }
  return DosResult{false, static_cast<std::uint16_t>(done)};
}

DosResult DosCommit(std::uint16_t handle) {
  std::unique_ptr<FileFolder::File>* file = FileOf(handle);
  if (file == nullptr) return Fail(EBADF);
  if (int fault = InjectedFault("commit")) return Fail(fault);
  if (int error = (*file)->Sync()) return Fail(error);
  return DosResult{false, 0};
}

DosResult DosClose(std::uint16_t handle) {
  std::unique_ptr<FileFolder::File>* file = FileOf(handle);
  if (file == nullptr) return Fail(EBADF);
  int fault = InjectedFault("close");
  int error = (*file)->Close();  // the handle is free whatever close says, as in DOS
  file->reset();
  if (fault != 0) return Fail(fault);
  if (error != 0) return Fail(error);
  return DosResult{false, 0};
}

DosResult DosRename(std::string_view old_name, std::string_view new_name) {
  std::string from, to;
  if (!HostName(old_name, from) || !HostName(new_name, to)) return Fail(EINVAL);
  const std::string dos_from = from;
  from = OnHost(from);
  if (int fault = InjectedFault("rename")) return Fail(fault);
  for (const std::string* name : {&from, &to}) {
    if (DosResult refused; RefusedAsImage(*name, refused)) return refused;
  }
  if (int error = Folder().Rename(from, to)) return Fail(error);
  ForgetTemporary(dos_from);
  Current().events->FileMade(to);
  SyncFolderFor(to);
  return DosResult{false, 0};
}

DosResult DosDelete(std::string_view name) {
  std::string host_name;
  if (!HostName(name, host_name)) return Fail(EINVAL);
  if (int fault = InjectedFault("delete")) return Fail(fault);
  if (DosResult refused; RefusedAsImage(host_name, refused)) return refused;
  const bool temporary = TemporaryNamed(host_name) != nullptr;
  const std::string dos_name = host_name;
  host_name = OnHost(host_name);
  if (temporary && Current().events->uncertain_disk_write()) {
    // Dropped as unused after a failed write; but that write may have landed.
    Files().last_error_text =
        "a disk write's outcome is unknown, so the disk may hold the new block: the file is kept";
    return DosResult{true, kDosErrorAccessDenied};
  }
  if (int error = Folder().Delete(host_name)) return Fail(error);
  ForgetTemporary(dos_name);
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
  return Files().last_error_text;
}

void DosAbort(std::uint8_t exit_code, std::string_view message) {
  // The program names a file as DOS knows it; one still under the name DosCreateTemporary gave
  // it carries the host's mark on the disk, and a user looking for the DOS name would not find
  // what may be the only copy of a backup.
  std::string text(message);
  for (const dos::FileTable::Temporary& t : Files().temporaries) {
    if (text.find(t.name) != std::string::npos) {
      text += " (on this host the file " + t.host_name + ")";
    }
  }
  RecordedError e;
  e.source = "dos";
  e.request = "file";
  e.message = text;
  Current().events->Error(std::move(e));
  throw ProgramEnd{exit_code, std::move(text), ProgramEnd::Kind::Abort};
}

}  // namespace pc
