// Which images of a run have their line.
#include "scan-archive/done_images.h"

#include <algorithm>
#include <numeric>

namespace scan {

void DoneImages::Index(const std::vector<std::string>& jobs) {
  jobs_ = &jobs;
  by_name_.resize(jobs.size());
  std::iota(by_name_.begin(), by_name_.end(), 0);
  std::sort(by_name_.begin(), by_name_.end(),
            [&jobs](std::uint32_t a, std::uint32_t b) { return jobs[a] < jobs[b]; });
  done_.assign(jobs.size(), false);
  opened_.assign(jobs.size(), false);
  others_.clear();
  count_ = 0;
}

std::int64_t DoneImages::Find(const std::string& path) const {
  if (jobs_ == nullptr) return -1;
  const auto at = std::lower_bound(
      by_name_.begin(), by_name_.end(), path,
      [this](std::uint32_t job, const std::string& name) { return (*jobs_)[job] < name; });
  if (at == by_name_.end() || (*jobs_)[*at] != path) return -1;
  return *at;
}

bool DoneImages::Insert(const std::string& path) {
  const std::int64_t job = Find(path);
  if (job < 0 ? !others_.insert(path).second : done_[static_cast<std::size_t>(job)]) return false;
  if (job >= 0) done_[static_cast<std::size_t>(job)] = true;
  ++count_;
  return true;
}

bool DoneImages::InsertMember(const std::string& path, const std::string& container) {
  if (const std::int64_t job = Find(container); job >= 0) {
    opened_[static_cast<std::size_t>(job)] = true;
  }
  // No job's name holds a NUL (the job list is NUL-separated): the key is none of theirs.
  if (!others_.insert(std::string(1, '\0') + path).second) return false;
  ++count_;
  return true;
}

bool DoneImages::Has(const std::string& path) const {
  const std::int64_t job = Find(path);
  if (job < 0) return others_.count(path) != 0;
  return done_[static_cast<std::size_t>(job)] || opened_[static_cast<std::size_t>(job)];
}

}  // namespace scan
