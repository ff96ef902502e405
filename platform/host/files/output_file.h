// Files the host writes for the user (the trace, the speaker file, and every other output): never
// one of the run's images, made beside their final name and put in its place only when whole.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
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

// An output in the making. A regular file (or a name not yet taken) is written to a temporary file
// ".NAME.XXXXXX" in the same folder, which Commit renames over NAME, so that the old file stays
// whole until the new one is, and a link under NAME is replaced rather than followed. Anything
// else that takes writes (a terminal, a pipe, /dev/null) is written in place. The temporary file
// goes when the OutputFile does uncommitted, and when a signal ends the run.
class OutputFile {
 public:
  // Null with "PATH: reason" in `error` (kExitCannotOpen): a folder, a block device, a folder that
  // takes no new file.
  static std::unique_ptr<OutputFile> Create(const std::string& path, HostError& error);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  std::FILE* stream() const { return stream_; }
  const std::string& path() const { return path_; }

  // Flushes what was written to the disk, closes the file and gives it its name, then flushes
  // the folder. The reason when any of it failed ("No space left on device"); the file keeps its
  // old content then, unless only the folder's flush failed.
  std::optional<std::string> Commit();
  // Drops what was written; the final name keeps what it had.
  void Discard();

 private:
  OutputFile(std::string path, std::string temporary, std::FILE* stream);
  std::string path_;
  std::string temporary_;  // empty: written in place
  std::FILE* stream_;
  int slot_ = -1;  // in the fatal-signal registry
};

// A copy (close-on-exec) of the descriptor that `path` names by the names a shell gives them
// (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N), which an output writes in place as a
// shell does: never a file renamed over the link in /dev, nor the start of a log that standard
// error goes to written again. -1 for any other path; -2 with errno when N is not open.
int CopyOfNamedDescriptor(const std::string& path);

// Whether `path` is one of those names of a descriptor: a link that a rename would replace.
bool NamesDescriptor(const std::string& path);

// fsync of the folder that holds `path`: 0 or the errno of its failure.
int SyncFolderOf(const std::string& path);

}  // namespace pc::host
