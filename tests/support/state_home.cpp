// Every test process gets a state folder of its own, so that the undo journals of the runs it
// makes (and those of the programs it starts) never land in the user's ~/.local/state.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

struct StateHome {
  StateHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bootav-state-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    owner = ::getpid();
    ::setenv("XDG_STATE_HOME", path.c_str(), 1);
    AddSystemToolFolders();
  }
  // mkfs.fat, sfdisk and mkntfs live in /usr/sbin, which a bare PATH (env -i PATH=/usr/bin:/bin,
  // as CI starts the tests) leaves out: the tests find them as a root shell would.
  static void AddSystemToolFolders() {
    const char* current = std::getenv("PATH");
    std::string path = current != nullptr ? current : "/usr/bin:/bin";
    for (const char* folder : {"/usr/sbin", "/sbin"}) {
      if ((":" + path + ":").find(std::string(":") + folder + ":") == std::string::npos) {
        path += std::string(":") + folder;
      }
    }
    ::setenv("PATH", path.c_str(), 1);
  }
  // A forked child that ends through exit() runs this too: the folder is its parent's to remove.
  ~StateHome() {
    if (::getpid() != owner) return;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
  pid_t owner = 0;
};

}  // namespace

// Named in the link of every test (tests/support/CMakeLists.txt), so that the linker keeps this
// file although nothing calls into it.
extern "C" const char* bootav_test_state_home() {
  static StateHome home;
  return home.path.c_str();
}

namespace {
// Made before main, so that the folder is in place before any test runs.
const char* const made_at_start = bootav_test_state_home();
}  // namespace
