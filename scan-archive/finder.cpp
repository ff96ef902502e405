// Finding the images under the paths given.
#include "scan-archive/finder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/host/media/image_format.h"
#include "scan-archive/archive_reader.h"

namespace scan {
namespace {

using FileId = std::pair<dev_t, ino_t>;

std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

bool IsInside(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

std::string Join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// What a link holds, as written; "" when it cannot be read.
std::string LinkText(const std::string& path) {
  std::string text(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

// Whether the last part of `path` ends in an image suffix of the format table, or in one of an
// archive of images (archive_reader.h), whose members are checked.
bool NamedAsImage(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return pc::host::HasImageSuffix(name) || HasArchiveSuffix(name);
}

class Walker {
 public:
  Walker(const FinderOptions& options, FinderResult& result) : options_(options), result_(result) {}

  // The folders given, resolved: links that lead into one of them are followed.
  void AddRoot(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      const std::string real = RealPath(path);
      if (!real.empty()) roots_.push_back(real);
    }
  }

  void Top(const std::string& path) {
    struct stat st {};
    // A path given by name is followed even when it is a link: the user asked for it.
    if (::stat(path.c_str(), &st) != 0) {
      // A name that leads nowhere still becomes a line, with its error.
      AddJob(path, std::nullopt);
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      Folder(path, st);
      return;
    }
    AddJob(path, FileId{st.st_dev, st.st_ino});
  }

 private:
  void AddJob(const std::string& path, std::optional<FileId> id) {
    if (id) {
      if (options_.exclude.count(*id) != 0) return;
      if (!seen_files_.insert(*id).second) return;
    }
    result_.jobs.push_back(path);
  }

  void Folder(const std::string& path, const struct stat& st) {
    if (!seen_folders_.insert({st.st_dev, st.st_ino}).second) return;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
      result_.warnings.push_back("cannot read the folder " + path + ": " + std::strerror(errno));
      // An unreadable folder may hold images: it counts as one that could not be checked.
      result_.jobs.push_back(path);
      return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) Entry(Join(path, name), name);
  }

  void Entry(const std::string& path, const std::string& name) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      result_.warnings.push_back("cannot look at " + path + ": " + std::strerror(errno));
      return;
    }
    if (S_ISLNK(st.st_mode)) {
      Link(path, name, st);
    } else if (S_ISDIR(st.st_mode)) {
      Folder(path, st);  // a folder named like an image too: it holds images, it is none
    } else {
      File(path, name, "", st);
    }
  }

  // A link is taken by its own name, or by what it leads to, as that file would be.
  void Link(const std::string& path, const std::string& name, const struct stat& link) {
    const std::string target = RealPath(path);
    struct stat st {};
    if (target.empty() || ::stat(path.c_str(), &st) != 0) {
      // It leads nowhere, or loops: there is no content to judge, only the names.
      if (NamedAsImage(name) || NamedAsImage(LinkText(path))) {
        AddJob(path, FileId{link.st_dev, link.st_ino});
      } else {
        ++result_.files_skipped;
      }
      return;
    }
    const bool inside = std::any_of(roots_.begin(), roots_.end(),
                                    [&](const std::string& r) { return IsInside(target, r); });
    if (S_ISDIR(st.st_mode)) {
      // A link to a folder inside the folders given is walked there already.
      if (inside) return;
      if (options_.follow_links) {
        Folder(path, st);
      } else {
        ++result_.links_skipped;
      }
      return;
    }
    if (!inside && !options_.follow_links) {
      ++result_.links_skipped;
      // What lies outside is not opened: the names alone tell whether it is meant as an image.
      if (!HasMemoryExtension(name) && (NamedAsImage(name) || NamedAsImage(target))) {
        result_.links_out.push_back(path);
      }
      return;
    }
    File(path, name, target, st);
  }

  // `st` is what `path` leads to; `target` the file's own name when `path` is a link to it.
  void File(const std::string& path, const std::string& name, const std::string& target,
            const struct stat& st) {
    if (HasMemoryExtension(name)) return;
    if (options_.exclude.count({st.st_dev, st.st_ino}) != 0) return;
    const bool named = NamedAsImage(name) || NamedAsImage(target);
    // FIFOs, sockets and devices go by their names alone: opening a FIFO may wait for a writer,
    // or wake one that waits for a reader, and a device may be slow or change as it is read.
    const bool image = named || (S_ISREG(st.st_mode) && pc::host::ProbeImageFile(path).medium !=
                                                            pc::host::ProbedMedium::None);
    if (image) {
      AddJob(path, FileId{st.st_dev, st.st_ino});
    } else {
      ++result_.files_skipped;
    }
  }

  const FinderOptions& options_;
  FinderResult& result_;
  std::vector<std::string> roots_;
  std::set<FileId> seen_files_;
  std::set<FileId> seen_folders_;
};

}  // namespace

bool HasMemoryExtension(std::string_view name) {
  constexpr std::string_view kMemory = ".mem";
  return name.size() >= kMemory.size() &&
         std::equal(
             kMemory.begin(), kMemory.end(), name.end() - kMemory.size(),
             [](char m, char c) { return m == std::tolower(static_cast<unsigned char>(c)); });
}

FinderResult FindImages(const std::vector<std::string>& paths, const FinderOptions& options) {
  FinderResult result;
  Walker walker(options, result);
  for (const std::string& path : paths) walker.AddRoot(path);
  for (const std::string& path : paths) walker.Top(path);
  return result;
}

}  // namespace scan
