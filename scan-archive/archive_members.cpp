// The members of an archive of images checked as files are (archive_members.h).
#include "scan-archive/archive_members.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/host/media/image_format.h"
#include "scan-archive/archive_reader.h"
#include "scan-archive/finder.h"
#include "scan-archive/hashes.h"

namespace scan {
namespace {

using Clock = std::chrono::steady_clock;

// Archives inside archives are opened this deep (a zip of zips of diskettes); one deeper is a
// bomb's shape more often than a collection's.
constexpr int kDeepestOpened = 1;

// The room a member leaves in the scratch folder while it is taken out: the checks' own files
// need theirs, and the other workers'.
constexpr std::uint64_t kRoomLeft = 4 * kScratchRoom;
// How often, in bytes taken out, the room is looked at again.
constexpr std::uint64_t kRoomCheckEvery = std::uint64_t{16} << 20;

// What the reader may spend on one archive: a zip bomb's inflating ends there.
unsigned ProcessorSeconds(const WorkerOptions& options) {
  return static_cast<unsigned>(std::clamp(options.time_limit * 10, 60.0, 86400.0));
}

std::string LastPart(const std::string& name) {
  const std::size_t slash = name.find_last_of('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The end of the member's name that its private file keeps (".img", ".imd"), so that what tells
// a format by its name tells it there too: letters and digits only, never a path's part.
std::string KeptSuffix(const std::string& name) {
  const std::string last = LastPart(name);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0 || last.size() - dot > 9) return "";
  const std::string suffix = last.substr(dot);
  const bool plain = std::all_of(suffix.begin() + 1, suffix.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  return plain && suffix.size() > 1 ? suffix : "";
}

// Free bytes of the folder's file system; none known: as many as wanted.
std::uint64_t FreeBytes(const std::string& folder) {
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

// One member being taken out: its private file, made anew (never one someone else left, nor
// through a link), and removed when it is done with.
class MemberFile {
 public:
  MemberFile(const std::string& folder, int number, const std::string& name)
      : path_(folder + "/" + std::to_string(number) + KeptSuffix(name)) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) failure_ = std::string("cannot be taken out: ") + std::strerror(errno);
  }
  ~MemberFile() {
    if (fd_ >= 0) ::close(fd_);
    if (fd_ >= 0 || !failure_.empty()) ::unlink(path_.c_str());
  }
  MemberFile(const MemberFile&) = delete;
  MemberFile& operator=(const MemberFile&) = delete;

  // Appends what the archive gave; once something failed, the rest goes nowhere. The reader
  // stops a member at `limit` itself; a reader that a hostile archive took over would not, and
  // is held to it here.
  void Append(const std::string& data, const std::string& folder, std::uint64_t limit) {
    if (!failure_.empty()) return;
    if (data.size() > limit - std::min(limit, written_)) {
      failure_ = OverMemberLimit(limit);
      return;
    }
    if (written_ / kRoomCheckEvery != (written_ + data.size()) / kRoomCheckEvery || written_ == 0) {
      if (const std::uint64_t free = FreeBytes(folder); free < kRoomLeft + data.size()) {
        failure_ = "cannot be taken out: the scratch folder " + ScratchRoot() +
                   " has no room for it (" + std::to_string(free >> 20) + " MiB free)";
        return;
      }
    }
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure_ = std::string("cannot be taken out: ") + std::strerror(n < 0 ? errno : ENOSPC);
        return;
      }
      done += static_cast<std::size_t>(n);
    }
    written_ += data.size();
  }

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  const std::string& failure() const { return failure_; }
  std::uint64_t written() const { return written_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::string failure_;
  std::uint64_t written_ = 0;
};

void PutPath(Json& line, const std::string& key, const std::string& path) {
  line[key] = PathText(path);
  if (!IsUtf8(path)) line[key + "_hex"] = Hex(path);
}

// Where a member's line is: its path in the archive, and the archive it is in.
struct Place {
  std::string shown;                 // ARCHIVE!MEMBER
  std::string container;             // the archive's own file, as the job names it
  std::vector<std::string> members;  // the names inside, from the outer archive in
};

// `line` (of the member's private file, or made here) as the member's: its path the member's,
// then where it is, the rest as it was.
Json AsMember(const Json& line, const Place& place) {
  Json member = Json::object();
  for (auto it = line.begin(); it != line.end(); ++it) {
    if (it.key() == "path_hex") continue;
    if (it.key() == "path") {
      PutPath(member, "path", place.shown);
      continue;
    }
    member[it.key()] = it.value();
    if (it.key() == "target") {
      PutPath(member, "container", place.container);
      Json names = Json::array();
      for (const std::string& name : place.members) names.push_back(PathText(name));
      member["member"] = std::move(names);
    }
  }
  return member;
}

class Job {
 public:
  // The members are taken out into a 0700 folder of the job's own, removed with what it holds.
  Job(const WorkerOptions& options, const std::function<void()>& checked)
      : options_(options),
        checked_(checked),
        folder_(ScratchParent() + "/scan-archive-members.XXXXXX") {
    if (::mkdtemp(folder_.data()) == nullptr) folder_.clear();
  }
  ~Job() {
    std::error_code error;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, error);
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // The archive open on `fd` (its word as ArchiveWordOf gives it) at `place` (for the outer
  // archive, the job's path and no members), `depth` archives deep.
  void Archive(int fd, const std::string& word, const Place& place, int depth) {
    const std::size_t lines_before = lines_.size();
    std::size_t members = 0;
    ArchiveReader reader(fd, options_.member_limit, ProcessorSeconds(options_));
    std::optional<MemberFile> file;
    std::optional<Place> current;       // the member being taken out
    std::optional<std::uint64_t> size;  // its size, as the archive records it
    std::string broken;
    for (;;) {
      if (StopRequested()) return;
      const ArchiveEvent event = reader.Next(Clock::now() + Wait());
      if (event.kind == ArchiveEvent::Kind::kMember) {
        file.reset();
        current.reset();
        if (!event.regular) continue;  // a folder, a link, a device: none holds an image
        ++members;
        current = Inside(place, event.name);
        size = event.size;
        if (folder_.empty()) {
          Refused(*current, size, "cannot be taken out: no scratch folder for it");
          current.reset();
          continue;
        }
        file.emplace(folder_, ++taken_, event.name);
      } else if (event.kind == ArchiveEvent::Kind::kData) {
        if (file) file->Append(event.data, folder_, options_.member_limit);
      } else if (event.kind == ArchiveEvent::Kind::kEnd) {
        if (current && file) Member(*file, *current, depth);
        file.reset();
        current.reset();
      } else if (event.kind == ArchiveEvent::Kind::kRefused) {
        if (current) Refused(*current, size, event.reason);
        file.reset();
        current.reset();
      } else {
        if (event.kind == ArchiveEvent::Kind::kBroken) broken = event.reason;
        break;
      }
    }
    if (broken.empty() && lines_.size() != lines_before) return;
    ImageFacts facts = OwnFacts(fd, word, place);
    if (!broken.empty()) {
      facts.error =
          "the " + word + " archive cannot be read " +
          (members == 0 ? std::string("") : "past its member " + std::to_string(members) + " ") +
          "(libarchive): " + broken;
      Add(MergeImage(facts, {}), place);
      return;
    }
    // Nothing in it was an image: one line says so, rather than none for a job.
    facts.notes.push_back("an archive of " + std::to_string(members) +
                          " member(s), none of them an image by its name or its content: nothing "
                          "in it was checked");
    Json line = MergeImage(facts, {});
    line["outcome"] = "not-checked";
    Add(std::move(line), place);
  }

