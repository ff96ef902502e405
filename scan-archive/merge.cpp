// One line of the archive report per image: the programs' reports merged into one JSON object.
#include "scan-archive/merge.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "platform/layout/bpb.h"
#include "platform/layout/partition_table.h"

namespace scan {
namespace {

// Length of the UTF-8 sequence that starts at `i`, or 0 when it is not a valid one.
std::size_t Utf8Length(const std::string& text, std::size_t i) {
  // Plain char may be signed, which would make every byte from 80h up negative and fail the range
  // tests below. `i` must be inside the text.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  std::size_t length = 0;
  std::uint32_t code = 0;
  if (c < 0x80) return 1;
  // C0h and C1h could only start overlong forms of ASCII, and bytes 80h to BFh only continue a
  // sequence, so both end in the 0 below.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2, code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3, code = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4, code = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this also keeps the loop below inside
  // the string.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 82h, then 20ACh.
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
  if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
      (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
    return 0;
  }
  return length;
}

// A member of an object, or null (never inserts, never throws).
const Json& At(const Json& object, const char* key) {
  // One lasting null, so that a reference can be returned for a missing member too. A reference to
  // a found member is good only as long as `object` lives unchanged.
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// A missing member or one of another type reads as empty text, so a malformed report cannot throw
// here.
std::string Text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : "";
}

// Where a finding sits, to tell the same finding seen by two runs (trawler's partition record
// is read again for every drive of the disk).
using FindingKey =
    std::tuple<std::string, std::string, std::string, std::string, std::string, std::string>;
// Numbers are compared as their JSON text, and a missing one becomes "null", which keeps it apart
// from sector 0 ("0"). Fields outside the key, such as chs or hidden, do not make a finding a new
// one.
FindingKey KeyOf(const Json& f) {
  return {Text(At(f, "program")),     Text(At(f, "virus")), Text(At(f, "record")),
          At(f, "bios_drive").dump(), At(f, "lba").dump(),  At(f, "address").dump()};
}

std::string RunName(const ProgramRun& run) {
  return run.program + " " + run.drive;
}

// What a run that could not check its record tells about why.
std::vector<std::string> RunErrors(const ProgramRun& run, const std::string& outcome) {
  // The lines come in the order they are added, and the first one of all runs may become the
  // image's `error`, so the time limit is named before its consequences.
  std::vector<std::string> errors;
  const std::string name = RunName(run);
  if (run.timed_out) errors.push_back(name + ": stopped at the time limit");
  if (!run.report) {
    if (run.signal != 0) {
      errors.push_back(name + ": ended by signal " + std::to_string(run.signal));
    } else if (!run.failure.empty()) {
      errors.push_back(name + ": " + run.failure);
    } else if (!run.timed_out) {
      // Said only when nothing better explains the missing report: a signal, a failure text and
      // the time limit each take precedence.
      errors.push_back(name + ": wrote no report (exit code " + std::to_string(run.exit_code) +
                       ")");
    }
    return errors;
  }
  // A finished check needs no reasons, though a time limit noted above is still returned.
  if (outcome == "clean" || outcome == "infected") return errors;
  const Json& listed = At(*run.report, "errors");
  if (listed.is_array()) {
    for (const Json& e : listed) {
      std::string text = name + ": " + Text(At(e, "message"));
      const std::string request = Text(At(e, "request"));
      // The request is left out for host errors. Otherwise source "bios", request "read" and lba
      // 63 would add " (bios read of sector 63)".
      if (!request.empty() && Text(At(e, "source")) != "host") {
        text += " (" + Text(At(e, "source")) + " " + request;
        if (At(e, "lba").is_number()) text += " of sector " + At(e, "lba").dump();
        text += ")";
      }
      errors.push_back(text);
    }
  }
  // Keeps an unfinished check from going without a reason when its report lists none.
  if (errors.empty()) {
    errors.push_back(name + ": not checked (the run ended: " + Text(At(*run.report, "end")) + ")");
  }
  return errors;
}

// ---------------------------------------------------------------------------------------------
// The record scan in the line.

// The DOS version the programs' runs start (the platform's default): what gives a disk's
// partitions their letters.
constexpr std::string_view kDosVersion = "DOS 6.22";

Json PartitionJson(const std::optional<RecordPartition>& p) {
  if (!p) return nullptr;
  Json j = Json::object();
  j["index"] = p->index;
  j["type"] = p->type ? Json(*p->type) : Json(nullptr);
  if (!p->type_guid.empty()) j["type_guid"] = p->type_guid;
  return j;
}

Json BootCodeJson(const std::optional<bootcode::Identification>& code) {
  if (!code) return nullptr;
  Json j = Json::object();
  j["sha256"] = code->sha256;
  j["name"] = code->name ? Json(*code->name) : Json(nullptr);
  j["kind"] = bootcode::CodeKindName(code->kind);
  // The family an entry of one's own for an unknown program names (README "Naming boot
  // programs").
  j["family"] = code->family;
  return j;
}

// What a record's code did, kept short: a line holds every record of an image, and a researcher
// wants the gist; the first few of each list, then how many there were.
constexpr std::size_t kListedCalls = 20;
constexpr std::size_t kListedWrites = 8;
constexpr std::size_t kListedVectors = 16;
constexpr std::size_t kListedCopies = 8;
constexpr std::size_t kListedText = 1024;  // bytes of the escaped text

std::string AndMore(std::uint64_t more) {
  return "and " + std::to_string(more) + " more";
}

Json DiskAddressJson(const bootcode::PlainDiskAddress& a) {
  Json j = Json::object();
  j["drive"] = a.drive;
  j["extended"] = a.extended;
  if (!a.extended) {
    j["cylinder"] = a.cylinder;
    j["head"] = a.head;
    j["sector"] = a.sector;
  }
  j["lba"] = a.on_disk || a.extended ? Json(a.lba) : Json(nullptr);
  j["on_disk"] = a.on_disk;
  j["count"] = a.count;
  j["buffer"] = a.buffer;
  return j;
}

// The first `listed` of `items` as `to_json` makes them.
template <typename T, typename F>
Json FirstOf(const std::vector<T>& items, std::size_t listed, F to_json) {
  Json list = Json::array();
  for (std::size_t i = 0; i < items.size() && i < listed; ++i) list.push_back(to_json(items[i]));
  return list;
}

Json BehaviourJson(const std::optional<bootcode::PlainBehaviour>& b) {
  if (!b) return nullptr;
  Json j = Json::object();
  j["end"] = b->end;
  j["end_text"] = b->end_text;
  j["instructions"] = b->instructions;
  j["resident"] = b->resident;
  j["base_memory_start_kb"] = b->base_memory_start_kb;
  j["base_memory_end_kb"] = b->base_memory_end_kb;
  // Each call as its one line, which gives a disk call's C/H/S or LBA.
  Json calls = FirstOf(b->bios_calls, kListedCalls,
                       [](const bootcode::PlainBiosCall& c) { return Json(c.summary); });
  if (b->bios_call_count > calls.size())
    calls.push_back(AndMore(b->bios_call_count - calls.size()));
  j["bios_calls"] = std::move(calls);
  j["bios_call_count"] = b->bios_call_count;
  j["disk_writes"] = FirstOf(b->disk_writes, kListedWrites, [](const bootcode::PlainDiskWrite& w) {
    Json wj = DiskAddressJson(w.address);
    wj["kind"] = w.kind;
    wj["copies_record"] = w.copies_record;
    wj["same_as_disk"] = w.same_as_disk;
    return wj;
  });
  j["disk_write_count"] = b->disk_write_count;
  // Cut between the escapes of EscapedText (a doubled backslash, \xHH), never inside one.
  std::size_t cut = 0;
  while (cut < b->text.size()) {
    std::size_t next = cut + 1;
    if (b->text[cut] == '\\' && cut + 1 < b->text.size()) {
      next = cut + (b->text[cut + 1] == 'x' ? 4 : 2);
    }
    if (next > kListedText) break;
    cut = next;
  }
  std::string text = b->text.substr(0, cut);
  if (b->text.size() > text.size()) {
    text += " [" + AndMore(b->text.size() - text.size()) + " bytes]";
  }
  j["text"] = std::move(text);
  j["vectors"] = FirstOf(b->vectors, kListedVectors, [](const bootcode::PlainVector& v) {
    return Json{{"number", v.number},
                {"kind", v.kind},
                {"before", v.before},
                {"after", v.after},
                {"target", v.target}};
  });
  j["vector_count"] = b->vectors.size();
  j["copies"] = FirstOf(b->copies, kListedCopies, [](const bootcode::PlainCopy& c) {
    return Json{
        {"address", c.address}, {"differing_bytes", c.differing_bytes}, {"from_disk", c.from_disk}};
  });
  j["copy_count"] = b->copies.size();
  return j;
}

Json RecordsJson(const std::vector<Record>& records) {
  Json list = Json::array();
  for (const Record& r : records) {
    Json j = Json::object();
    j["bios_drive"] = r.bios_drive;
    j["lba"] = r.lba ? Json(*r.lba) : Json(nullptr);
    j["kind"] = KindName(r.kind);
    j["partition"] = PartitionJson(r.partition);
    j["checked"] = r.checked;
    j["why_not"] = r.checked ? Json(nullptr) : Json(r.why_not);
    j["sha256"] = r.sha256.empty() ? Json(nullptr) : Json(r.sha256);
    Json findings = Json::array();
    for (const RecordFinding& f : r.findings) {
      Json fj = Json::object();
      fj["virus"] = f.virus;
      fj["recogniser"] = f.recogniser;
      fj["signature_offset"] = f.offset;
      fj["hidden_lba"] = f.hidden_lba ? Json(*f.hidden_lba) : Json(nullptr);
      findings.push_back(std::move(fj));
    }
    for (const RuleMatch& m : r.rule_matches) {
      Json fj = Json::object();
      fj["program"] = "rules";
      fj["rule"] = m.rule;
      fj["tags"] = m.tags;
      fj["signature_offset"] = m.offset ? Json(*m.offset) : Json(nullptr);
      findings.push_back(std::move(fj));
    }
    j["findings"] = std::move(findings);
    j["boot_code"] = BootCodeJson(r.boot_code);
    j["behaviour"] = BehaviourJson(r.behaviour);
    list.push_back(std::move(j));
  }
  return list;
}

// "sector 36864", "the boot record of partition 3 (sector 36864)".
std::string RecordText(const Record& r) {
  const std::string sector = r.lba ? "sector " + std::to_string(*r.lba) : "another drive";
  const std::string part = r.partition ? " of partition " + std::to_string(r.partition->index) : "";
  switch (r.kind) {
    case RecordKind::kPartitionRecord:
      return "the partition record (" + sector + ")";
    case RecordKind::kExtendedRecord:
      return "the extended record " + sector + part;
    case RecordKind::kBootRecord:
      return r.partition ? "the boot record" + part + " (" + sector + ")" : "the boot sector";
    case RecordKind::kGptEntry:
      return "the first sector of GPT partition " +
             std::to_string(r.partition ? r.partition->index : 0) + " (" + sector + ")";
    case RecordKind::kBackupBootRecord:
      return "the backup boot record" + part + " (" + sector + ")";
    case RecordKind::kTrack0:
      return "track 0's " + sector;
    case RecordKind::kHiddenBlock:
      return "the hidden block at " + sector;
  }
  return sector;
}

std::string TypeText(std::uint8_t type) {
  if (pc::layout::IsFat32Partition(type)) return "FAT32";
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return std::string("a partition of type ") + kDigits[type >> 4] + kDigits[type & 0x0F] + "h";
}

// Why the programs' runs and the record scan disagree about an image, one line each.
class Disagreements {
 public:
  Disagreements(const std::vector<ProgramRun>& runs, const Json& findings,
                const std::vector<Record>& records, std::optional<std::uint8_t> media)
      : runs_(runs), findings_(findings), records_(records), media_(media) {
    LetterPartitions();
  }

