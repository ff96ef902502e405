// The DOS file state of a machine: the program's file handles and the text of its last file error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/devices/file_folder.h"

namespace pc::dos {

// DOS gives handles 0-4 to its standard devices; files get the next free numbers, and a default
// DOS has room for 20 handles per program.
inline constexpr std::uint16_t kFirstFileHandle = 5;
inline constexpr std::size_t kFileHandles = 20 - kFirstFileHandle;

struct FileTable {
  // By handle - kFirstFileHandle; a free handle holds no open file. Files a program leaves open
  // are closed with its machine.
  std::array<std::unique_ptr<FileFolder::File>, kFileHandles> open;
  // What the host said of the last failure (DosFileErrorText).
  std::string last_error_text;
  // The files DosCreateTemporary made that are still under their first name, with their slots in
  // the registry of files a fatal signal removes.
  struct Temporary {
    std::string name;       // as the program knows it: "3A9F1C2B"
    std::string host_name;  // "3A9F1C2B.defuser-tmp" (TemporarySuffix)
    int slot = -1;
  };
  std::vector<Temporary> temporaries;
};

// What the host adds to the name of a file that DosCreateTemporary makes, so that one left by a
// run that was killed is recognised: "." + the program's name + "-tmp" (".defuser-tmp").
std::string TemporarySuffix(std::string_view program_path);
// At the start of a run: a line on stderr for each such file of this program in the current
// directory.
void NoteLeftoverTemporaries();

}  // namespace pc::dos
