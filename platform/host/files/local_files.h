// Files in the host's current directory, as the DOS file services use them. Every call returns
// 0 or the errno of its failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/devices/file_folder.h"
#include "platform/host/files/fd.h"
#include "platform/internal_only.h"

namespace pc::host {

// An open host file, closed when it goes.
class LocalFile final : public FileFolder::File {
 public:
  LocalFile() = default;

  bool is_open() const { return fd_.valid(); }

  // Creates `name` or empties the file of that name. A link of that name is not followed: DOS
  // knows none, and writing through one would change a file elsewhere.
  static int Create(const std::string& name, bool read_only, LocalFile& out);
  // Creates `name`, which must not exist yet (EEXIST, also for a link planted under it).
  static int CreateNew(const std::string& name, LocalFile& out);

  // Writes what the file takes of `data`; `written` receives the count. An error after part of
  // it was stored is still returned, with `written` above 0; a write that stores nothing and
  // reports no error counts as ENOSPC.
  int Write(std::span<const std::uint8_t> data, std::size_t& written) override;
  // The file's data reach the disk (fsync).
  int Sync() override;
  // Closes the file; it is closed whatever the result.
  int Close() override;

 private:
  explicit LocalFile(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

int RenameFile(const std::string& from, const std::string& to);
int DeleteFile(const std::string& name);
// Makes a change to the current directory's entries (a new file, a rename) survive a crash, as
// far as the host allows: 0 or the errno of the failure.
int SyncCurrentDirectory();
// The names in the current directory that end with `suffix`, in the order the host lists them
// (none when it cannot be read). One readdir pass: std::filesystem made a path of every name, a
// fifth of a defuser run in a folder of 50 files.
std::vector<std::string> NamesEndingWith(std::string_view suffix);
// A number that tells this process from others running at the same time.
std::uint32_t ProcessNumber();

// The current directory as the DOS file services' folder: names in UTF-8 from code page 437,
// temporary files removed by a fatal signal (fatal_signals.h).
std::unique_ptr<FileFolder> CurrentDirectory();

}  // namespace pc::host
