// The undo journal's reader and --undo-apply: journal bytes from the input, and journals written
// by the journal itself over a scratch image, then cut, damaged, forged or overtaken by a later
// change.
//   mode:u8 (bit 0 clear)  the journal's bytes
//   mode:u8 (bit 0 set)    image (as ReadDiskImage)  changes:u8  { lba:u16 count:u8 data... }
//                          damage:u8 at:u32 value:u8
// In the first form bit 1 has the bytes sealed first: every checksum, and for version 2 every
// seal under the target's key, made anew over the framing the bytes give, so that what the input
// holds reaches the entries' own checks (without it a seal made by no key of ours fails at the
// header); the rest of the mode byte says where the journal is read cut short as well (0-63: its
// start to its end). In the second, mode bit 1 gives --force. damage % 5: 0 none, 1 the journal
// cut at `at`, 2 its byte at `at` changed, 3 the image's byte at `at` changed after the run, 4 a
// byte of a header's or entry's content changed and that piece's checksum made anew, as by
// someone without the key.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/api/exit_codes.h"
#include "platform/run/undo_apply.h"
#include "platform/run/undo_journal.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using pc::host::kUndoHeaderBytes;

// The bytes of a journal entry for one whole sector: tag, length, the change's body, seal,
// checksum.
constexpr std::size_t kSectorEntryBytes = 8 + 12 + 512 + 32 + 32 + 32;
constexpr std::size_t kMaxSectors = 64;
// Where the pieces of a journal are (undo_journal.h): the header's seal, the entries' framing.
constexpr std::size_t kVersionAt = 8, kHeaderSealAt = 36, kBodyAt = 8, kCheckBytes = 32;

// The key the reader is given for the journals of the first form.
const pc::host::UndoKey kFuzzKey = [] {
  pc::host::UndoKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA5 ^ i);
  return key;
}();