  std::vector<std::string> Notes() {
    for (const Record& r : records_) {
      for (const RecordFinding& f : r.findings) {
        if (!SeenByProgram(f.recogniser, f.virus, r)) Add(WhyMissed(r, f));
      }
    }
    for (const Json& f : findings_) {
      if (Text(At(f, "record")) == "memory") continue;
      if (!SeenByRecordScan(f)) {
        Add(Text(At(f, "program")) + " found " + Text(At(f, "virus")) + " in sector " +
            At(f, "lba").dump() + " of BIOS drive " + At(f, "bios_drive").dump() +
            ", where the record scan found nothing");
      }
    }
    return notes_;
  }

 private:
  void Add(std::string note) {
    if (std::find(notes_.begin(), notes_.end(), note) == notes_.end()) notes_.push_back(note);
  }

  bool SeenByProgram(const std::string& program, const std::string& virus, const Record& r) const {
    return std::any_of(findings_.begin(), findings_.end(), [&](const Json& f) {
      return Text(At(f, "program")) == program && Text(At(f, "virus")) == virus &&
             At(f, "bios_drive") == Json(r.bios_drive) && r.lba && At(f, "lba") == Json(*r.lba);
    });
  }

  bool SeenByRecordScan(const Json& f) const {
    return std::any_of(records_.begin(), records_.end(), [&](const Record& r) {
      if (!r.lba || At(f, "lba") != Json(*r.lba) || At(f, "bios_drive") != Json(r.bios_drive)) {
        return false;
      }
      // A record the scan could not read says nothing either way.
      if (!r.checked) return true;
      return std::any_of(r.findings.begin(), r.findings.end(), [&](const RecordFinding& rf) {
        return rf.recogniser == Text(At(f, "program")) && rf.virus == Text(At(f, "virus"));
      });
    });
  }

