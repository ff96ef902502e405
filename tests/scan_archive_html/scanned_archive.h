// A small archive of real images, checked by scan-archive with the real programs: the report
// lines that the page's tests start from.
#pragma once

#include <string>
#include <vector>

#include "scan-archive/merge.h"
#include "tests/support/images.h"

namespace scan::html_test {

// Under DIR/archive: clean.img (a 360K diskette), stoned.img and denzuk.img (the same with the
// signature of the Stoned and Den Zuk viruses in the boot sector), disk.img (a clean 16 MiB fixed
// disk) and junk.img (1,000 bytes: no image). Returns the folder.
std::string MakeArchive(const testsupport::TempDir& dir);

// scan-archive with `options` (quoted already) over `archive`.
testsupport::CommandResult ScanArchive(const std::string& options, const std::string& archive);

// The report's lines, each parsed (a line that is no JSON fails the test).
std::vector<Json> ReadLines(const std::string& report);

// The text of `page` with every tag checked: only the page's own elements, no attribute that
// runs a script (on...), one script element. Failures name what was found.
void ExpectOnlyOwnMarkup(const std::string& page);

}  // namespace scan::html_test
