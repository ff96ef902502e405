// The hashes of a report line: MD5, SHA-1 and SHA-256 of the file as stored, and of a container
// also of the sectors its medium serves (what a raw image of it would hash to), so that a line
// joins an archive's catalogue keyed by hash (a BagIt manifest, Siegfried's -hash, DFXML).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scan-archive/merge.h"

namespace scan {

struct HashOptions {
  // Of pc::host::DigestKind: --hash md5,sha1,sha256 (all by default), none: 0.
  unsigned kinds = 7;
  // --hash-limit: a file or medium of more bytes is not hashed (reading a disk of terabytes
  // would cost more than all else its line does), and its line says so.
  std::uint64_t limit = std::uint64_t{8} << 30;
  // When the check's time (--timeout) runs out: hashing that has not ended by then stops, and
  // the line says so (a file of gigabytes on a slow disk is read for longer than its runs take).
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// --hash's words, comma-separated: md5, sha1, sha256, or none alone; the mistake when it is not.
std::optional<std::string> ParseHashKinds(const std::string& list, unsigned& kinds);
// --hash-limit's size: bytes, or a number followed by K, M, G or T (KiB, MiB, GiB, TiB: powers
// of 1024); the mistake when it is not.
std::optional<std::string> ParseHashLimit(const std::string& text, std::uint64_t& bytes);
// A size as --hash-limit takes it back: "8 GiB", "1536 KiB", "1000 bytes".
std::string SizeText(std::uint64_t bytes);
// --hash's words again, for a worker's command line ("md5,sha1,sha256", "none").
std::string HashKindsText(unsigned kinds);

// What the hashes add to a line: its members ("md5", "sha1", "sha256"; "media_md5",
// "media_sha256", "media_md5_stored", "media_md5_matches"), in that order, and notes on what
// was not hashed.
struct LineHashes {
  Json members = Json::object();
  std::vector<std::string> notes;
};

// The file open on `fd`, read once from where it stands to its end in large pieces, each
// hashed by every kind asked at once; `size` its bytes (a file larger than the limit is not
// read). The fd stays open. An archive's member read through a descriptor is hashed the same.
void HashOpenFile(int fd, std::uint64_t size, const HashOptions& options, LineHashes& hashes);
// The file at `path` (a link's target resolved once, then opened without following a link):
// a regular file or a block device; anything else is not hashed.
void HashFile(const std::string& path, const HashOptions& options, LineHashes& hashes);
// The sectors that the container at `path` serves as a diskette or a fixed disk, in order, read
// through the media layer as the programs' drives read them (a sector that reads with an error
// is hashed as it was served, and a note counts them); with the MD5 the container stores of
// them, when it stores one, and whether it matches.
void HashMedium(const std::string& path, bool fixed_disk, const HashOptions& options,
                LineHashes& hashes);

}  // namespace scan