  const ProgramRun* RunOf(const std::string& program, const std::string& drive) const {
    for (const ProgramRun& run : runs_) {
      if (run.program == program && run.drive == drive) return &run;
    }
    return nullptr;
  }

  // What a run that read the record but did not find the virus has to say for itself.
  std::string RunMissed(const ProgramRun& run, const Record& r, const RecordFinding& f) const {
    const std::string name = RunName(run);
    const std::string outcome = run.report ? Text(At(*run.report, "outcome")) : "error";
    if (outcome == "clean" || outcome == "infected") {
      return name + " read " + RecordText(r) + " and did not find " + f.virus +
             ", which the record scan found there";
    }
    const std::vector<std::string> errors = RunErrors(run, outcome);
    std::string why = errors.empty() ? "its run ended: " + outcome : errors.front();
    if (why.rfind(name + ": ", 0) == 0) why = why.substr(name.size() + 2);
    // trawler takes a drive whose boot sector gives F8h for a fixed disk (mkfs.fat gives it to
    // 160K, 180K and 320K diskettes) and reads its partition record instead.
    if (run.program == "trawler" && r.bios_drive < 0x80 && media_ == pc::layout::kMediaFixedDisk) {
      why =
          "its media byte F8h is a fixed disk's, so trawler read the partition record of a "
          "fixed disk, which there is not (" +
          why + ")";
    }
    return name + " did not check " + RecordText(r) + ": " + why;
  }

