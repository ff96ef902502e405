// The fault and crash matrix: a real program's run repeated with each system call on its files
// failed in turn (EIO, ENOSPC) or killed at (SIGKILL), through strace, and what is left judged.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// One run of a program over files in a scratch folder. "@/" in an argument stands for the folder
// of the case; the run starts in its "work" subfolder (the DOS current directory, where
// defuser's BOOT.VIR goes), with its own state folder, and keeps its undo journal in "run.undo".
struct FaultRun {
  std::string name;                  // the row's name in findings
  std::string program;               // "trawler"
  std::vector<std::string> args;     // machine options and the DOS command line
  std::vector<std::string> images;   // files of the folder that the run may write (first state)
  std::vector<std::string> copies;   // what it makes that must be absent or whole ("work/BOOT.VIR")
  std::vector<std::string> reports;  // --report files: absent or one whole JSON object
  // What the screen says once an image holds every write of the run: never shown otherwise.
  struct Claim {
    std::string text, image;
  };
  std::vector<Claim> claims;
};

// A row of a program's matrix: one way of running it and what that run makes (as in FaultRun).
struct FaultRow {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> copies;
  std::vector<std::string> reports;
};

// Takes `run.images` in `folder` (made by the caller) as the first state, runs the program once
// without faults to count its system calls and learn its result, then once per call that
// touches the case's folder, for each fault, several cases at a time. Returns what went wrong,
// one finding per entry; empty when every case passed. `cases` is how many were run. (A fault
// that keeps meeting other calls than the one meant, as when other processes attach loop
// devices that the run's check for mounts reads, is tried again, and in the end left out.)
std::vector<std::string> RunFaultMatrix(const std::string& folder, const FaultRun& run,
                                        std::size_t& cases);

// Runs the matrix and fails the test with each finding; the number of cases goes to the test's
// record ("cases").
void ExpectFaultMatrixPasses(const std::string& folder, const FaultRun& run);

}  // namespace testsupport
