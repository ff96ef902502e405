// The check of one image: the three programs run over it read-only, every question declined,
// and their reports merged into one line.
#pragma once

#include <string>

#include "scan-archive/merge.h"

namespace scan {

struct WorkerOptions {
  std::string programs;    // folder of trawler, veldon and defuser ("" : beside this program)
  double time_limit = 60;  // seconds for all the runs over one image
};

// Where a memory image paired with `image` lies: IMAGE.mem, else the image's name with its last
// extension replaced by .mem; "" when there is neither.
std::string PairedMemory(const std::string& image);

// Path of a program: in `folder` (or its folder of that name, as in a build tree) when given, else
// beside this program, then in the build tree's folder of its own, then on PATH. "" when none is
// found.
std::string FindProgram(const std::string& name, const std::string& folder);

// Runs the programs over `path` and returns its report line. Never throws; every failure ends up
// in the line.
Json CheckImage(const std::string& path, const WorkerOptions& options);

}  // namespace scan
