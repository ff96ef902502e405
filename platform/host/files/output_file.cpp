// Outputs of the host: checked against the run's images, written through a temporary file in the
// same folder, renamed into place at the end.
#include "platform/host/files/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/host/files/fatal_signals.h"
#include "platform/host/media/host_file.h"

namespace pc::host {
namespace {

// The folder part of `path` ("." for a bare name) and its last component.
std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}
std::string NameOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Resolved(const char* path) {
  char resolved[PATH_MAX];
  return ::realpath(path, resolved) != nullptr ? std::string(resolved) : std::string();
}

// The descriptor N that /dev/stdout, /dev/stderr, /dev/fd/N or /proc/self/fd/N names; -1 for
// any other path.
int DescriptorNumber(const std::string& path) {
  if (path == "/dev/stdout") return STDOUT_FILENO;
  if (path == "/dev/stderr") return STDERR_FILENO;
  for (const std::string_view folder : {"/dev/fd/", "/proc/self/fd/"}) {
    if (path.size() <= folder.size() || path.size() > folder.size() + 4 ||
        path.compare(0, folder.size(), folder) != 0) {
      continue;
    }
    const std::string digits = path.substr(folder.size());
    if (digits.find_first_not_of("0123456789") == std::string::npos) return std::stoi(digits);
  }
  return -1;
}

// What tells one file from another: its inode when it exists, else where its name leads.
struct Identity {
  bool exists = false;
  struct stat st {};
  std::string resolved;
  bool descriptor = false;  // named as an open descriptor (/dev/stderr): written through it
};

Identity IdentityOf(const std::string& path) {
  Identity id;
  id.exists = ::stat(path.c_str(), &id.st) == 0;
  id.descriptor = DescriptorNumber(path) >= 0;
  if (id.exists) {
    id.resolved = Resolved(path.c_str());
  } else if (std::string folder = Resolved(FolderOf(path).c_str()); !folder.empty()) {
    id.resolved = (folder == "/" ? "" : folder) + "/" + NameOf(path);
  }
  return id;
}

bool SameFile(const Identity& a, const Identity& b) {
  if (a.exists && b.exists) {
    if (a.st.st_dev == b.st.st_dev && a.st.st_ino == b.st.st_ino) return true;
    if (S_ISBLK(a.st.st_mode) && S_ISBLK(b.st.st_mode) && a.st.st_rdev == b.st.st_rdev) {
      return true;
    }
  }
  return !a.resolved.empty() && a.resolved == b.resolved;
}

// Several outputs may well all be a terminal or /dev/null, or standard error.
bool SharedDevice(const Identity& id) {
  return id.exists && (!S_ISREG(id.st.st_mode) || id.descriptor);
}

HostError SameFileError(const NamedFile& output, const NamedFile& other) {
  return {kExitBadUsage, output.option + " " + output.path + " is the file of " + other.option +
                             " " + other.path + "; give it a file of its own"};
}

}  // namespace

std::optional<HostError> CheckOutputs(const std::vector<NamedFile>& inputs,
                                      const std::vector<NamedFile>& outputs) {
  std::vector<Identity> input_ids, output_ids;
  for (const NamedFile& input : inputs) input_ids.push_back(IdentityOf(input.path));
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    Identity id = IdentityOf(outputs[i].path);
    for (std::size_t j = 0; j < inputs.size(); ++j) {
      if (SameFile(id, input_ids[j])) return SameFileError(outputs[i], inputs[j]);
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (!(SharedDevice(id) && SharedDevice(output_ids[j])) && SameFile(id, output_ids[j])) {
        return SameFileError(outputs[i], outputs[j]);
      }
    }
    output_ids.push_back(std::move(id));
  }
  return std::nullopt;
}

const NamedFile* InputNamedBy(const std::string& path, const std::vector<NamedFile>& inputs) {
  Identity id = IdentityOf(path);
  for (const NamedFile& input : inputs) {
    if (SameFile(id, IdentityOf(input.path))) return &input;
  }
  return nullptr;
}

