// Which images of a run have their line: a flag per job of the list, found by name through the
// list sorted once, in a few bytes an image (a set of the names held each name again, a tenth of
// the memory of a run over 100,000 images).
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace scan {

class DoneImages {
 public:
  // The run's job list, which must outlive this and stay as it is; what was done is forgotten.
  void Index(const std::vector<std::string>& jobs);
  // Marks `path` done; false when it was already.
  bool Insert(const std::string& path);
  // The line of a member of the archive `container` (archive_members.h), marked done: false when
  // it was already. Its path is never taken for a job's (a real file may be named
  // "set.zip!disk1.img"), and the archive's job counts as done with it.
  bool InsertMember(const std::string& path, const std::string& container);
  bool Has(const std::string& path) const;
  std::size_t size() const { return count_; }
  // How many of them the list does not name (lines the run made itself).
  std::size_t others() const { return others_.size(); }

 private:
  // The job named `path`, or -1 when none is.
  std::int64_t Find(const std::string& path) const;

  const std::vector<std::string>* jobs_ = nullptr;
  std::vector<std::uint32_t> by_name_;  // indices of the jobs in name order
  std::vector<bool> done_;              // by job
  std::vector<bool> opened_;            // by job: an archive whose members have their lines
  std::set<std::string> others_;        // lines of paths the list does not name
  std::size_t count_ = 0;
};

}  // namespace scan
