// Outputs of the host and of scan-archive: checked against the run's images, written through a
// temporary file in the same folder, renamed into place at the end.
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

// "PATH: WORDS: reason", without the parts that `step` and `error` (0: none) do not have.
HostError FailureOf(const std::string& path, const OutputOptions& options, OutputStep step,
                    int error) {
  const std::string_view words = options.words[step];
  std::string text = path + ": ";
  text += words;
  if (error != 0) {
    if (!words.empty()) text += ": ";
    text += std::strerror(error);
  }
  return HostError{options.exit_code, std::move(text)};
}

}  // namespace

std::optional<HostError> CheckOutputs(const std::vector<NamedFile>& inputs,
                                      const std::vector<NamedFile>& outputs) {
  // Nothing to compare: the inputs are not resolved for nothing (a run of many opens none).
  if (outputs.empty()) return std::nullopt;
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

OutputWords::OutputWords() {
  (*this)[OutputStep::kFolderName] = "names a folder, not a file";
  (*this)[OutputStep::kDirectory] = "is a directory";
  (*this)[OutputStep::kBlockDevice] = "is a block device, not a file for output";
  (*this)[OutputStep::kNoReader] = "no process reads it";
  (*this)[OutputStep::kFolder] =
      "the file is written, but its folder could not be flushed to the disk";
}

std::unique_ptr<OutputFile> OutputFile::Create(const std::string& path, HostError& error,
                                               OutputOptions options) {
  auto fail = [&](OutputStep step, int failure) {
    error = FailureOf(path, options, step, failure);
    return nullptr;
  };
  // Owns `fd` as a stream, or fails `step` with the reason.
  auto made = [&](Fd fd, std::string temporary, OutputStep step) -> std::unique_ptr<OutputFile> {
    std::FILE* stream = ::fdopen(fd.get(), "w");
    if (stream == nullptr) {
      const int failure = errno;
      fd.Reset();
      if (!temporary.empty()) ::unlink(temporary.c_str());
      return fail(step, failure);
    }
    fd.Release();
    const bool in_place = temporary.empty();
    return std::unique_ptr<OutputFile>(
        new OutputFile(path, std::move(temporary), stream, in_place, std::move(options)));
  };
  if (const int n = DescriptorNumber(path); n >= 0) {
    Fd copy(::fcntl(n, F_DUPFD_CLOEXEC, 3));
    if (!copy.valid()) return fail(OutputStep::kOpen, errno);
    return made(std::move(copy), "", OutputStep::kOpen);
  }
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return fail(OutputStep::kDirectory, 0);
    if (S_ISBLK(st.st_mode)) return fail(OutputStep::kBlockDevice, 0);
    // A terminal, a pipe, /dev/null: written as it is. O_NONBLOCK: a FIFO that nobody reads is
    // an error, not a wait for ever.
    Fd fd(RetryOnEintr(
        [&] { return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
    if (!fd.valid()) {
      return errno == ENXIO ? fail(OutputStep::kNoReader, 0) : fail(OutputStep::kOpen, errno);
    }
    // A regular file put under the name since the stat is never written in place: it goes the
    // way of every regular file below.
    if (struct stat now{}; ::fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode)) {
      ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
      return made(std::move(fd), "", OutputStep::kOpen);
    }
  }
  std::string name = NameOf(path);
  if (name.empty() || name == "." || name == "..") return fail(OutputStep::kFolderName, 0);
  if (int injected = options.fault ? options.fault("create") : 0) {
    return fail(OutputStep::kTemporary, injected);
  }
  // Appended piece by piece: GCC 12's -Wrestrict misjudges "." + name + ... at -O2.
  std::string temporary = path.find('/') == std::string::npos ? "" : FolderOf(path);
  if (!temporary.empty() && temporary != "/") temporary += '/';
  temporary += '.';
  temporary += name;
  temporary += ".XXXXXX";
  Fd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) return fail(OutputStep::kTemporary, errno);
  if (!options.private_file) {
    // The permissions a new file of this process would get, rather than mkstemp's 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd.get(), 0666 & ~mask) != 0) {
      const int failure = errno;
      fd.Reset();
      ::unlink(temporary.c_str());
      return fail(OutputStep::kTemporary, failure);
    }
  }
  return made(std::move(fd), std::move(temporary), OutputStep::kTemporary);
}

