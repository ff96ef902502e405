// The members of an archive of images checked as files are (archive_reader.h): each member that
// is an image gets its own line, whose path is ARCHIVE!MEMBER.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "scan-archive/merge.h"
#include "scan-archive/worker.h"

namespace scan {

// The lines of one job: the line of an image (CheckImage), or, for an archive (told by its
// content), one line for each member that is an image, in the archive's order.
//
// A member's line has `path` ARCHIVE!MEMBER ("set.zip!disk1.img"; a member of an archive inside
// it, "set.zip!inner.zip!disk1.img"), `container` the archive's own path as the job gives it, and
// `member` the member's names from the outer archive in: a real file whose name holds a `!` is
// never given `container`, so that the two are never taken for each other. A member is taken out
// into a private file of a 0700 folder under ScratchRoot(), at most options.member_limit bytes,
// and checked through CheckImage as that file, then removed. As in the walk of a folder, a member
// whose name is no image's and whose content is none, or that is named as a memory image (.mem), is
// passed over; an archive with no image in
// it gets one line of its own, "not-checked", saying so. An archive inside an archive is opened
// (one level deep); one deeper gets a line that says it was not opened. A member that cannot be
// given (encrypted, over the limit, damaged) gets an `error` line with the reason; an archive
// that cannot be read to its end gets an `error` line of its own with libarchive's reason, after
// the lines of the members read before the damage.
//
// `checked` is called after each member's check (the pool's worker tells the run it is alive).
std::vector<Json> CheckJob(const std::string& path, const WorkerOptions& options,
                           const std::function<void()>& checked = {});

}  // namespace scan