  std::vector<Json>& lines() { return lines_; }

 private:
  std::chrono::milliseconds Wait() const {
    return std::chrono::milliseconds(static_cast<long long>(options_.time_limit * 1000));
  }

  // What the line of the archive itself says of it: its size and, as an image's line does of
  // its file, the hashes of the archive as it is stored, in the time a check has.
  ImageFacts OwnFacts(int fd, const std::string& word, const Place& place) const {
    ImageFacts facts;
    facts.path = place.shown;
    facts.format = word;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return facts;
    facts.size = static_cast<std::uint64_t>(st.st_size);
    LineHashes hashes;
    HashOptions options = options_.hashes;
    options.deadline = Clock::now() + Wait();
    HashOpenFile(fd, *facts.size, options, hashes);
    facts.hashes = std::move(hashes.members);
    facts.notes = std::move(hashes.notes);
    return facts;
  }

  static Place Inside(const Place& outer, const std::string& name) {
    Place place = outer;
    place.shown += "!" + name;
    place.members.push_back(name);
    return place;
  }

  // A line of the archive itself (outer: no `container`), or of a member.
  void Add(Json line, const Place& place) {
    lines_.push_back(place.members.empty() ? std::move(line) : AsMember(line, place));
  }

  void Refused(const Place& place, std::optional<std::uint64_t> size, const std::string& why) {
    ImageFacts facts;
    facts.path = place.shown;
    facts.size = size;
    facts.error = why;
    Add(MergeImage(facts, {}), place);
  }

  // A member taken out whole: an archive opened in turn, an image checked, anything else passed
  // over as a folder's walk passes it.
  void Member(const MemberFile& file, const Place& place, int depth) {
    if (!file.failure().empty()) {
      Refused(place, file.written(), file.failure());
      return;
    }
    if (const std::string word = ArchiveWordOf(file.fd()); !word.empty()) {
      if (depth >= kDeepestOpened) {
        Refused(place, file.written(),
                "a " + word +
                    " archive inside an archive inside an archive, not opened: "
                    "archives are opened one level deep");
        return;
      }
      const int fd = ::open(file.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        Refused(place, file.written(), std::string("cannot be opened: ") + std::strerror(errno));
        return;
      }
      Archive(fd, word, place, depth + 1);
      ::close(fd);
      return;
    }
    // A memory image is never an image of its own, in a folder or here, whatever its size.
    const std::string name = LastPart(place.members.back());
    if (HasMemoryExtension(name) ||
        (!pc::host::HasImageSuffix(name) &&
         pc::host::ProbeImageFile(file.path()).medium == pc::host::ProbedMedium::None)) {
      return;
    }
    Add(CheckImage(file.path(), options_), place);
    if (checked_) checked_();
  }

  const WorkerOptions& options_;
  const std::function<void()>& checked_;
  std::string folder_;  // "" : none could be made
  int taken_ = 0;       // members taken out so far: each one's file has its number
  std::vector<Json> lines_;
};

}  // namespace

std::vector<Json> CheckJob(const std::string& path, const WorkerOptions& options,
                           const std::function<void()>& checked) {
  struct stat st {};
  // A FIFO, a socket or a device is never opened here: CheckImage says what it is.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {CheckImage(path, options)};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  const std::string word = fd >= 0 ? ArchiveWordOf(fd) : "";
  if (word.empty()) {
    if (fd >= 0) ::close(fd);
    return {CheckImage(path, options)};
  }
  Job job(options, checked);
  job.Archive(fd, word, Place{path, path, {}}, 0);
  ::close(fd);
  return std::move(job.lines());
}

}  // namespace scan