std::uint32_t Get32(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

bool Sealed(std::span<const std::uint8_t> bytes) {
  return bytes.size() > kVersionAt + 1 &&
         (bytes[kVersionAt] | bytes[kVersionAt + 1] << 8) != pc::host::kUndoUnsealedVersion;
}

// The pieces of a journal as its framing gives them: [start, end of content) of the header and of
// each entry that fits, the content being what comes before its seal (version 2) or checksum.
struct Piece {
  std::size_t start, content_end;
};
std::vector<Piece> Pieces(std::span<const std::uint8_t> bytes) {
  std::vector<Piece> pieces;
  const std::size_t trailer = (Sealed(bytes) ? 2 : 1) * kCheckBytes;
  if (bytes.size() < kHeaderSealAt + trailer) return pieces;
  pieces.push_back({0, kHeaderSealAt});
  for (std::size_t at = kHeaderSealAt + trailer; at + kBodyAt + trailer <= bytes.size();) {
    const std::uint64_t n = Get32(bytes, at + 4);
    if (at + kBodyAt + n + trailer > bytes.size()) break;
    pieces.push_back({at, at + kBodyAt + static_cast<std::size_t>(n)});
    at += kBodyAt + static_cast<std::size_t>(n) + trailer;
  }
  return pieces;
}

// Makes the checksum of `piece` anew over its content and its seal; with `seal` (given every
// byte before the piece), the seal too.
void CloseAnew(std::vector<std::uint8_t>& bytes, const Piece& piece, pc::host::HmacSha256* seal) {
  const std::size_t end = piece.content_end + (Sealed(bytes) ? kCheckBytes : 0);
  if (seal != nullptr) {
    seal->Update(std::span(bytes).subspan(piece.start, piece.content_end - piece.start));
    const pc::host::Sha256Digest s = seal->Seal();
    std::copy(s.begin(), s.end(), bytes.begin() + static_cast<std::ptrdiff_t>(piece.content_end));
  }
  const pc::host::Sha256Digest d =
      pc::host::Sha256(std::span(bytes).subspan(piece.start, end - piece.start));
  std::copy(d.begin(), d.end(), bytes.begin() + static_cast<std::ptrdiff_t>(end));
  if (seal != nullptr) {
    seal->Update(
        std::span(bytes).subspan(piece.content_end, end + kCheckBytes - piece.content_end));
  }
}

// Every checksum and seal of the bytes made anew, as by the journal's writer with kFuzzKey.
std::vector<std::uint8_t> Resealed(std::span<const std::uint8_t> input) {
  std::vector<std::uint8_t> bytes(input.begin(), input.end());
  std::optional<pc::host::HmacSha256> seal;
  if (Sealed(bytes)) seal.emplace(kFuzzKey);
  for (const Piece& piece : Pieces(bytes)) CloseAnew(bytes, piece, seal ? &*seal : nullptr);
  return bytes;
}

std::optional<pc::host::UndoJournalContents> Parse(std::span<const std::uint8_t> bytes) {
  pc::host::UndoReadError error;
  std::optional<pc::host::UndoJournalContents> j =
      pc::host::ParseUndoJournal(bytes, &kFuzzKey, error);
  if (!j && error.text.empty()) fuzz::Fail("a journal is refused without a reason");
  return j;
}

// Whatever the bytes, the reader answers, and what it answers follows from the bytes: every whole
// entry before the first bad one is taken, none after, and a cut keeps a prefix of them.
void CheckReader(std::span<const std::uint8_t> bytes, unsigned cut) {
  std::optional<pc::host::UndoJournalContents> whole = Parse(bytes);
  if (!whole) return;
  const std::size_t header = whole->version == pc::host::kUndoUnsealedVersion
                                 ? pc::host::kUndoUnsealedHeaderBytes
                                 : kUndoHeaderBytes;
  if (bytes.size() < header || whole->ignored_bytes > bytes.size() - header) {
    fuzz::Fail("more bytes are ignored than the journal has past its header");
  }
  for (const pc::host::UndoImage& image : whole->images) {
    if (image.path.empty() || image.path.size() > pc::host::kUndoMaxPath ||
        image.path.find('\0') != std::string::npos) {
      fuzz::Fail("an image entry with an impossible path is taken", image.path);
    }
  }
  for (const pc::host::UndoChange& change : whole->changes) {
    if (change.image >= whole->images.size() || change.old_bytes.empty() ||
        change.old_bytes.size() > pc::host::kUndoMaxChangeBytes ||
        change.offset > UINT64_MAX - change.old_bytes.size()) {
      fuzz::Fail("an impossible change is taken", "offset " + std::to_string(change.offset));
    }
  }
  const std::size_t taken = bytes.size() - whole->ignored_bytes;
  std::optional<pc::host::UndoJournalContents> prefix = Parse(bytes.first(taken));
  if (!prefix || prefix->ignored_bytes != 0 || prefix->changes.size() != whole->changes.size() ||
      prefix->images.size() != whole->images.size()) {
    fuzz::Fail("the entries taken do not read the same on their own");
  }
  const std::size_t at = header + (bytes.size() - header) * cut / 63;
  std::optional<pc::host::UndoJournalContents> shorter = Parse(bytes.first(at));
  if (!shorter || shorter->changes.size() > whole->changes.size()) {
    fuzz::Fail("a journal cut short reads as more than the whole", "at " + std::to_string(at));
  }
  for (std::size_t i = 0; i < shorter->changes.size(); ++i) {
    if (shorter->changes[i].offset != whole->changes[i].offset ||
        shorter->changes[i].old_bytes != whole->changes[i].old_bytes) {
      fuzz::Fail("a journal cut short reads other changes", "change " + std::to_string(i));
    }
  }
}

std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  std::uint8_t chunk[65536];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
    bytes.insert(bytes.end(), chunk, chunk + n);
  ::close(fd);
  return bytes;
}

void WriteAt(const std::string& path, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) !=
                    static_cast<ssize_t>(bytes.size())) {
    fuzz::Fail("the scratch image cannot be written");
  }
  ::close(fd);
}

