// The cell a decoder child of hostile files works in (libdsk's, libewf's): bounded memory and
// processor time, no core file, and a seccomp filter that kills it at any system call it has no
// need of. A memory-corruption bug in such a decoder then gets a process that can read what it was
// given and write its answer to the parent, and nothing else: no file opened, no program run, no
// network, no write elsewhere.
#pragma once

#include <sys/resource.h>

#include <span>
#include <string>
#include <string_view>

#include "platform/internal_only.h"

namespace pc::host {

struct DecoderCell {
  // Where the answer goes: the pipe or socket to the parent (writes, sends and receives there
  // only; standard output and error, already on /dev/null, take writes too, which go nowhere).
  std::span<const int> replies = {};
  // A decoder that opens its input by name (libdsk): that name, and descriptions of the input
  // opened before the filter: the first answers a stat of the name, each of the others one open
  // of it (none left: EMFILE).
  std::string input_name = {};
  std::span<const int> input_descriptors = {};
  // A decoder that makes a temporary file of its own (libdsk, for a compressed TeleDisk file):
  // the creation of a file whose name's last part starts with `scratch_prefix` gets the first of
  // these descriptions of an anonymous file made before the filter, and later opens of that name
  // the others; the decoder may write to them, up to `scratch_bytes`. Empty: none.
  std::string_view scratch_prefix = {};
  std::span<const int> scratch_descriptors = {};
  rlim_t scratch_bytes = rlim_t{64} << 20;
  // Any other open kills the child, except of a name whose last part is one of these (a
  // library's configuration file), which is reported missing.
  std::span<const std::string_view> missing_names = {};
  // The child's address space beyond what it has of its parent (ignored in sanitizer builds,
  // whose shadow memory reserves terabytes) and processor seconds (0: none; the child dies of
  // SIGXCPU past them).
  rlim_t memory_bytes = rlim_t{1} << 30;
  rlim_t processor_seconds = 0;
};

// Enters the cell for the rest of the child's life; false when the kernel refuses the filter, in
// which case the child must not go on to decode. For a child of fork() only: the filter stays on
// the process and whatever it forks.
bool EnterDecoderCell(const DecoderCell& cell);

#ifdef BOOTAV_TEST_SEAMS
// Test build only: run by the child right after the filter is in place, so that a test can make
// a decoder child try what the filter forbids.
struct DecoderCellTestHooks {
  void (*after_filter)() = nullptr;
};
DecoderCellTestHooks& DecoderCellHooksForTests();
#endif

}  // namespace pc::host
