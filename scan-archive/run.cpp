// A whole run over an archive: find the images, hand them to GNU parallel, collect the lines.
#include "scan-archive/run.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

#include "platform/host/files/output_file.h"
#include "platform/run/command_output.h"
#include "scan-archive/catalogues.h"
#include "scan-archive/done_images.h"
#include "scan-archive/finder.h"
#include "scan-archive/html.h"
#include "scan-archive/identify.h"
#include "scan-archive/merge.h"
#include "scan-archive/pool.h"
#include "scan-archive/report_lock.h"
#include "scan-archive/stream_io.h"
#include "scan-archive/summary.h"
#include "scan-archive/worker.h"

extern char** environ;

namespace scan {
namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t g_stop_signals = 0;
volatile pid_t g_parallel = 0;

// The first stop has parallel start no new check (SIGHUP) and the running ones finish; a later
// one ends those too (SIGTERM), and --resume checks their images again. A SIGHUP that comes
// before parallel has started its first job ends parallel outright: nothing is running then.
void StopParallel(pid_t parallel) {
  ::kill(parallel, g_stop_signals > 1 ? SIGTERM : SIGHUP);
}

void OnStop(int) {
  g_stop_signals = g_stop_signals + 1;
  if (g_parallel > 0) StopParallel(g_parallel);
}

void Say(const std::string& line) {
  std::cerr << "scan-archive: " << line << "\n";
}

std::string ReadFile(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  std::ostringstream text;
  if (ok) text << in.rdbuf();
  return text.str();
}

// The outputs named by the user or kept beside them: each an OutputFile, failing as
// "PATH: reason" with the exit code of a bad command (3).
pc::host::OutputOptions Output() {
  pc::host::OutputOptions options;
  options.exit_code = kExitUsage;
  return options;
}
// The report (-o), the job list and the job log: a folder named as one of them has always been
// told in the system's words (open's EISDIR), and still is.
pc::host::OutputOptions OutputOpenedByName() {
  pc::host::OutputOptions options = Output();
  options.words[pc::host::OutputStep::kDirectory] = "Is a directory";
  options.words[pc::host::OutputStep::kFolderName] = "Is a directory";
  return options;
}

std::vector<std::string> SplitList(const std::string& text, char separator) {
  std::vector<std::string> items;
  std::string item;
  for (const char c : text) {
    if (c == separator) {
      if (!item.empty()) items.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  if (!item.empty()) items.push_back(item);
  return items;
}

std::string Duration(double seconds) {
  const long s = static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

class Progress {
 public:
  Progress(bool shown, std::size_t total, std::size_t done)
      : shown_(shown), total_(total), start_done_(done), start_(Clock::now()) {}

  void Update(std::size_t done, bool force = false) {
    if (!shown_) return;
    const auto now = Clock::now();
    if (!force && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(done - start_done_) / seconds : 0;
    constexpr int kWidth = 30;
    const int filled =
        total_ == 0 ? kWidth : static_cast<int>(kWidth * static_cast<double>(done) / total_);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(kWidth, '.');
    char text[160];
    std::snprintf(text, sizeof text, "\r[%s] %zu/%s  %.1f/s  %s left\x1b[K", bar.c_str(), done,
                  pc::Counted(total_, "image").c_str(), rate,
                  // An archive's members are images beyond the jobs counted at the start.
                  rate > 0 && done < total_
                      ? Duration(static_cast<double>(total_ - done) / rate).c_str()
                      : "-:--");
    std::cerr << text << std::flush;
  }
  void Finish() {
    if (shown_) std::cerr << "\r\x1b[K" << std::flush;
  }

 private:
  bool shown_;
  std::size_t total_;
  std::size_t start_done_;
  Clock::time_point start_;
  Clock::time_point last_{};
};

std::string SelfPath() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string("scan-archive") : self.string();
}

std::optional<std::pair<dev_t, ino_t>> IdOf(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

// A word of a command as a shell reads it back, quoted as GNU parallel quotes it in its job log.
std::string ShellWord(const std::string& word) {
  if (!word.empty() &&
      word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                             "_-./,:+=@%") == std::string::npos) {
    return word;
  }
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'') {
      quoted += "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// The cores this process may run on (taskset counts).
long Cores() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  return ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? std::max(1, CPU_COUNT(&cpus)) : 1;
}

class Run final : public PoolSink {
 public:
  explicit Run(const ArchiveOptions& options)
      : options_(options), relative_(options.relative_to, std::filesystem::current_path(no_cwd_)) {}

  int Go() {
    if (!Prepare()) return kExitUsage;
    const auto started = Clock::now();
    if (!Check()) return kExitUsage;
    progress_->Finish();
    if (!output_ok_) Say("the report could not be written: " + output_error_);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // Checks that ended without a line, while the scratch folder cannot be used, were lost to it
    // (GNU parallel keeps their lines there): they are no answer about their images either.
    if (scratch_failure_.empty() && g_stop_signals == 0 &&
        std::any_of(jobs_.begin(), jobs_.end(),
                    [this](const std::string& job) { return !done_.Has(job); })) {
      scratch_failure_ = ScratchProblem(ScratchRoot()).value_or("");
    }
    ShowParallelErrors();
    const std::string resume =
        options_.output.empty() ? "" : "; go on with the same command and --resume";
    if (g_stop_signals != 0) {
      Say("stopped with " + std::to_string(done_.size()) + " of " + pc::Counted(Total(), "image") +
          " checked" + resume);
      FinishOutput();
      WriteCsv();
      FinishCatalogues();
      return kExitStopped;
    }
    if (!scratch_failure_.empty()) {
      // One line for the run, none for each image: the images not done are checked by a resume.
      Say(ScratchLine(scratch_failure_) + resume);
      FinishOutput();
      WriteCsv();
      return kExitUsage;
    }
    // A job that ended without a line (killed at the time limit, crashed) still gets one.
    for (const std::string& job : jobs_) {
      if (done_.Has(job)) continue;
      struct stat st {};
      std::optional<std::uint64_t> size;
      if (::stat(job.c_str(), &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
      Accept(LostImage(job, size,
                       "the check of this image did not end (killed, crashed or past the time "
                       "limit)")
                 .dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    FinishOutput();
    if (!WriteCsv() || !FinishCatalogues()) return kExitUsage;
    if (!options_.html.empty() && output_ok_ &&
        WriteHtmlReport(options_.output, options_.html) != kExitClean) {
      return kExitUsage;
    }
    if (options_.summary || options_.summary_by_folder || ::isatty(2)) {
      summary_.WriteTable(std::cerr, seconds);
      if (options_.summary_by_folder) summary_.WriteFolders(std::cerr);
    }
    if (!output_ok_) return kExitUsage;
    return summary_.ExitCode();
  }

 private:
  bool Prepare() {
    // Before anything is written or walked: a scratch folder that cannot take the checks' files
    // would fail every one of them.
    if (const std::optional<std::string> problem = ScratchProblem(ScratchRoot())) {
      Say(ScratchLine(*problem));
      return false;
    }
    // The job list and log go where --jobs and --joblog say, else beside a report file; a
    // report sent to a device or a pipe (-o /dev/null) keeps them in a scratch folder, and
    // cannot be resumed.
    struct stat st {};
    const bool resumable = !options_.output.empty() &&
                           !pc::host::NamesDescriptor(options_.output) &&
                           (::stat(options_.output.c_str(), &st) != 0 || S_ISREG(st.st_mode));
    jobs_file_ = options_.jobs;
    joblog_ = options_.joblog;
    if (resumable) {
      if (jobs_file_.empty()) jobs_file_ = options_.output + ".jobs";
      if (joblog_.empty()) joblog_ = options_.output + ".joblog";
    } else if (options_.output.empty() && ::isatty(1)) {
      write_lines_ = false;
    }
    if (options_.resume && !resumable) {
      Say("--resume needs the report file of the stopped run (-o FILE, a regular file)");
      return false;
    }
    // Before anything is made or started: the report of a run that holds it stays as that run
    // writes it.
    if (resumable) {
      std::string refused;
      lock_ = ReportLock::Take(options_.output, refused);
      if (!refused.empty()) {
        Say(refused);
        return false;
      }
    }
    if (jobs_file_.empty() || joblog_.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      std::string folder =
          std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/scan-archive.XXXXXX";
      if (::mkdtemp(folder.data()) == nullptr) {
        Say(std::string("cannot make a scratch folder: ") + std::strerror(errno));
        return false;
      }
      scratch_ = folder;
      if (jobs_file_.empty()) jobs_file_ = folder + "/jobs";
      if (joblog_.empty()) joblog_ = folder + "/joblog";
    }
    return options_.resume ? PrepareResume() : PrepareNew();
  }

  // The report: written as the lines come, so that it is there (and a stopped run can be resumed
  // from it) while it grows; made as a file of its own holding `kept` (the lines a resumed run
  // goes on from), which then replaces the old one, or a link under its name.
  bool OpenOutput(const std::string& kept) {
    if (options_.output.empty()) {
      out_fd_ = 1;
      return true;
    }
    pc::HostError error;
    output_ = pc::host::OutputFile::Create(options_.output, error, OutputOpenedByName());
    std::optional<pc::HostError> failed;
    if (output_ == nullptr) {
      failed = error;
    } else if (!(failed = output_->Write(kept))) {
      failed = output_->Publish();
    }
    if (failed) {
      Say("cannot write " + failed->text);
      return false;
    }
    out_fd_ = output_->fd();
    return true;
  }

  // The report's lines reach the disk; false (and said) when they could not.
  bool FinishOutput() {
    FlushLines();
    if (output_ == nullptr || !output_ok_) return output_ok_;
    if (std::optional<pc::HostError> failed = output_->Commit()) {
      output_ok_ = false;
      Say("cannot write " + failed->text);
    }
    return output_ok_;
  }

  // The job list and the log are there before the folders are walked, so that the walk knows them
  // as the run's own files when they lie in the archive; parallel writes the log itself, into the
  // file made here (a link under its name replaced).
  bool MakeOwnFiles(std::initializer_list<std::string> files) {
    // Written again soon: not flushed to the disk yet.
    pc::host::OutputOptions options = OutputOpenedByName();
    options.flush_to_disk = false;
    for (const std::string& own : files) {
      if (std::optional<pc::HostError> failed = pc::host::WriteOutputFile(own, "", options)) {
        Say("cannot write " + failed->text);
        return false;
      }
    }
    return true;
  }

  bool PrepareNew() {
    if (!OpenOutput("") || !MakeOwnFiles({jobs_file_, joblog_})) return false;
    FinderOptions finder;
    finder.follow_links = options_.follow_links;
    for (const std::string& own :
         {options_.output, options_.csv, options_.html, options_.dfxml, options_.clamscan_log,
          jobs_file_, joblog_, lock_ ? lock_->path() : std::string()}) {
      if (const auto id = IdOf(own)) finder.exclude.insert(*id);
    }
    std::vector<std::string> paths = options_.paths;
    if (paths.empty()) {
      std::ostringstream list;
      list << std::cin.rdbuf();
      paths = SplitList(list.str(), options_.nul_list ? '\0' : '\n');
    }
    FinderResult found = FindImages(paths, finder);
    for (const std::string& w : found.warnings) Say(w);
    if (found.links_skipped != 0) {
      Say("links that lead out of the folders given, not followed (--follow-links follows "
          "them): " +
          std::to_string(found.links_skipped));
    }
    jobs_ = std::move(found.jobs);
    done_.Index(jobs_);
    // Links not followed get their lines now, before the job list is there to resume from: a
    // resumed run has them in the report, and its workers, which follow links, never see them.
    for (const std::string& link : found.links_out) {
      Accept(LinkNotFollowed(link).dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    noted_ = done_.size();
    // Made after the walk, which would otherwise come upon their temporary files.
    if (!OpenCatalogues()) return false;
    std::string list;
    for (const std::string& job : jobs_) list += job + '\0';
    if (std::optional<pc::HostError> failed =
            pc::host::WriteOutputFile(jobs_file_, list, Output())) {
      Say("cannot write the job list " + failed->text);
      return false;
    }
    return true;
  }

  bool PrepareResume() {
    bool ok = false;
    const std::string list = ReadFile(jobs_file_, ok);
    if (!ok) {
      Say("nothing to resume: no job list " + jobs_file_);
      return false;
    }
    jobs_ = SplitList(list, '\0');
    done_.Index(jobs_);
    std::string lines = ReadFile(options_.output, ok);
    if (!ok) lines.clear();
    // A line cut short by the stop is dropped: its image is checked again.
    const std::size_t end = lines.rfind('\n');
    lines.resize(end == std::string::npos ? 0 : end + 1);
    if (!OpenOutput(lines) || !MakeOwnFiles({joblog_}) || !OpenCatalogues()) return false;
    // The lines name their images as --relative-to made them: the same --relative-to tells the
    // jobs they are of.
    std::map<std::string, std::string> job_of;
    if (relative_.active()) {
      for (const std::string& job : jobs_) job_of.emplace(relative_.Of(job), job);
    }
    std::istringstream in(lines);
    std::string line;
    while (std::getline(in, line)) {
      const Json parsed = Json::parse(line, nullptr, false);
      ImageRow row;
      if (parsed.is_discarded() || !RowOf(parsed, row)) continue;
      const auto job_named = [&job_of](const std::string& path) {
        const auto job = job_of.find(path);
        return job == job_of.end() ? path : job->second;
      };
      if (!MarkDone(parsed, row.path, job_named(row.path), job_named)) continue;
      catalogues_.Add(parsed);
      summary_.Add(std::move(row));
    }
    // The lines the first run made itself, for paths that are no job (links not followed).
    // (A job list is outside input: it may name a path twice.)
    noted_ = done_.others();
    return true;
  }

  // Marks the line of `path` (its job's name `job`) done; false when it already was. A member of
  // an archive (its line names the `container`) is done as a member, and makes the archive's job
  // done too; `job_of` names a container's job.
  bool MarkDone(
      const Json& line, const std::string& path, const std::string& job,
      const std::function<std::string(const std::string&)>& job_of = [](const std::string& p) {
        return p;
      }) {
    const auto container = line.find("container");
    if (container == line.end() || !container->is_string()) return done_.Insert(job);
    std::string archive = container->get<std::string>();
    if (const auto hex = line.find("container_hex"); hex != line.end() && hex->is_string()) {
      Json named = {{"path", archive}, {"path_hex", *hex}};
      archive = LinePath(named).value_or(archive);
    }
    return done_.InsertMember(path, job_of(archive));
  }

  // Every line the run is to have: a job's, or one the run made itself.
  std::size_t Total() const { return jobs_.size() + noted_; }

  // The one line about a scratch folder that cannot be used, naming it and why.
  static std::string ScratchLine(const std::string& why) {
    return "the scratch folder " + ScratchRoot() + " cannot be used: " + why +
           " (TMPDIR names another)";
  }

  bool Parallel() {
    progress_ = std::make_unique<Progress>(options_.progress && ::isatty(2), Total(), done_.size());
    if (jobs_.empty()) return true;
    const std::string self = SelfPath();
    std::size_t images = Total();
    images -= std::min(images, done_.size());
    const int batch = Batch(images);
    char backstop[32];
    // parallel's own limit is only a backstop: the worker stops a run at the time limit itself.
    std::snprintf(backstop, sizeof backstop, "%.0f", options_.time_limit * batch + 30);
    // A resumed run checks what the report has no line for. The report is the one record of
    // what is done: parallel's job log may say a job ended whose line it never passed on, when
    // the stop came between the two.
    std::string list = jobs_file_;
    if (options_.resume) {
      std::vector<std::string> left;
      for (const std::string& job : jobs_) {
        if (!done_.Has(job)) left.push_back(job);
      }
      if (left.empty()) return true;
      if (!WriteLeft(left)) return false;
      list = left_file_;
    }
    std::vector<std::string> words{"parallel", "--will-cite", "-0",        "-a",    list,
                                   "--joblog", joblog_,       "--timeout", backstop};
    // parallel starts its jobs one after the other at some milliseconds each: a job of many
    // images keeps that off the check of each. It keeps each job's lines in a file until the
    // job ends: in memory, where the checks keep theirs.
    words.insert(words.end(), {"-N", std::to_string(batch), "--tmpdir", ScratchRoot()});
    if (!options_.jobs_per_host.empty()) words.insert(words.end(), {"-j", options_.jobs_per_host});
    if (!options_.ssh.empty()) words.insert(words.end(), {"--ssh", options_.ssh});
    for (const std::string& s : options_.sshlogins) words.insert(words.end(), {"--sshlogin", s});
    for (const std::string& f : options_.sshloginfiles) {
      words.insert(words.end(), {"--sshloginfile", f});
    }
    // -q: parallel quotes every word of the command and each name for the shell that runs it,
    // here or on another host; the names never pass through a shell string of ours.
    words.push_back("-q");
    for (std::string& word : WorkerCommand(self)) words.push_back(std::move(word));
    words.push_back("--");
    CatchStop();
    std::unique_ptr<pc::host::OutputFile> errors = ErrorsFile("parallel");
    if (errors == nullptr) return false;
    int pipe_fds[2];
    // The workers on this host tell of a scratch folder that failed on a pipe of their own, which
    // they find in their environment: parallel keeps their lines in that folder, so the lines
    // cannot tell of it.
    int scratch_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      Say(std::string("cannot start parallel: ") + std::strerror(errno));
      return false;
    }
    if (::pipe2(scratch_fds, O_CLOEXEC) != 0) {
      Say(std::string("cannot start parallel: ") + std::strerror(errno));
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      return false;
    }
    std::vector<std::string> environment;
    const std::string variable = std::string(kScratchPipeVariable) + "=";
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).substr(0, variable.size()) != variable) environment.push_back(*e);
    }
    environment.push_back(variable + std::to_string(scratch_fds[1]));
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::fcntl(scratch_fds[1], F_SETFD, 0);  // passed on to parallel, and from it to each job
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errors->fd(), 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group: Ctrl-C reaches this program, which stops parallel in order.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int started =
        ::posix_spawnp(&pid, "parallel", &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipe_fds[1]);
    ::close(scratch_fds[1]);
    errors.reset();  // in place already: only this copy of the descriptor goes
    if (started != 0) {
      ::close(pipe_fds[0]);
      ::close(scratch_fds[0]);
      Say(std::string("cannot start GNU parallel (Debian package parallel): ") +
          std::strerror(started));
      return false;
    }
    g_parallel = pid;
    if (g_stop_signals != 0) StopParallel(pid);

    std::string pending;
    char buffer[1 << 16];
    pollfd ends[2] = {{pipe_fds[0], POLLIN, 0}, {scratch_fds[0], POLLIN, 0}};
    for (;;) {
      Tick();
      const int ready = ::poll(ends, 2, static_cast<int>(kLinesWait.count()));
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (ready == 0) continue;
      if (ends[1].revents != 0 && !ScratchFailed(ends[1].fd, pid)) {
        ::close(ends[1].fd);
        ends[1].fd = -1;  // every job has ended: no worker is left to tell
      }
      if (ends[0].revents == 0) continue;
      const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        Accept(pending.substr(start, nl - start));
      }
      pending.erase(0, start);
      progress_->Update(done_.size());
    }
    ::close(pipe_fds[0]);
    if (ends[1].fd >= 0) ::close(ends[1].fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    g_parallel = 0;
    return true;
  }

  // Reads what a worker told on the scratch pipe `fd`: the first reason stops parallel (pid) and
  // its jobs at once, and their images are left for a resume. False at the pipe's end.
  bool ScratchFailed(int fd, pid_t parallel) {
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    if (!scratch_failure_.empty()) return true;
    std::string why(text, static_cast<std::size_t>(n));
    why = why.substr(0, why.find('\n'));
    scratch_failure_ = why.empty() ? std::strerror(ENOSPC) : why;
    ::kill(parallel, SIGTERM);
    return true;
  }

  // The stop is caught before the checks start: a Ctrl-C in between stops them as soon as they
  // run, rather than ending this program and leaving parallel or the workers to go on alone.
  static void CatchStop() {
    struct sigaction stop {};
    stop.sa_handler = OnStop;
    sigemptyset(&stop.sa_mask);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &stop, nullptr);
  }

  // The command that checks images on its own (scan-archive --worker ...), before its "--".
  std::vector<std::string> WorkerCommand(const std::string& self) const {
    std::error_code error;
    const std::string cwd = std::filesystem::current_path(error).string();
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", options_.time_limit);
    std::vector<std::string> words{self, "--worker", "--timeout", limit, "--cd", cwd};
    if (options_.member_limit != WorkerOptions{}.member_limit) {
      words.insert(words.end(), {"--member-limit", std::to_string(options_.member_limit)});
    }
    if (!options_.programs.empty()) {
      words.insert(words.end(), {"--programs", std::filesystem::absolute(options_.programs)});
    }
    // Each worker loads the catalogues and compiles the rules once for all its images.
    for (const auto& [option, files] :
         {std::pair{"--catalogue", &options_.catalogues}, std::pair{"--rules", &options_.rules}}) {
      for (const std::string& file : *files) {
        words.insert(words.end(), {option, std::filesystem::absolute(file)});
      }
    }
    if (!options_.profile) words.push_back("--no-profile");
    words.insert(words.end(), {"--hash", HashKindsText(options_.hashes.kinds), "--hash-limit",
                               std::to_string(options_.hashes.limit)});
    return words;
  }

  // A run on this host alone goes over the built-in pool; GNU parallel takes the runs that
  // reach other hosts.
  bool Check() {
    if (!options_.sshlogins.empty() || !options_.sshloginfiles.empty()) return Parallel();
    progress_ = std::make_unique<Progress>(options_.progress && ::isatty(2), Total(), done_.size());
    // What a resumed run has left (kept beside the job list, as a run over parallel keeps it);
    // else the job list itself.
    std::vector<std::string> left;
    for (std::size_t i = 0; done_.size() != 0 && i < jobs_.size(); ++i) {
      if (!done_.Has(jobs_[i])) left.push_back(jobs_[i]);
    }
    const std::vector<std::string>& images = done_.size() != 0 ? left : jobs_;
    if (images.empty()) return true;
    if (options_.resume && !WriteLeft(images)) return false;
    PoolOptions pool;
    pool.worker = WorkerCommand(options_.worker.empty() ? SelfPath() : options_.worker);
    // As parallel's job log names each job: the command that checks the image on its own.
    for (const std::string& word : pool.worker) log_command_ += ShellWord(word) + " ";
    log_command_ += "-- ";
    pool.worker.insert(pool.worker.end(), {"--serve", "--"});
    pool.workers = JobSlots();
    // As parallel's backstop did for a job of one image.
    pool.backstop = options_.time_limit + 30;
    if (!OpenJobLog()) return false;
    const std::unique_ptr<pc::host::OutputFile> errors = ErrorsFile("the workers");
    if (errors == nullptr) return false;
    pool.errors = errors->fd();
    CatchStop();
    std::string why;
    const bool ran = RunPool(images, pool, *this, g_stop_signals, why);
    FlushJobLog(true);
    if (!ran) Say("cannot start a worker: " + why);
    return ran;
  }

  // Workers at a time on this host, as -j says it (as parallel takes it), else one per core
  // (on four or more, one less: the run keeps one to itself, DefaultWorkers).
  std::size_t JobSlots() const {
    const long cores = Cores();
    const std::string& j = options_.jobs_per_host;
    long slots = static_cast<long>(DefaultWorkers(static_cast<std::size_t>(cores)));
    const auto number = [](const std::string& digits) {
      return digits.empty() || digits.size() > 6 ||
                     digits.find_first_not_of("0123456789") != std::string::npos
                 ? -1L
                 : std::stol(digits);
    };
    if (j.empty()) return static_cast<std::size_t>(slots);
    if (j.back() == '%') {
      const long percent = number(j.substr(0, j.size() - 1));
      if (percent >= 0) slots = cores * percent / 100;
    } else if (j.front() == '+' || j.front() == '-') {
      const long n = number(j.substr(1));
      if (n >= 0) slots = j.front() == '+' ? cores + n : cores - n;
    } else {
      const long n = number(j);
      // parallel's 0 is as many as it can: here, the default.
      if (n > 0) slots = n;
    }
    return static_cast<std::size_t>(std::max(1L, slots));
  }

  // The job log of a run over the pool, in parallel's form, one job per image; written into the
  // file made before the walk, never through a link put under its name since.
  bool OpenJobLog() {
    joblog_fd_ = ::open(joblog_.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (joblog_fd_ < 0 || ::fstat(joblog_fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      Say("cannot write " + joblog_ + ": " +
          (joblog_fd_ < 0 ? std::strerror(errno) : "not a regular file"));
      return false;
    }
    joblog_text_ = "Seq\tHost\tStarttime\tJobRuntime\tSend\tReceive\tExitval\tSignal\tCommand\n";
    return true;
  }

  void FlushJobLog(bool all) {
    if (joblog_fd_ < 0) return;
    if (all || joblog_text_.size() >= (1u << 16)) {
      if (!WriteFully(joblog_fd_, joblog_text_) && !joblog_failed_) {
        joblog_failed_ = true;
        Say("cannot write " + joblog_ + ": " + std::strerror(errno));
      }
      joblog_text_.clear();
    }
    if (all) {
      ::close(joblog_fd_);
      joblog_fd_ = -1;
    }
  }

  void Line(const std::string& line, const std::string& row) override {
    // The line is read whole only when its paths are to be made relative: else what the summary
    // and the catalogues read of it is the row, a tenth of it.
    Accept(line, Json::parse(relative_.active() ? line : row, nullptr, false));
    if (Clock::now() - last_lines_ >= kLinesWait) FlushLines();
    progress_->Update(done_.size());
  }

  void Done(const std::string& image, double started, double seconds, std::size_t bytes,
            int signal) override {
    char fields[128];
    std::snprintf(fields, sizeof fields, "%zu\t:\t%.3f\t%10.3f\t0\t%zu\t%d\t%d\t", ++logged_,
                  started, seconds, bytes, bytes == 0 ? -1 : 0, signal);
    joblog_text_ += fields;
    joblog_text_ += log_command_ + ShellWord(image) + "\n";
    FlushJobLog(false);
  }

  void Tick() override {
    if (Clock::now() - last_lines_ >= kLinesWait) FlushLines();
  }

  void ScratchFolderFailed(const std::string& why) override {
    if (scratch_failure_.empty()) scratch_failure_ = why.empty() ? std::strerror(ENOSPC) : why;
  }

  // The stderr of parallel or the workers, shown when they end: beside the job log, so made as
  // the outputs are (a link under its name replaced, not written through). Null, and said,
  // when it cannot be made.
  std::unique_ptr<pc::host::OutputFile> ErrorsFile(const std::string& engine) {
    parallel_errors_ = (scratch_.empty() ? joblog_ : scratch_ + "/joblog") + ".stderr";
    pc::HostError not_made;
    // Read once at the end and removed: never flushed to the disk.
    pc::host::OutputOptions options = Output();
    options.flush_to_disk = false;
    std::unique_ptr<pc::host::OutputFile> errors =
        pc::host::OutputFile::Create(parallel_errors_, not_made, options);
    if (std::optional<pc::HostError> failed = errors ? errors->Publish() : not_made) {
      Say("cannot start " + engine + ": " + failed->text);
      return nullptr;
    }
    return errors;
  }

  // The list of what a resumed run has left to check, beside the job list.
  bool WriteLeft(const std::vector<std::string>& left) {
    std::string list;
    for (const std::string& job : left) list += job + '\0';
    const std::string file = jobs_file_ + ".left";
    if (std::optional<pc::HostError> failed = pc::host::WriteOutputFile(file, list, Output())) {
      Say("cannot write the job list " + failed->text);
      return false;
    }
    left_file_ = file;
    return true;
  }

  // Images per job: as --batch says, else enough for about four jobs in each job slot (the last
  // ones even out slow images among the slots), at most 32.
  int Batch(std::size_t images) const {
    if (options_.batch > 0) return options_.batch;
    long slots = 0;
    const std::string& j = options_.jobs_per_host;
    if (!j.empty() && j.size() < 7 && j.find_first_not_of("0123456789") == std::string::npos) {
      slots = std::stol(j);
    }
    if (slots <= 0) slots = Cores();
    const std::size_t hosts =
        std::max<std::size_t>(1, options_.sshlogins.size() + options_.sshloginfiles.size());
    const std::size_t per_job =
        images / (4 * static_cast<std::size_t>(std::max(1L, slots)) * hosts);
    return static_cast<int>(std::clamp<std::size_t>(per_job, 1, 32));
  }

  void Accept(const std::string& worker_line) {
    Accept(worker_line, Json::parse(worker_line, nullptr, false));
  }

  // `worker_line` as the worker wrote it, and what is read of it parsed: the line itself, or, when
  // no path of it is to be made relative, itself without the programs' reports.
  void Accept(const std::string& worker_line, Json parsed) {
    ImageRow row;
    if (parsed.is_discarded() || !RowOf(parsed, row)) {
      // A line cut short by a full scratch folder is told of by the run's one line about it.
      if (scratch_failure_.empty()) {
        Say("a worker wrote a line that is not a report line; it is left out");
      }
      return;
    }
    // An image checked again after a stop already has its line.
    if (!MarkDone(parsed, row.path, row.path)) return;
    std::string line = worker_line;
    if (relative_.active()) {
      relative_.Rewrite(parsed);
      line = parsed.dump(-1, ' ', false, Json::error_handler_t::replace);
      RowOf(parsed, row);
    }
    if (write_lines_ && output_ok_) {
      pending_lines_ += line;
      pending_lines_ += '\n';
      if (pending_lines_.size() >= kLinesAtOnce) FlushLines();
    }
    catalogues_.Add(parsed);
    summary_.Add(std::move(row));
  }

  // The lines go to the report in writes of some lines each, the last of them at the latest a
  // moment after it came: one write a line cost this process more than the rest of the line's
  // handling, and on many cores it is the one that takes every line.
  static constexpr std::size_t kLinesAtOnce = 64 * 1024;
  static constexpr auto kLinesWait = std::chrono::milliseconds(100);
  void FlushLines() {
    last_lines_ = Clock::now();
    if (pending_lines_.empty()) return;
    if (output_ok_ && !WriteFully(out_fd_, pending_lines_)) {
      output_ok_ = false;
      output_error_ = std::strerror(errno);
    }
    if (output_ok_) WriteBehind(pending_lines_.size());
    pending_lines_.clear();
  }

  // The report's lines start on their way to the disk every few MiB as they come, so that the
  // flush at the end waits for the last of them only (a report of 10,000 diskettes is 50 MB).
  void WriteBehind(std::size_t bytes) {
    constexpr std::size_t kStep = 8u << 20;
    unstarted_ += bytes;
    if (output_ == nullptr || unstarted_ < kStep) return;
    // What is not on its way yet, of the whole file; a pipe or a device takes none of it.
    ::sync_file_range(out_fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    unstarted_ = 0;
  }

  bool OpenCatalogues() {
    if (std::optional<std::string> failed = catalogues_.Open(options_)) {
      Say(*failed);
      return false;
    }
    return true;
  }

  // --dfxml and --clamscan-log in place; false (and said) when one could not be written.
  bool FinishCatalogues() {
    if (std::optional<std::string> failed = catalogues_.Finish()) {
      Say(*failed);
      return false;
    }
    return true;
  }

  bool WriteCsv() {
    if (options_.csv.empty()) return true;
    pc::HostError error;
    std::unique_ptr<pc::host::OutputFile> file =
        pc::host::OutputFile::Create(options_.csv, error, Output());
    std::optional<pc::HostError> failed;
    if (file == nullptr) {
      failed = error;
    } else {
      // Written as it is made, a piece at a time: a summary of 100,000 rows made whole in memory
      // first was the run's largest moment.
      OutputStream piece(*file);
      std::ostream csv(&piece);
      summary_.WriteCsv(csv);
      csv.flush();
      failed = piece.failed();
      if (!failed) failed = file->Commit();
    }
    if (failed) {
      Say("cannot write " + failed->text);
      return false;
    }
    return true;
  }

  // An OutputFile as a stream's buffer: what the stream is given goes to the file 64 KiB at a
  // time; the first failure stops it.
  class OutputStream final : public std::streambuf {
   public:
    explicit OutputStream(pc::host::OutputFile& file) : file_(file) {}
    const std::optional<pc::HostError>& failed() const { return failed_; }

   protected:
    int_type overflow(int_type c) override {
      if (c != traits_type::eof()) text_ += traits_type::to_char_type(c);
      if (text_.size() >= (1u << 16)) Send();
      return failed_ ? traits_type::eof() : traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      text_.append(s, static_cast<std::size_t>(n));
      if (text_.size() >= (1u << 16)) Send();
      return failed_ ? 0 : n;
    }
    int sync() override {
      Send();
      return failed_ ? -1 : 0;
    }

   private:
    void Send() {
      if (!failed_ && !text_.empty()) failed_ = file_.Write(text_);
      text_.clear();
    }
    pc::host::OutputFile& file_;
    std::string text_;
    std::optional<pc::HostError> failed_;
  };

  void ShowParallelErrors() {
    bool ok = false;
    std::string text = ReadFile(parallel_errors_, ok);
    if (ok && g_stop_signals != 0) text = WithoutStopNotice(text);
    // parallel's words for a full scratch folder ("Is the disk full?") and for the jobs stopped
    // then: the run's one line says it all.
    if (!scratch_failure_.empty()) text.clear();
    if (ok && !text.empty()) std::cerr << text << (text.back() == '\n' ? "" : "\n");
    if (!parallel_errors_.empty()) ::unlink(parallel_errors_.c_str());
    if (!left_file_.empty()) ::unlink(left_file_.c_str());
    if (!scratch_.empty()) {
      std::error_code error;
      std::filesystem::remove_all(scratch_, error);
    }
  }

  // parallel answers the stop with a notice about SIGHUP and the checks it waits for; the user
  // pressed Ctrl-C and gets this program's own line about the stop instead.
  static std::string WithoutStopNotice(const std::string& text) {
    std::istringstream in(text);
    std::string kept;
    bool notice = false;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("parallel: SIGHUP received", 0) == 0) notice = true;
      const bool part = notice && (line.rfind("parallel: SIGHUP received", 0) == 0 ||
                                   line.rfind("parallel: Waiting for these", 0) == 0 ||
                                   line.find(" --worker ") != std::string::npos);
      if (!part) kept += line + '\n';
    }
    return kept;
  }

  const ArchiveOptions& options_;
  // Held until every other member is gone: the report is whole by then.
  std::unique_ptr<ReportLock> lock_;
  std::error_code no_cwd_;  // a current folder gone: relative paths stay as they are
  RelativePaths relative_;
  Catalogues catalogues_;
  std::string jobs_file_;
  std::string joblog_;
  std::string scratch_;
  std::string parallel_errors_;
  std::string left_file_;  // what a resumed run had left to check
  std::vector<std::string> jobs_;
  std::size_t noted_ = 0;  // lines made by the run itself, for no job
  DoneImages done_;
  std::string scratch_failure_;  // why the scratch folder failed the run; "" while it has not
  Summary summary_;
  std::unique_ptr<Progress> progress_;
  std::unique_ptr<pc::host::OutputFile> output_;  // -o FILE
  int out_fd_ = 1;
  bool write_lines_ = true;
  bool output_ok_ = true;
  std::string output_error_;
  // Bytes of lines written to the report since its writing to the disk was last started.
  std::size_t unstarted_ = 0;
  std::string pending_lines_;  // lines not written yet
  Clock::time_point last_lines_ = Clock::now();
  // The job log of a run over the pool.
  int joblog_fd_ = -1;
  std::string joblog_text_;
  std::string log_command_;
  std::size_t logged_ = 0;
  bool joblog_failed_ = false;
};

}  // namespace

int RunArchive(const ArchiveOptions& options) {
  ::signal(SIGPIPE, SIG_IGN);
  // A catalogue or rule file that does not load stops the run before anything of it is made.
  std::string error;
  if (RecordIdentity::Load(options.catalogues, options.rules, error) == nullptr) {
    Say(error);
    return kExitUsage;
  }
  Run run(options);
  return run.Go();
}

}  // namespace scan