  std::string WhyMissed(const Record& r, const RecordFinding& f) const {
    const bool fixed = r.bios_drive >= 0x80;
    const std::string first = fixed ? "C:" : "A:";
    const ProgramRun* run = RunOf(f.recogniser, first);
    const std::string name = f.recogniser + " " + first;
    const bool first_sector = r.lba && *r.lba == 0;
    if (run == nullptr) return f.recogniser + " did not run over the image";
    if (first_sector) return RunMissed(*run, r, f);
    if (f.recogniser != "trawler") {
      return name +
             " reads only the first sector of the disk (cylinder 0, head 0, sector 1), not " +
             RecordText(r) + " where the record scan found " + f.virus;
    }
    const std::string found = ", where the record scan found " + f.virus;
    switch (r.kind) {
      case RecordKind::kBootRecord:
        break;
      case RecordKind::kGptEntry:
        return name + " did not read partition " + std::to_string(r.partition->index) + ": " +
               std::string(kDosVersion) + " reads no GPT" + found;
      case RecordKind::kExtendedRecord:
      case RecordKind::kTrack0:
      case RecordKind::kBackupBootRecord:
      case RecordKind::kHiddenBlock:
      case RecordKind::kPartitionRecord:
        return "trawler reads only the partition record and the boot records of DOS drives, not " +
               RecordText(r) + found;
    }
    if (!r.partition || !r.partition->type) return name + " did not read " + RecordText(r) + found;
    const std::uint8_t type = *r.partition->type;
    const std::string partition = "partition " + std::to_string(r.partition->index);
    if (!pc::layout::IsFatPartition(type)) {
      return name + " did not read " + partition + ": " + std::string(kDosVersion) + " gives " +
             TypeText(type) + " no letter" + found;
    }
    const auto letter = letters_.find(r.partition->index);
    if (letter == letters_.end()) {
      return "no trawler run read " + partition + ": DOS gave it no letter that the runs name" +
             found;
    }
    if (const ProgramRun* lettered = RunOf("trawler", letter->second)) {
      return RunMissed(*lettered, r, f);
    }
    return "trawler takes the drives A: to E: only: " + partition + " (" + letter->second +
           ") was not read" + found;
  }

