// Finding the images under the paths given: folders walked in name order, links followed only
// inside the folders given (unless asked), each file told by its content or its name, and every
// name meant as an image reported, whatever it turns out to be.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace scan {

struct FinderOptions {
  bool follow_links = false;  // follow links that lead out of the folders given
  // Files never to scan (device, inode): the run's own report, summary, job list and log.
  std::set<std::pair<dev_t, ino_t>> exclude;
};

struct FinderResult {
  std::vector<std::string> jobs;  // in the order found: the images, and what fails as one
  // Links named as images that lead out of the folders given: not followed, each reported as such.
  std::vector<std::string> links_out;
  std::vector<std::string> warnings;  // one line each: what was passed over, and why
  std::uint64_t links_skipped = 0;    // links that lead out of the folders given, not followed
  std::uint64_t files_skipped = 0;    // files that are no image
};

// Memory images paired with a disk image end in .mem: they are never scanned as images.
bool HasMemoryExtension(std::string_view name);

// Walks `paths`. A file named on the command line or in the list is always a job (one that is no
// image then fails with its reason); in a folder, a regular file is a job when its content or its
// name says it is an image (a suffix of the format table, image_format.h, or of an archive
// of images, archive_reader.h), and a FIFO, socket or
// device when its name does (it is never opened here). A link is a job as the file it leads to
// would be, or by its own name; one that leads nowhere or loops, by its name (it then fails). A
// folder is walked, whatever its name. Each file is a job once, under the first path that leads
// to it.
FinderResult FindImages(const std::vector<std::string>& paths, const FinderOptions& options);

}  // namespace scan