// A run's changes journaled and made, the journal damaged as the input says, and put back.
void CheckApply(fuzz::Reader& in, bool force) {
  fuzz::ClearScratch();
  const std::string image = fuzz::ScratchFile("disk.img");
  const std::string journal = fuzz::ScratchFile("run.undo");
  fuzz::SparseFile disk = fuzz::ReadDiskImage(in, 1, kMaxSectors);
  disk.WriteTo(image);
  const std::vector<std::uint8_t> first = ReadAll(image);
  const std::uint64_t sectors = first.size() / 512;

  // Each sector written at most once (so that a cut journal says exactly which are put back),
  // the end of each one's entry in the journal, and the bytes written.
  struct Written {
    std::uint64_t lba;
    std::uint64_t entry_end;
  };
  std::vector<Written> written;
  std::vector<bool> used(sectors, false);
  {
    pc::host::UndoJournal undo(journal, "FUZZ");
    const unsigned changes = in.U8() % 8;
    for (unsigned i = 0; i < changes; ++i) {
      const std::uint64_t lba = in.U16() % sectors;
      const std::uint64_t asked = 1 + in.U8() % 3;
      std::vector<std::uint8_t> data(asked * 512);
      in.Bytes(data);
      // Clipped at the end of the image after the bytes are read, so that the input's fields
      // keep their places whatever the image's size.
      const std::uint64_t count = std::min<std::uint64_t>(asked, sectors - lba);
      data.resize(count * 512);
      if (std::any_of(used.begin() + lba, used.begin() + lba + count, [](bool u) { return u; })) {
        continue;
      }
      std::vector<std::uint8_t> old(first.begin() + lba * 512, first.begin() + (lba + count) * 512);
      struct stat st {};
      if (::stat(image.c_str(), &st) != 0) fuzz::Fail("the scratch image is gone");
      if (!undo.Record(st, first.size(), image, lba * 512, old, data, 512)) {
        fuzz::Fail("a journal in the scratch folder cannot be written", undo.failure());
      }
      WriteAt(image, lba * 512, data);
      const std::uint64_t end = ReadAll(journal).size();
      for (std::uint64_t k = 0; k < count; ++k) {
        used[lba + k] = true;
        written.push_back({lba + k, end - (count - 1 - k) * kSectorEntryBytes});
      }
    }
  }
  if (written.empty()) return;
  const std::vector<std::uint8_t> run = ReadAll(image);

  const std::uint8_t damage = in.U8() % 5;
  const std::uint32_t at = in.U32();
  const std::uint8_t value = in.U8();
  std::vector<std::uint8_t> bytes = ReadAll(journal);
  // The whole entries left: all of them, or those that end before the damage.
  std::uint64_t intact = bytes.size();
  std::uint64_t changed_at = UINT64_MAX;
  if (damage == 1) {
    intact = at % (bytes.size() + 1);
    if (::truncate(journal.c_str(), static_cast<off_t>(intact)) != 0) fuzz::Fail("truncate");
  } else if (damage == 2 && value != 0) {
    intact = at % bytes.size();
    bytes[intact] ^= value;
    WriteAt(journal, intact, std::span(bytes).subspan(intact, 1));
  } else if (damage == 3 && value != 0) {
    changed_at = at % run.size();
    const std::uint8_t now = run[changed_at] ^ value;
    WriteAt(image, changed_at, std::span(&now, 1));
  } else if (damage == 4 && value != 0) {
    // A byte past the framing (the header's after its version, an entry's body), changed with its
    // piece's checksum made anew: the checksum holds, the seal cannot.
    const std::vector<Piece> pieces = Pieces(bytes);
    const Piece& piece = pieces[at % pieces.size()];
    const std::size_t first = piece.start + (piece.start == 0 ? kVersionAt + 2 : kBodyAt);
    const std::size_t forged = first + (at >> 8) % (piece.content_end - first);
    bytes[forged] ^= value;
    CloseAnew(bytes, piece, nullptr);
    const std::size_t end = piece.content_end + 2 * kCheckBytes;  // the journal is of version 2
    WriteAt(journal, piece.start, std::span(bytes).subspan(piece.start, end - piece.start));
  }
  const std::vector<std::uint8_t> before = ReadAll(image);

  pc::host::UndoApplied undone = pc::host::ApplyUndoJournal(journal, force);
  const std::vector<std::uint8_t> after = ReadAll(image);
  if (damage == 4 && value != 0) {
    // Refused whole, whatever --force says: not one of its changes is put back.
    if (undone.exit_code != pc::kExitUndoIncomplete || after != before ||
        (undone.err.find(" was not made with your key") == std::string::npos &&
         undone.err.find(" was changed after it was written") == std::string::npos)) {
      fuzz::Fail("a journal changed without the key is used", undone.out + undone.err);
    }
    return;
  }
  if (intact < kUndoHeaderBytes) {
    // Cut short within its header, it is a run killed before its first write: nothing to put
    // back (exit 0); a damaged header is refused. Neither touches the image.
    const int expected = damage == 1 ? 0 : pc::kExitCannotOpen;
    if (undone.exit_code != expected || after != before) {
      fuzz::Fail("a journal without its header is used", undone.out + undone.err);
    }
    return;
  }
  // Each sector whose entry is whole holds its first bytes again, every other one what the run
  // (or the later change) left, unless the later change is in it and --force is not given.
  bool left = false;
  for (std::uint64_t lba = 0; lba < sectors; ++lba) {
    auto entry = std::find_if(written.begin(), written.end(),
                              [&](const Written& w) { return w.lba == lba; });
    const bool undone_here = entry != written.end() && entry->entry_end <= intact;
    const bool overtaken = changed_at / 512 == lba;
    const bool back = undone_here && (!overtaken || force);
    if (undone_here && overtaken && !force &&
        !std::equal(before.begin() + lba * 512, before.begin() + (lba + 1) * 512,
                    first.begin() + lba * 512)) {
      left = true;
    }
    const std::vector<std::uint8_t>& want = back ? first : before;
    if (!std::equal(after.begin() + lba * 512, after.begin() + (lba + 1) * 512,
                    want.begin() + lba * 512)) {
      fuzz::Fail(back ? "a sector of the journal is not put back" : "a sector is wrongly put back",
                 "LBA " + std::to_string(lba) + "\n" + undone.out + undone.err);
    }
  }
  // A changed byte before the last entry is damage, not a write cut short: what the entries
  // from there on hold is left, and the exit code says so. A changed length may look like a
  // cut (the entry then runs past the end), and a cut is never damage.
  const bool said_damaged = undone.out.find(" are damaged (") != std::string::npos;
  const std::size_t changes_at = bytes.size() - written.size() * kSectorEntryBytes;
  const auto in_length = [](std::size_t into_entry) { return into_entry >= 4 && into_entry < 8; };
  const bool changed = damage == 2 && value != 0;
  const bool length_changed =
      in_length(intact - kUndoHeaderBytes) ||
      (intact >= changes_at && in_length((intact - changes_at) % kSectorEntryBytes));
  if (changed && intact + kSectorEntryBytes < bytes.size() && !length_changed && !said_damaged) {
    fuzz::Fail("damage before the last entry is taken for a cut", undone.out);
  }
  if (!changed && said_damaged) fuzz::Fail("a whole or cut journal is called damaged", undone.out);
  if ((undone.exit_code == pc::kExitUndoIncomplete) != (left || said_damaged) ||
      (undone.exit_code != 0 && undone.exit_code != pc::kExitUndoIncomplete)) {
    fuzz::Fail("the exit code does not say what was left", undone.out + undone.err);
  }
  // Undoing twice changes nothing the second time.
  pc::host::UndoApplied again = pc::host::ApplyUndoJournal(journal, force);
  if (ReadAll(image) != after || again.out.find("\n0 put back, ") == std::string::npos) {
    fuzz::Fail("a second undo changes something", again.out + again.err);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  const std::uint8_t mode = in.U8();
  if (mode & 0x01) {
    fuzz::StateHome();
    CheckApply(in, (mode & 0x02) != 0);
  } else {
    // The rest of the mode byte picks where the journal is also read cut short.
    const std::vector<std::uint8_t> bytes =
        (mode & 0x02) != 0 ? Resealed(in.rest())
                           : std::vector<std::uint8_t>(in.rest().begin(), in.rest().end());
    CheckReader(bytes, mode >> 2);
  }
  return 0;
}