  // The letters DOS gave the disk's FAT partitions, as the first trawler run over it names them,
  // matched to the partitions in the order DOS hands them out: the first primary one, the logical
  // ones of the chain, then the other primary ones. None when the counts disagree.
  void LetterPartitions() {
    const ProgramRun* run = RunOf("trawler", "C:");
    if (run == nullptr || !run->report) return;
    std::vector<std::string> letters;
    const Json& drives = At(*run->report, "drives");
    if (!drives.is_array()) return;
    for (const Json& d : drives) {
      if (At(d, "bios_drive") != Json(0x80) || !At(d, "dos_letters").is_array()) continue;
      for (const Json& l : At(d, "dos_letters")) letters.push_back(Text(l));
    }
    std::vector<unsigned> primary, logical;
    for (const Record& r : records_) {
      if (r.kind != RecordKind::kBootRecord || !r.partition || !r.partition->type ||
          !pc::layout::IsFatPartition(*r.partition->type)) {
        continue;
      }
      (r.partition->index <= pc::layout::kPartitionEntryCount ? primary : logical)
          .push_back(r.partition->index);
    }
    std::vector<unsigned> order;
    if (!primary.empty()) order.push_back(primary.front());
    order.insert(order.end(), logical.begin(), logical.end());
    if (primary.size() > 1) order.insert(order.end(), primary.begin() + 1, primary.end());
    if (order.size() != letters.size()) return;
    for (std::size_t i = 0; i < order.size(); ++i) letters_[order[i]] = letters[i];
  }

