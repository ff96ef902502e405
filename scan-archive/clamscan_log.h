// The report's lines as clamscan's log, so that the pipelines that read one (brunnhilde's among
// them) take scan-archive's verdict on the boot records: a line per image as clamscan prints it
// by default, "NAME: VIRUS FOUND" for each virus, "NAME: OK" for a clean image and
// "NAME: REASON ERROR" for one that could not be checked whole, then clamscan's closing block.
#pragma once

#include <cstddef>
#include <string>

#include "scan-archive/merge.h"

namespace scan {

// A name as the log writes it: its bytes, with a line feed, a carriage return and "%" in percent
// encoding (%0A, %0D, %25), as a BagIt manifest writes them (RFC 8493), so that a name can neither
// break a line of the log nor forge one, and the log's names match the bag's manifest.
std::string LogName(const std::string& path);

class ClamscanLog {
 public:
  // The lines of one image, named by the line's path as it stands in the line. FOUND for each
  // virus of the programs and the record scan, as they name it; OK when clean; else ERROR with
  // the first reason the image was not checked whole.
  std::string Image(const Json& line);
  // "----------- SCAN SUMMARY -----------" after a blank line, then "Scanned files: N" (images
  // checked: clean, infected and not-checked), "Infected files: N" and, when there were any,
  // "Total errors: N" (the ERROR lines), as clamscan prints them.
  std::string Summary() const;

 private:
  std::size_t scanned_ = 0;
  std::size_t infected_ = 0;
  std::size_t errors_ = 0;
};

}  // namespace scan
