// The check of one image: the three programs run over it read-only, every question declined,
// and their reports merged into one line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/api/program.h"
#include "scan-archive/hashes.h"
#include "scan-archive/merge.h"

namespace scan {

// The programs that run in-process, each in a child of its own.
struct LinkedPrograms {
  const pc::ProgramInfo* trawler = nullptr;
  const pc::ProgramInfo* veldon = nullptr;
  const pc::ProgramInfo* defuser = nullptr;
};

// trawler, veldon and defuser as linked into scan-archive.
LinkedPrograms BuiltInPrograms();

struct WorkerOptions {
  // Folder of trawler, veldon and defuser binaries to start; "" : the linked programs run
  // in-process, each run in a forked child, as its binary would run.
  std::string programs;
  LinkedPrograms linked = BuiltInPrograms();
  double time_limit = 60;  // seconds for all the runs over one image
  // What names the boot programs of the record scan and applies the user's rules to its records
  // (identify.h), loaded once for all the images; null: the built-in catalogue alone.
  const RecordInspector* identity = nullptr;
  // Run the records whose code the catalogue does not know (the record scan's `behaviour`);
  // --no-profile turns it off.
  bool profile = true;
  // The most bytes a member of an archive may have to be taken out and checked
  // (archive_members.h); --member-limit sets it.
  std::uint64_t member_limit = std::uint64_t{4} << 30;
  // The child that ran an image's programs stays for the next image's (a raw image or a fixed
  // VHD, which it reads straight from the file) rather than a child forked for each: the pool's
  // workers keep one. A crash or a hang still ends only the child, and so only the run it was in;
  // the next run gets a child of its own. EndRunner ends the one kept.
  bool keep_runner = false;
  // --hash and --hash-limit: what the line hashes of the file and of a container's media.
  HashOptions hashes;
};

// Ends the child that keep_runner kept, if there is one.
void EndRunner();

// A worker told to stop (SIGTERM, SIGINT, SIGHUP) kills the run in progress and starts no other,
// so that its scratch folder is removed; the image's line is then not to be written (a resumed
// run checks it again). StopRequested says whether one came.
void CatchStopSignals();
bool StopRequested();

// Why the scratch folder failed a check of this worker; "" while it has not. The checks after the
// first failure are not run, and the failed one is no answer about its image.
std::string ScratchFailure();

// Where the files of a check that are read once and removed go: TMPDIR, else /dev/shm (memory)
// where there is one, else /tmp. The programs flush their reports to disk and rename them; on
// a disk-backed /tmp those flushes cost more than the runs.
std::string ScratchRoot();

// The environment variable that names the folder of a pool's run in ScratchRoot(), made and
// removed by the pool: the checks of its workers make their folders there, so that what a worker
// killed in a check leaves behind goes with the run.
inline constexpr const char* kRunFolderVariable = "SCAN_ARCHIVE_RUN_FOLDER";

// Where a check makes its scratch folder: the run's folder, when a pool gave one, else
// ScratchRoot().
std::string ScratchParent();

// The room a run needs in the scratch folder: the reports of the checks in progress, and GNU
// parallel's copies of their lines, with some to spare.
inline constexpr std::uint64_t kScratchRoom = std::uint64_t{4} << 20;

// Why `folder` cannot be the scratch folder, in the system's words or as the room it lacks;
// nothing when it can: a folder in which a file is made, written and removed, with kScratchRoom
// bytes free.
std::optional<std::string> ScratchProblem(const std::string& folder);

// The environment variable that names the pipe on which a worker tells the run that the scratch
// folder failed: its one line is the reason.
inline constexpr const char* kScratchPipeVariable = "SCAN_ARCHIVE_SCRATCH_PIPE";

// Where a memory image paired with `image` lies: IMAGE.mem, else the image's name with its last
// extension replaced by .mem; "" when there is neither.
std::string PairedMemory(const std::string& image);

// Path of a program's binary in `folder`, or in its folder of that name, as in a build tree. ""
// when there is none.
std::string FindProgram(const std::string& name, const std::string& folder);

// A program's report file as the check reads it: `run.report` when `text` is a JSON object, else
// the reason in `run.failure`.
void ReadReport(const std::string& text, ProgramRun& run);

// Runs the programs over `path` and returns its report line. Never throws; every failure ends up
// in the line. A symbolic link is checked as what it leads to, and its line names both; a FIFO, a
// socket or a character device is never opened, and its line says what it is.
Json CheckImage(const std::string& path, const WorkerOptions& options);

// The line of a link that leads out of the folders given and is not followed: the file it leads
// to, never opened, and why it was not checked.
Json LinkNotFollowed(const std::string& link);

// The hidden per-image mode that parallel runs: one line per path on standard output, each in one
// write. Returns the worker's exit status: 0; 128 + SIGTERM when told to stop (the image in
// progress gets no line); kExitUsage when a line cannot be written, or when the scratch folder
// failed (that image gets no line either, and the run is told through kScratchPipeVariable).
int CheckImages(const std::vector<std::string>& paths, const WorkerOptions& options);

}  // namespace scan
