// The catalogue of known boot programs: which program wrote a partition record (master boot
// record) or a boot record, named by a hash of its code alone.
//
// Two installs of one program differ in more than their code: the BPB, the partition table, the
// disk signature and whatever the installer patches in (a sector pointer, a drive, an option).
// A family says, for one program or one layout of record, which bytes of the sector are its code;
// the code's identity is the SHA-256 of those bytes in order, the others left out. An entry of
// the catalogue is a family, a hash and a name; README "Naming boot programs" gives the format of
// the catalogue files.
//
//   bootcode::Catalogue catalogue = bootcode::Catalogue::Builtin();
//   std::string error;
//   if (!catalogue.AddFile(path, error)) ...;  // an archivist's own entries, optional
//   const bootcode::Identification id =
//       catalogue.Identify(sector, bootcode::RecordKind::PartitionRecord);
//   // id.kind: Known (id.name set), Unknown or Empty; id.sha256 and id.family in every case
//
// A name says whose code the record carries, not that the record is sound: the masked fields
// (GRUB's and syslinux's sector pointers among them) are not looked at.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/layout/boot_sector.h"

namespace bootcode {

using Sector = std::span<const std::uint8_t, pc::layout::kSectorSize>;

// What the sector was read as: the first sector of a partitioned disk, or the first sector of a
// volume (a diskette's, or a partition's).
enum class RecordKind : std::uint8_t { PartitionRecord = 1, BootRecord = 2 };

// Bytes [begin, end) of the sector.
struct ByteRange {
  std::size_t begin;
  std::size_t end;
};

// The layout of one program's record, or of one kind of record for a program the table does not
// know (README "Naming boot programs" lists them).
struct Family {
  std::string_view name;
  std::uint8_t kinds;                 // the RecordKind values it is tried for, as bits
  bool jump;                          // whether the boot jump at offsets 0-2 counts as code
  ByteRange program;                  // where the program itself stands
  std::span<const ByteRange> masked;  // fields within the program that installs set

  constexpr bool AppliesTo(RecordKind kind) const {
    return (kinds & static_cast<std::uint8_t>(kind)) != 0;
  }
};

// Every family, in the order Identify tries them: the programs' own first, the layouts last.
std::span<const Family> Families();
const Family* FindFamily(std::string_view name);

using Digest = std::array<std::uint8_t, 32>;
// SHA-256 of the code bytes of `sector` under `family`: the jump when it counts, then the program
// without its masked fields.
Digest CodeHash(const Family& family, Sector sector);
// 64 lowercase hex digits.
std::string DigestHex(const Digest& digest);

enum class CodeKind : std::uint8_t { Known, Unknown, Empty };
// "known", "unknown", "empty".
std::string_view CodeKindName(CodeKind kind);

struct Identification {
  // Empty: the program area is all 00h or all F6h (never written, or freshly formatted).
  CodeKind kind = CodeKind::Unknown;
  // For a known record, the family that named it and the code's hash under it; otherwise the
  // family of the record's layout (a partition record's, or what its BPB says of a boot record)
  // and the hash under that, which is what an entry of one's own for it would carry.
  std::string_view family;
  std::string sha256;
  std::optional<std::string> name;  // set only when kind is Known
};

class Catalogue {
 public:
  Catalogue() = default;  // no entries
  // The catalogue of this project (bootcode/catalogue.txt), built in.
  static Catalogue Builtin();

  // Adds the entries of a catalogue file. False, with `error` as "FILE:LINE: what" and nothing
  // added, for a file that cannot be read or holds a line that is not an entry: a malformed hash,
  // a family that does not exist, a name with control characters or not in UTF-8, or a hash that
  // the catalogue already gives another name in the same family.
  [[nodiscard]] bool AddFile(const std::string& path, std::string& error);
  // The same for text already read; `origin` stands for the file in errors.
  [[nodiscard]] bool AddText(std::string_view text, std::string_view origin, std::string& error);

  // Empty first, then each family that applies to `kind` in the order of Families(): the first
  // whose hash of the sector's code is an entry names it. A sector no entry fits is Unknown.
  Identification Identify(Sector sector, RecordKind kind) const;

  std::size_t size() const { return entries_.size(); }

 private:
  // By family (its index in Families()) and hash.
  std::map<std::pair<std::size_t, Digest>, std::string> entries_;
};

}  // namespace bootcode