  const std::vector<ProgramRun>& runs_;
  const Json& findings_;
  const std::vector<Record>& records_;
  std::optional<std::uint8_t> media_;
  std::map<unsigned, std::string> letters_;
  std::vector<std::string> notes_;
};

// trawler takes a diskette whose boot sector gives F8h, a fixed disk's media byte, for a fixed
// disk (mkfs.fat writes it on superfloppies and on the diskette sizes it knows no format for) and
// reads the partition record of BIOS drive 80h, which the check of a diskette has not: such a
// run says nothing of the diskette, and only then does this hold. The diskette's boot record was
// read by the record scan with trawler's own recogniser, so the line rests on that.
bool ReadOnlyAnAbsentFixedDisk(const ProgramRun& run, const ImageFacts& facts) {
  if (run.program != "trawler" || facts.medium != "diskette" ||
      facts.media != pc::layout::kMediaFixedDisk || !run.report || run.timed_out) {
    return false;
  }
  if (Text(At(*run.report, "outcome")) != "not-checked") return false;
  const Json& errors = At(*run.report, "errors");
  if (!errors.is_array() || errors.empty()) return false;
  for (const Json& e : errors) {
    if (Text(At(e, "source")) != "int13" || At(e, "bios_drive") != Json(0x80)) return false;
  }
  return std::any_of(facts.records.begin(), facts.records.end(), [](const Record& r) {
    return r.kind == RecordKind::kBootRecord && r.bios_drive == 0 && r.lba == 0u && r.checked;
  });
}

}  // namespace

// Empty text counts as valid.
bool IsUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = Utf8Length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Makes any path fit for a JSON string: valid sequences are kept and each stray byte becomes a
// two-byte character. Byte E9h becomes C3 A9, which is U+00E9. The result is for reading only,
// since a path that really holds U+00E9 gives the same text.
std::string PathText(const std::string& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size();) {
    const std::size_t n = Utf8Length(path, i);
    if (n != 0) {
      out.append(path, i, n);
      i += n;
    } else {
      // U+0080 to U+00FF, the byte's own value as a code point.
      const unsigned char c = static_cast<unsigned char>(path[i]);
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
      ++i;
    }
  }
  return out;
}

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
  }
  return out;
}

