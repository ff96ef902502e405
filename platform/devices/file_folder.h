// The folder the DOS file services keep their files in (the host's current directory), as the
// PC sees it. Every call returns 0 or an errno value, which DOS turns into its own error codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/internal_only.h"

namespace pc {

class FileFolder {
 public:
  // An open file of the folder, closed when it goes.
  class File {
   public:
    virtual ~File() = default;
    // Writes what the file takes of `data`; `written` receives the count. An error after part of
    // it was stored is still returned, with `written` above 0; a write that stores nothing and
    // reports no error counts as ENOSPC.
    virtual int Write(std::span<const std::uint8_t> data, std::size_t& written) = 0;
    // The file's data reach the disk.
    virtual int Sync() = 0;
    // Closes the file; it is closed whatever the result.
    virtual int Close() = 0;
  };

  virtual ~FileFolder() = default;

  // The name in the folder of a DOS file name (code page 437, already checked to be one DOS
  // takes as a plain file name).
  virtual std::string NameOf(std::string_view dos_name) const = 0;

  // Creates `name` or empties the file of that name. A link of that name is not followed: DOS
  // knows none, and writing through one would change a file elsewhere.
  virtual int Create(const std::string& name, bool read_only, std::unique_ptr<File>& out) = 0;
  // Creates `name`, which must not exist yet (EEXIST, also for a link planted under it).
  virtual int CreateNew(const std::string& name, std::unique_ptr<File>& out) = 0;
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  virtual int Delete(const std::string& name) = 0;
  // Makes a change to the folder's entries (a new file, a rename) survive a crash, as far as the
  // host allows.
  virtual int SyncEntries() = 0;
  // The names in the folder that end with `suffix` (none when it cannot be read).
  virtual std::vector<std::string> NamesEndingWith(std::string_view suffix) const = 0;

  // A file that must go if the run is killed before it gets its name (a temporary file); with
  // `keep_after_disk_write`, it stays when a disk write came since (it may then hold the only
  // copy of what the disk held). Returns a slot for Forget, or -1 when none is free.
  virtual int RemoveIfKilled(const std::string& name, bool keep_after_disk_write) = 0;
  virtual void Forget(int slot) = 0;

  // A number that tells this run from others running at the same time.
  virtual std::uint32_t RunNumber() const = 0;
};

}  // namespace pc
