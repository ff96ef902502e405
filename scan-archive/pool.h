// The built-in pool of workers of a run on this host alone: long-lived worker processes, each
// handed one image at a time through a pipe, each answering with the image's line. GNU parallel
// stays the engine of runs over other hosts (run.cpp).
#pragma once

#include <signal.h>

#include <cstddef>
#include <string>
#include <vector>

#include "scan-archive/worker.h"

namespace scan {

struct PoolOptions {
  // A worker's command: the program and its words (scan-archive --worker --serve ...).
  std::vector<std::string> worker;
  std::size_t workers = 1;
  // On four processors or more, with one worker fewer than processors (the default), the run
  // keeps one of them (the last this process may use) to itself while the pool runs, and each
  // worker is held to one of the others, its children with it: a worker and the child it hands each
  // image to stay on one processor, and the run that takes every line never waits behind a worker.
  // Over fifteen processors that made a run of 10,000 diskettes a third faster than fifteen
  // workers left to the scheduler.
  bool place = true;
  int errors = 2;  // the workers' stderr
  // Seconds one image may take in its worker before the worker is killed: the worker keeps the
  // time limit of the programs' runs itself, this is the backstop for the rest of a check.
  double backstop = 90;
};

// What the pool hands back, as it comes.
class PoolSink {
 public:
  virtual ~PoolSink() = default;
  // The line of an image (without its newline), and the same line without the programs' reports,
  // which is all a summary reads.
  virtual void Line(const std::string& line, const std::string& row) = 0;
  // An image done, for the job log: when it was handed out (seconds since the epoch), how long
  // it took, the bytes of its line with the newline (0: its worker ended first, crashed or
  // killed at the backstop, and the run's end gives it a line), and the signal that ended the
  // worker then.
  virtual void Done(const std::string& image, double started, double seconds, std::size_t bytes,
                    int signal) = 0;
  // A worker could not use the scratch folder (`why`): its image has no line, no image is handed
  // out any more and the checks under way are ended, as at a second stop; a resumed run checks
  // what is left.
  virtual void ScratchFolderFailed(const std::string& why) = 0;
  // Called at least every tenth of a second while the pool runs.
  virtual void Tick() {}
};

// The workers a run on this host starts by default: one per processor it may use, less the one
// the run keeps to itself when the pool places them (PoolOptions::place).
std::size_t DefaultWorkers(std::size_t processors);

// Checks `images` over the pool. `stops` counts the stop signals: at the first no image is handed
// out any more and the checks under way end; at the second those are ended too (their images get
// no line). Returns false, with why, when no worker could be started.
bool RunPool(const std::vector<std::string>& images, const PoolOptions& options, PoolSink& sink,
             volatile sig_atomic_t& stops, std::string& why);

// The worker's side: reads NUL-ended image names from `in` and answers each on `out` with its
// frame (the two texts PoolSink::Line takes; an empty line and the reason when the scratch folder
// failed the check, after which it ends). Returns the worker's exit code.
int ServePool(int in, int out, const WorkerOptions& options);

}  // namespace scan