OutputFile::OutputFile(std::string path, std::string temporary, std::FILE* stream, bool in_place,
                       OutputOptions options)
    : path_(std::move(path)),
      temporary_(std::move(temporary)),
      stream_(stream),
      in_place_(in_place),
      options_(std::move(options)) {
  if (!temporary_.empty()) slot_ = RegisterTemporary(temporary_);
}

OutputFile::~OutputFile() {
  Discard();
}

int OutputFile::fd() const {
  return stream_ != nullptr ? ::fileno(stream_) : -1;
}

HostError OutputFile::Failed(OutputStep step, int error) const {
  return FailureOf(path_, options_, step, error);
}

int OutputFile::Fault(std::string_view step) const {
  return options_.fault ? options_.fault(step) : 0;
}

std::optional<HostError> OutputFile::Write(std::string_view text) {
  if (stream_ == nullptr) return Failed(OutputStep::kWrite, EBADF);
  int failure = Fault("write");
  if (failure == 0) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stream_) != text.size() ||
        std::fflush(stream_) != 0) {
      failure = errno != 0 ? errno : EIO;
    }
  }
  if (failure == 0) return std::nullopt;
  Discard();
  return Failed(OutputStep::kWrite, failure);
}

std::optional<HostError> OutputFile::Flush() {
  errno = 0;
  if (std::fflush(stream_) != 0 || std::ferror(stream_)) {
    return Failed(OutputStep::kWrite, errno != 0 ? errno : EIO);
  }
  if (in_place_ || !options_.flush_to_disk) return std::nullopt;
  int failure = Fault("sync");
  if (failure == 0 && ::fsync(::fileno(stream_)) != 0) failure = errno;
  if (failure != 0) return Failed(OutputStep::kFlush, failure);
  return std::nullopt;
}

std::optional<HostError> OutputFile::Rename() {
  int failure = Fault("rename");
  if (failure == 0 && ::rename(temporary_.c_str(), path_.c_str()) != 0) failure = errno;
  if (failure != 0) {
    Discard();
    return Failed(OutputStep::kRename, failure);
  }
  UnregisterTemporary(slot_);
  slot_ = -1;
  temporary_.clear();
  if (!options_.flush_to_disk) return std::nullopt;
  if (int folder = SyncFolder(FolderOf(path_))) return Failed(OutputStep::kFolder, folder);
  return std::nullopt;
}

std::optional<HostError> OutputFile::Publish() {
  if (stream_ == nullptr) return Failed(OutputStep::kWrite, EBADF);
  if (temporary_.empty()) return std::nullopt;
  if (std::optional<HostError> failed = Flush()) {
    Discard();
    return failed;
  }
  return Rename();
}

std::optional<HostError> OutputFile::Commit() {
  if (stream_ == nullptr) return Failed(OutputStep::kClose, EBADF);
  std::optional<HostError> failed = Flush();
  const int closed = std::fclose(stream_) != 0 ? errno : 0;
  stream_ = nullptr;
  if (!failed && closed != 0) failed = Failed(OutputStep::kClose, closed);
  if (failed) {
    Discard();
    return failed;
  }
  if (temporary_.empty()) return std::nullopt;
  return Rename();
}

void OutputFile::Discard() {
  if (stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
  UnregisterTemporary(slot_);
  slot_ = -1;
}

std::optional<HostError> WriteOutputFile(const std::string& path, std::string_view text,
                                         const OutputOptions& options) {
  HostError error;
  std::unique_ptr<OutputFile> file = OutputFile::Create(path, error, options);
  if (file == nullptr) return error;
  if (std::optional<HostError> failed = file->Write(text)) return failed;
  return file->Commit();
}

bool NamesDescriptor(const std::string& path) {
  return DescriptorNumber(path) >= 0;
}

}  // namespace pc::host