// The reverse of PutPath. path_hex is preferred because it holds the exact bytes ("e9" is 14 * 16
// + 9 = E9h), while `path` may have been altered for display. Damaged hex gives no path at all
// instead of falling back to `path`, which could name another file.
std::optional<std::string> LinePath(const Json& line) {
  if (!line.is_object()) return std::nullopt;
  const auto hex = line.find("path_hex");
  if (hex != line.end() && hex->is_string()) {
    const std::string digits = hex->get<std::string>();
    if (digits.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
      const auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      const int high = value(digits[i]), low = value(digits[i + 1]);
      if (high < 0 || low < 0) return std::nullopt;
      bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
  }
  const auto path = line.find("path");
  if (path != line.end() && path->is_string()) return path->get<std::string>();
  return std::nullopt;
}

static void PutPath(Json& line, const std::string& key, const std::string& path) {
  line[key] = PathText(path);
  if (!IsUtf8(path)) line[key + "_hex"] = Hex(path);
}

Json MergeImage(const ImageFacts& facts, const std::vector<ProgramRun>& runs) {
  Json line = Json::object();
  PutPath(line, "path", facts.path);
  if (facts.target) {
    PutPath(line, "target", *facts.target);
  } else {
    line["target"] = nullptr;
  }
  line["size"] = facts.size ? Json(*facts.size) : Json(nullptr);
  line["medium"] = facts.medium.empty() ? Json(nullptr) : Json(facts.medium);
  line["format"] = facts.format.empty() ? Json(nullptr) : Json(facts.format);
  if (facts.memory) {
    line["memory"] = PathText(*facts.memory);
  } else {
    line["memory"] = nullptr;
  }
  for (const auto& [key, value] : facts.hashes.items()) line[key] = value;

  Json findings = Json::array();
  std::set<FindingKey> seen;
  std::vector<std::string> errors;
  if (!facts.error.empty()) errors.push_back(facts.error);
  bool host_error = !facts.error.empty();
  bool unchecked = false;
  std::vector<std::string> absent_fixed_disk;  // notes of trawler's runs that read no diskette
  Json reports = Json::array();
  for (const ProgramRun& run : runs) {
    std::string outcome = "error";
    if (run.report && run.report->is_object()) {
      outcome = Text(At(*run.report, "outcome"));
      const Json& listed = At(*run.report, "findings");
      if (listed.is_array()) {
        for (const Json& f : listed) {
          if (!f.is_object()) continue;
          Json merged = Json::object();
          merged["program"] = run.program;
          merged["virus"] = At(f, "virus");
          merged["record"] = At(f, "record");
          merged["bios_drive"] = At(f, "bios_drive");
          merged["dos_letter"] = At(f, "dos_letter");
          merged["lba"] = At(f, "lba");
          merged["chs"] = At(f, "chs");
          merged["signature_offset"] = At(f, "signature_offset");
          merged["address"] = At(f, "address");
          merged["hidden"] = At(f, "hidden");
          if (seen.insert(KeyOf(merged)).second) findings.push_back(std::move(merged));
        }
      }
    }
    const bool absent = ReadOnlyAnAbsentFixedDisk(run, facts);
    if (absent) {
      absent_fixed_disk.push_back(
          RunName(run) +
          " read the partition record of fixed disk 80h, which there is not, and not the "
          "diskette: its boot sector gives media descriptor F8h, a fixed disk's; the record scan "
          "checked the diskette's boot record with trawler's recogniser");
    } else if (outcome == "error" || !run.report || run.timed_out) {
      host_error = true;
    } else if (outcome != "clean" && outcome != "infected" && outcome != "repaired" &&
               outcome != "partly-repaired") {
      unchecked = true;
    }
    if (!absent) {
      for (std::string& e : RunErrors(run, outcome)) errors.push_back(std::move(e));
    }

    Json entry = Json::object();
    entry["program"] = run.program;
    entry["drive"] = run.drive;
    entry["exit_code"] = run.exit_code >= 0 ? Json(run.exit_code) : Json(nullptr);
    entry["report"] = run.report ? *run.report : Json(nullptr);
    reports.push_back(std::move(entry));
  }
  bool record_found = false;
  for (const Record& r : facts.records) {
    record_found = record_found || !r.findings.empty() ||
                   std::any_of(r.rule_matches.begin(), r.rule_matches.end(),
                               [](const RuleMatch& m) { return !m.advice(); });
    if (r.checked) continue;
    unchecked = true;
    errors.push_back("record scan: " + RecordText(r) + " was not checked: " + r.why_not);
  }
  if (!findings.empty() || record_found) {
    line["outcome"] = "infected";
  } else if (host_error) {
    line["outcome"] = "error";
  } else if (unchecked) {
    line["outcome"] = "not-checked";
  } else {
    line["outcome"] = "clean";
  }
  std::vector<std::string> notes = facts.notes;
  notes.insert(notes.end(), absent_fixed_disk.begin(), absent_fixed_disk.end());
  for (std::string& n : Disagreements(runs, findings, facts.records, facts.media).Notes()) {
    notes.push_back(std::move(n));
  }
  line["findings"] = std::move(findings);
  line["records"] = RecordsJson(facts.records);
  line["error"] = errors.empty() ? Json(nullptr) : Json(errors.front());
  line["errors"] = errors;
  line["notes"] = notes;
  line["reports"] = std::move(reports);
  return line;
}

// A line for an image without any program run, shaped like the others because it goes through
// MergeImage. `why` must not be empty: it alone makes the outcome "error" instead of "clean".
Json LostImage(const std::string& path, std::optional<std::uint64_t> size, const std::string& why) {
  ImageFacts facts;
  facts.path = path;
  facts.size = size;
  facts.error = why;
  return MergeImage(facts, {});
}

}  // namespace scan