std::unique_ptr<OutputFile> OutputFile::Create(const std::string& path, HostError& error) {
  auto fail = [&](const std::string& reason) {
    error = CannotOpen(path + ": " + reason);
    return nullptr;
  };
  if (int named = CopyOfNamedDescriptor(path); named != -1) {
    if (named < 0) return fail(std::strerror(errno));
    std::FILE* stream = ::fdopen(named, "w");
    if (stream == nullptr) {
      const int failure = errno;
      ::close(named);
      return fail(std::strerror(failure));
    }
    return std::unique_ptr<OutputFile>(new OutputFile(path, "", stream));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return fail("is a directory");
    if (S_ISBLK(st.st_mode)) return fail("is a block device, not a file for output");
    // A terminal, a pipe, /dev/null: written as it is. O_NONBLOCK: a FIFO that nobody reads is
    // an error, not a wait for ever.
    Fd fd(RetryOnEintr([&] { return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); }));
    if (!fd.valid()) return fail(errno == ENXIO ? "no process reads it" : std::strerror(errno));
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    std::FILE* stream = ::fdopen(fd.get(), "w");
    if (stream == nullptr) return fail(std::strerror(errno));
    fd.Release();
    return std::unique_ptr<OutputFile>(new OutputFile(path, "", stream));
  }
  std::string name = NameOf(path);
  if (name.empty() || name == "." || name == "..") return fail("names a folder, not a file");
  std::string folder = FolderOf(path);
  std::string temporary = (folder == "/" ? "" : folder) + "/." + name + ".XXXXXX";
  if (path.find('/') == std::string::npos) temporary = "." + name + ".XXXXXX";
  Fd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) return fail(std::strerror(errno));
  // The permissions a new file of this process would get, rather than mkstemp's 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd.get(), 0666 & ~mask);
  std::FILE* stream = ::fdopen(fd.get(), "w");
  if (stream == nullptr) {
    int failure = errno;
    fd.Reset();
    ::unlink(temporary.c_str());
    return fail(std::strerror(failure));
  }
  fd.Release();  // the stream owns it now
  return std::unique_ptr<OutputFile>(new OutputFile(path, std::move(temporary), stream));
}

OutputFile::OutputFile(std::string path, std::string temporary, std::FILE* stream)
    : path_(std::move(path)), temporary_(std::move(temporary)), stream_(stream) {
  if (!temporary_.empty()) slot_ = RegisterTemporary(temporary_);
}

OutputFile::~OutputFile() {
  Discard();
}

std::optional<std::string> OutputFile::Commit() {
  if (stream_ == nullptr) return std::string("the file is closed");
  int failure = 0;
  if (std::fflush(stream_) != 0 || std::ferror(stream_)) failure = errno != 0 ? errno : EIO;
  if (failure == 0 && !temporary_.empty() && ::fsync(::fileno(stream_)) != 0) failure = errno;
  if (std::fclose(stream_) != 0 && failure == 0) failure = errno;
  stream_ = nullptr;
  if (failure == 0 && !temporary_.empty() && ::rename(temporary_.c_str(), path_.c_str()) != 0) {
    failure = errno;
  }
  if (failure != 0) {
    Discard();
    return std::string(std::strerror(failure));
  }
  if (temporary_.empty()) return std::nullopt;
  UnregisterTemporary(slot_);
  slot_ = -1;
  temporary_.clear();
  if (int folder = SyncFolderOf(path_)) {
    return "the file is written, but its folder could not be flushed to the disk: " +
           std::string(std::strerror(folder));
  }
  return std::nullopt;
}

void OutputFile::Discard() {
  if (stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
  UnregisterTemporary(slot_);
  slot_ = -1;
}

int CopyOfNamedDescriptor(const std::string& path) {
  const int n = DescriptorNumber(path);
  if (n < 0) return -1;
  const int copy = ::fcntl(n, F_DUPFD_CLOEXEC, 3);
  return copy >= 0 ? copy : -2;
}

bool NamesDescriptor(const std::string& path) {
  return DescriptorNumber(path) >= 0;
}

int SyncFolderOf(const std::string& path) {
  return SyncFolder(FolderOf(path));
}

}  // namespace pc::host
