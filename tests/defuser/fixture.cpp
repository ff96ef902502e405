// Shared setup of the defuser tests: infected images, memory files, and a scratch working folder.
#include "tests/defuser/fixture.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "defuser/program.h"
#include "platform/host/console/console_device.h"

namespace defuser_test {
namespace {}  // namespace

// Builds the disk and memory files that the defuser tests start from, and wraps the in-process
// runs of the program. PlantR9 and MakeMemory put the defuser's own signature bytes where it looks
// for them, so the files follow its constants. DefuserTest changes the current directory and
// WriteFaultAfterBackup the file-size limit and a signal handler; these belong to the whole
// process, so TearDown and the destructor must put them back before other tests run.
std::uint64_t Lba(Chs chs, DiskShape shape) {
  return (std::uint64_t{chs.cylinder} * shape.heads + chs.head) * shape.sectors + chs.sector - 1;
}

Infection PlantR9(const std::string& image, Chs hidden, DiskShape shape, std::uint8_t mark) {
  Infection r;
  r.clean = testsupport::ReadSector(image, 0);
  // For example, cylinder 20, head 0, sector 4 on a 360K disk gives (20 * 2 + 0) * 9 + 4 - 1 =
  // 363.
  std::uint64_t hidden_lba = Lba(hidden, shape);
  std::vector<std::uint8_t> keep = testsupport::ReadSector(image, hidden_lba);
  // The saved bytes lie together in the hidden sector: 2 at offsets 6-7, then 38 at 8-45. The rest
  // of that sector keeps what it held.
  std::copy_n(r.clean.begin(), 2, keep.begin() + 6);
  std::copy_n(r.clean.begin() + 54, 38, keep.begin() + 8);
  testsupport::WriteSector(image, hidden_lba, keep);

  r.infected = r.clean;
  r.infected[0] = 0xEB;
  r.infected[1] = 0x1C;
  // The filler goes in first, over the same 38 bytes that were saved above; filling later would
  // wipe out the signature and the address bytes set below.
  std::fill(r.infected.begin() + 54, r.infected.begin() + 92, mark);
  std::copy(defuser::DiskSignature.begin(), defuser::DiskSignature.end(), r.infected.begin() + 62);
  // INT 13h keeps the sector in the low six bits and cylinder bits 8-9 in the top two. Cylinder
  // 39, sector 7 gives 07h here and 27h in the next byte; cylinder 300 would give 47h and 2Ch.
  r.infected[78] =
      static_cast<std::uint8_t>((hidden.sector & 0x3F) | ((hidden.cylinder >> 2) & 0xC0));
  r.infected[79] = static_cast<std::uint8_t>(hidden.cylinder & 0xFF);
  r.infected[82] = hidden.head;
  testsupport::WriteSector(image, 0, r.infected);
  return r;
}

std::string MakeMemory(const testsupport::TempDir& dir, const std::string& name, std::uint16_t kb,
                       bool resident, std::uint32_t size) {
  std::string path = dir.File(name);
  testsupport::MakeSparseFile(path, size);
  // The word takes bytes 413h and 414h, low byte first (639 is stored as 7Fh, 02h). A file too
  // short for it goes without, since writing it would make the file grow.
  if (size >= 0x415)
    WriteBytes(path, 0x413, {static_cast<std::uint8_t>(kb), static_cast<std::uint8_t>(kb >> 8)});
  if (resident) {
    std::vector<std::uint8_t> code(defuser::MemorySignature.begin(),
                                   defuser::MemorySignature.end());
    std::uint32_t at = SignatureLinear(kb);
    if (at < size) {
      // Cut to what fits, so that the file keeps exactly the size asked for.
      code.resize(std::min<std::size_t>(code.size(), size - at));
      WriteBytes(path, at, code);
    }
  }
  return path;
}

std::vector<std::uint8_t> ReadBytes(const std::string& path, std::uint64_t offset,
                                    std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<std::uint8_t> bytes(count);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  // A read past the end of the file returns only the bytes that were there, so callers may get
  // fewer than count.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

void WriteBytes(const std::string& path, std::uint64_t offset,
                const std::vector<std::uint8_t>& bytes) {
  // Opening for both in and out keeps the file's content and needs the file to exist; out alone
  // would empty it.
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

std::vector<std::uint8_t> Patched() {
  std::vector<std::uint8_t> word(defuser::MemorySignature.begin(), defuser::MemorySignature.end());
  // The patch replaces only the first bytes of the signature; those after it stay as they were.
  std::copy(defuser::DisablePatch.begin(), defuser::DisablePatch.end(), word.begin());
  return word;
}

std::vector<std::string> TraceLines(const pc::RunResult& r, std::string_view part) {
  std::vector<std::string> lines;
  for (const std::string& line : r.trace) {
    if (line.find(part) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

WriteFaultAfterBackup::WriteFaultAfterBackup(std::function<int(std::string_view)> fault) {
  struct rlimit now {};
  EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &now), 0);
  limit_ = now.rlim_cur;
  // By default SIGXFSZ ends the process; ignored, it lets the write return an error instead.
  old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  hooks.file_fault = [fault](std::string_view op) {
    // At the close the backup's bytes are already written, so the limit hits only what is written
    // later.
    if (op == "close") {
      struct rlimit none {};
      getrlimit(RLIMIT_FSIZE, &none);
      // Only the soft limit drops. The hard limit stays, so the destructor can raise the soft one
      // again without privileges.
      none.rlim_cur = 0;
      setrlimit(RLIMIT_FSIZE, &none);
    }
    return fault ? fault(op) : 0;
  };
}

WriteFaultAfterBackup::~WriteFaultAfterBackup() {
  struct rlimit now {};
  getrlimit(RLIMIT_FSIZE, &now);
  // The limit is restored before the handler, so SIGXFSZ stays ignored for as long as a write
  // could raise it.
  now.rlim_cur = static_cast<rlim_t>(limit_);
  setrlimit(RLIMIT_FSIZE, &now);
  std::signal(SIGXFSZ, old_handler_);
}

void DefuserTest::SetUp() {
  work = dir.File("work");
  std::filesystem::create_directory(work);
  // Saved before the folder is entered, as TearDown needs the way back.
  previous_directory_ = std::filesystem::current_path().string();
  std::filesystem::current_path(work);
}

void DefuserTest::TearDown() {
  // Leaves the working folder before dir, which contains it, is removed.
  std::filesystem::current_path(previous_directory_);
  // A test may leave an image without its write bit; the folder must still go.
  testsupport::Run("chmod -R u+w " + testsupport::Quote(dir.path().string()));
}

pc::RunResult DefuserTest::Run(const std::vector<std::string>& args, pc::TestHooks hooks) {
  // A hook passed in by the test wins over OnKeyWait's action. hooks is this call's own copy, so
  // the caller's stays unchanged.
  if (!hooks.before_key_wait && key_wait_action_) {
    hooks.before_key_wait = [this](const pc::host::ConsoleDevice& console) {
      key_wait_action_(console.ScreenText());
    };
  }
  return pc::RunScripted(kDefuserProgram, args, hooks);
}

std::vector<std::string> DefuserTest::WorkFiles() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(work)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator gives entries in no set order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

void DefuserTest::OnKeyWait(std::function<void(const std::string& screen)> action) {
  key_wait_action_ = std::move(action);
}

}  // namespace defuser_test
