// Files the host writes for the user (the trace, the speaker file, the report, the copies of
// --fda-out, and scan-archive's report, job list, job log and summary): never one of the run's
// images, made beside their final name and put in its place only when whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/api/exit_codes.h"
#include "platform/internal_only.h"

namespace pc::host {

// A file named on the command line: the option ("--fda", "--trace") and its path.
struct NamedFile {
  std::string option;
  std::string path;
};

// Refuses (kExitBadUsage, naming both options) an output that is the file of an input or of
// another output: the same device and inode (a hard or symbolic link included), the same block
// device, or, for a file not made yet, the same resolved path.
std::optional<HostError> CheckOutputs(const std::vector<NamedFile>& inputs,
                                      const std::vector<NamedFile>& outputs);
// The input whose file `path` names, by the same rule; null when none.
const NamedFile* InputNamedBy(const std::string& path, const std::vector<NamedFile>& inputs);

// Where the making of an output can fail. A failure reads "PATH: WORDS: reason", or "PATH:
// reason" where the step has no words; the first four steps have no reason of the system's, their
// words are all of it.
enum class OutputStep : std::size_t {
  kFolderName,   // the name ends in "/", "." or "..": no file can be made under it
  kDirectory,    // the name is a folder's
  kBlockDevice,  // a disk's sectors are never an output
  kNoReader,     // a FIFO that no process has open for reading
  kOpen,         // the named descriptor, terminal, pipe or device, written in place
  kTemporary,    // the temporary file beside the name
  kWrite,
  kFlush,   // fsync of the temporary file
  kClose,   // the close, which may tell of data the kernel could not write back
  kRename,  // the temporary file over the name
  kFolder,  // fsync of the folder after the rename: the file is in place, its name may not last
};
inline constexpr std::size_t kOutputSteps = 11;

// The words of each step in one output's failures. Each output keeps the lines it has always
// given: most take these as they are, the report and scan-archive's report set some of their own.
class OutputWords {
 public:
  OutputWords();
  std::string_view& operator[](OutputStep step) { return words_[static_cast<std::size_t>(step)]; }
  std::string_view operator[](OutputStep step) const {
    return words_[static_cast<std::size_t>(step)];
  }

 private:
  std::array<std::string_view, kOutputSteps> words_;
};

struct OutputOptions {
  int exit_code = kExitCannotOpen;  // of each failure
  // Mode 0600, for a file that must stay its owner's; else that of any new file of the process,
  // 0666 less the umask.
  bool private_file = false;
  // False for a scratch file, or one made again soon: written and renamed into place as any
  // other, but neither it nor its folder flushed to the disk.
  bool flush_to_disk = true;
  OutputWords words;
  // For tests: a non-zero errno from it fails the step "create" (the temporary file), "write"
  // (each Write), "sync" or "rename" with that errno.
  std::function<int(std::string_view step)> fault;
};

// An output in the making. A regular file (or a name not yet taken) is written to a temporary file
// ".NAME.XXXXXX" of its own (made with O_EXCL, never a name that a link could have taken) in the
// same folder, which Commit flushes and renames over NAME, so that the old file stays whole until
// the new one is, and a link under NAME is replaced rather than followed. Anything else that takes
// writes (a terminal, a pipe, a character device such as /dev/null) is written in place: renamed
// over, the node would be gone (as root, /dev/null). /dev/stdout, /dev/stderr, /dev/fd/N and
// /proc/self/fd/N are written through the descriptor that is already open, after what it holds, as
// a shell writes: never a file renamed over the link in /dev, nor the start of a log that standard
// error goes to written again. The temporary file goes when the OutputFile does uncommitted, and
// when a signal ends the run.
//
// Every failure of Write, Publish or Commit drops the output as Discard does.
class OutputFile {
 public:
  // Null with `error` (options.exit_code, "PATH: reason"): a folder, a block device, a FIFO that
  // no process reads, a descriptor that is not open, a folder that takes no new file.
  static std::unique_ptr<OutputFile> Create(const std::string& path, HostError& error,
                                            OutputOptions options = {});
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // The stream, buffered until Commit; and its descriptor, for a writer of its own (pwrite, zlib):
  // what it writes there goes before anything left in the stream's buffer.
  std::FILE* stream() const { return stream_; }
  int fd() const;
  const std::string& path() const { return path_; }
  // The name the data are under until Commit (the temporary file's, or the path when written in
  // place), for a writer that opens the file by name.
  const std::string& writing_name() const { return temporary_.empty() ? path_ : temporary_; }
  // Written where it is: a terminal, a pipe, a character device or a named descriptor.
  bool in_place() const { return in_place_; }

  // All of `text`, at once (not left in the stream's buffer).
  std::optional<HostError> Write(std::string_view text);
  // Puts what is written so far in place now, as Commit does, and goes on writing the file under
  // its name: for a record that must be there while it grows (scan-archive's report, which a
  // stopped run is resumed from). Nothing to do for an output written in place.
  std::optional<HostError> Publish();
  // Flushes what was written to the disk, closes the file and gives it its name, then flushes
  // the folder. On a failure the name keeps what it had and the temporary file is gone, except
  // when only the folder's flush failed (the file is in place then).
  std::optional<HostError> Commit();
  // Drops what was written; the final name keeps what it had.
  void Discard();

 private:
  OutputFile(std::string path, std::string temporary, std::FILE* stream, bool in_place,
             OutputOptions options);
  HostError Failed(OutputStep step, int error) const;
  // The stream's buffer written and, for a regular file, the file flushed to the disk.
  std::optional<HostError> Flush();
  // The temporary file renamed over the name, and the folder flushed.
  std::optional<HostError> Rename();
  int Fault(std::string_view step) const;

  std::string path_;
  std::string temporary_;  // empty: written in place, or already renamed into place (Publish)
  std::FILE* stream_;
  bool in_place_;
  OutputOptions options_;
  int slot_ = -1;  // in the fatal-signal registry
};

// Writes `text` to `path` whole, as one OutputFile.
std::optional<HostError> WriteOutputFile(const std::string& path, std::string_view text,
                                         const OutputOptions& options = {});

// Whether `path` names an open descriptor (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N):
// a link that a rename would replace, and beside which no file of ours goes.
bool NamesDescriptor(const std::string& path);

}  // namespace pc::host
