// The report's JSON object, its outcome word, and its writing as an OutputFile.
#include "platform/run/report.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "platform/api/console.h"
#include "platform/host/media/host_file.h"
#include "platform/run/json_writer.h"
#include "platform/run/machine_run.h"
#include "platform/run/recorded_disk.h"
#include "platform/run/replaced_code.h"

namespace pc::host {
namespace {

constexpr std::uint8_t kDosLetters = 26;

std::string Iso8601(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string HexBytes(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

// A host path: as text, and as its bytes too when it is not UTF-8.
void PathMembers(JsonWriter& j, const std::string& path) {
  j.Member("path", path);
  if (!IsUtf8(path)) {
    j.Key("path_hex");
    j.String(HexBytes(std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size())));
  }
}

template <typename T>
void Optional(JsonWriter& j, std::string_view name, const std::optional<T>& value) {
  j.Key(name);
  if (value) {
    j.Unsigned(*value);
  } else {
    j.Null();
  }
}

void Letter(JsonWriter& j, std::string_view name, const std::optional<char>& letter) {
  j.Key(name);
  if (letter) {
    j.String(std::string(1, *letter) + ":");
  } else {
    j.Null();
  }
}

void Chs(JsonWriter& j, std::string_view name, const std::optional<ChsAddress>& chs) {
  j.Key(name);
  if (!chs) {
    j.Null();
    return;
  }
  j.BeginObject();
  j.MemberNumber("cylinder", chs->cylinder);
  j.MemberNumber("head", chs->head);
  j.MemberNumber("sector", chs->sector);
  j.EndObject();
}

void Drives(JsonWriter& j, const Machine& m) {
  j.Key("drives");
  j.BeginArray();
  for (const DriveSlot& slot : kDriveSlots) {
    const std::uint8_t bios = slot.bios_drive;
    const DiskMedium* image = m.Drive(bios);
    if (image == nullptr) continue;
    j.BeginObject();
    j.MemberNumber("bios_drive", bios);
    j.Key("dos_letters");
    j.BeginArray();
    for (std::uint8_t index = 0; m.dos && index < kDosLetters; ++index) {
      std::optional<dos::DosDrives::Place> p = m.dos->VolumePlace(index);
      if (p && !p->substituted && p->bios_drive == bios) {
        j.String(std::string(1, static_cast<char>('A' + index)) + ":");
      }
    }
    j.EndArray();
    PathMembers(j, image->path());
    j.Member("kind", MediumKind(*image));
    j.Key("size");
    j.Unsigned(image->sector_count() * kSectorSize);
    j.Key("sectors");
    j.Unsigned(image->sector_count());
    struct stat st {};
    j.Key("file_size");
    if (::stat(image->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      j.Unsigned(static_cast<std::uint64_t>(st.st_size));
    } else {
      j.Null();
    }
    j.Key("geometry");
    j.BeginObject();
    j.MemberNumber("cylinders", image->geometry().cylinders);
    j.MemberNumber("heads", image->geometry().heads);
    j.MemberNumber("sectors", image->geometry().sectors);
    j.EndObject();
    j.Key("read_only");
    j.Bool(m.read_only);
    j.EndObject();
  }
  j.EndArray();
}

void Findings(JsonWriter& j, const RunRecord& record) {
  j.Key("findings");
  j.BeginArray();
  for (const RecordedFinding& f : record.findings) {
    j.BeginObject();
    j.Key("virus");
    j.Cp437(f.virus);
    j.Member("record", f.record);
    Optional(j, "bios_drive", f.bios_drive);
    Letter(j, "dos_letter", f.dos_letter);
    Optional(j, "lba", f.lba);
    Chs(j, "chs", f.chs);
    j.Key("signature_offset");
    j.Unsigned(f.signature_offset);
    Optional(j, "address", f.address);
    j.Key("hidden");
    if (f.hidden) {
      j.BeginObject();
      j.MemberNumber("bios_drive", f.hidden->bios_drive);
      Chs(j, "chs", f.hidden->chs);
      Optional(j, "lba", f.hidden->lba);
      j.MemberNumber("count", f.hidden->count);
      j.EndObject();
    } else {
      j.Null();
    }
    j.Key("removed");
    j.Bool(Removed(record, f));
    j.EndObject();
  }
  j.EndArray();
}

void Questions(JsonWriter& j, const RunRecord& record, RunEnd end) {
  j.Key("questions");
  j.BeginArray();
  for (std::size_t i = 0; i < record.questions.size(); ++i) {
    const RecordedQuestion& q = record.questions[i];
    std::vector<std::string> keys = q.keys;
    // Ctrl-Break at the last wait ends the run without a key for the program.
    const bool last = i + 1 == record.questions.size();
    if (last && keys.empty() && end == RunEnd::CtrlBreak) keys.push_back("{Ctrl-Break}");
    j.BeginObject();
    j.Key("prompt");
    j.Cp437(q.prompt);
    j.MemberNumber("row", q.row);
    j.MemberNumber("column", q.column);
    j.Key("keys");
    j.BeginArray();
    for (const std::string& k : keys) j.String(k);
    j.EndArray();
    j.Key("answer");
    if (keys.empty()) {
      j.Null();
    } else {
      j.String(keys.back());
    }
    j.EndObject();
  }
  j.EndArray();
}

// What a write to a record replaced: the boot program the catalogue names in the sector before.
void Replaced(JsonWriter& j, const ReplacedRecord* r) {
  j.Key("replaced");
  if (r == nullptr) {
    j.Null();
    return;
  }
  j.BeginObject();
  j.Member("record", ReplacedRecordWord(*r));
  j.Member("sha256", r->code.sha256);
  j.Key("name");
  if (r->code.name) {
    j.String(*r->code.name);
  } else {
    j.Null();
  }
  j.Member("kind", bootcode::CodeKindName(r->code.kind));
  j.Member("family", r->code.family);
  j.Key("dos");
  j.Bool(r->dos);
  j.EndObject();
}

void Writes(JsonWriter& j, const RunRecord& record, const std::vector<ReplacedRecord>& replaced) {
  j.Key("writes");
  j.BeginObject();
  j.Key("sectors");
  j.BeginArray();
  for (std::size_t i = 0; i < record.sector_writes.size(); ++i) {
    const RecordedSectorWrite& w = record.sector_writes[i];
    j.BeginObject();
    j.MemberNumber("bios_drive", w.bios_drive);
    j.Key("lba");
    j.Unsigned(w.lba);
    j.Member("service", w.service);
    j.MemberNumber("status", w.status);
    j.Key("ok");
    j.Bool(w.status == 0);
    for (const auto& [name, digest] : {std::pair{"before", &w.before}, {"after", &w.after}}) {
      j.Key(name);
      if (*digest) {
        j.String(**digest);
      } else {
        j.Null();
      }
    }
    const auto r = std::find_if(replaced.begin(), replaced.end(),
                                [&](const ReplacedRecord& r) { return r.write == i; });
    Replaced(j, r != replaced.end() ? &*r : nullptr);
    j.EndObject();
  }
  j.EndArray();
  j.Key("memory");
  j.BeginArray();
  for (const RecordedMemoryWrite& w : record.memory_writes) {
    j.BeginObject();
    j.MemberNumber("address", w.address);
    j.Member("before", HexBytes(w.before));
    j.Member("after", HexBytes(w.after));
    j.Member("result", w.result);
    j.EndObject();
  }
  j.EndArray();
  j.Key("files");
  j.BeginArray();
  for (const std::string& name : record.files) {
    const std::string path = record.cwd.empty() ? name : record.cwd + "/" + name;
    std::optional<FileDigest> digest = Sha256File(path);
    if (!digest) continue;  // removed again (a temporary file), or renamed away
    j.BeginObject();
    j.Member("name", name);
    PathMembers(j, path);
    j.Key("size");
    j.Unsigned(digest->size);
    j.Member("sha256", DigestHex(digest->digest));
    j.EndObject();
  }
  j.EndArray();
  j.EndObject();
}

void Errors(JsonWriter& j, const std::vector<RecordedError>& errors) {
  for (const RecordedError& e : errors) {
    j.BeginObject();
    j.Member("source", e.source);
    j.Member("request", e.request);
    Optional(j, "bios_drive", e.bios_drive);
    Letter(j, "dos_letter", e.dos_letter);
    Optional(j, "lba", e.lba);
    Optional(j, "status", e.status);
    j.Member("message", e.message);
    j.EndObject();
  }
}

void Screen(JsonWriter& j, const Machine* m) {
  j.Key("screen");
  if (m == nullptr || !m->console) {
    j.Null();
    return;
  }
  const std::vector<Cell> cells = m->console->cells();
  j.BeginArray();
  for (int row = 0; row < kScreenRows; ++row) {
    std::string text;
    for (int column = 0; column < kScreenColumns; ++column) {
      const std::size_t at = static_cast<std::size_t>(row * kScreenColumns + column);
      text += static_cast<char>(at < cells.size() ? cells[at].ch : ' ');
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    j.Cp437(text);
  }
  j.EndArray();
}

bool Overlaps(std::uint32_t a, std::size_t a_length, std::uint32_t b, std::size_t b_length) {
  return a < b + b_length && b < a + a_length;
}

}  // namespace

std::string_view RunEndWord(RunEnd end) {
  switch (end) {
    case RunEnd::Program:
      return "program";
    case RunEnd::Abort:
      return "abort";
    case RunEnd::CtrlBreak:
      return "ctrl-break";
    case RunEnd::KeysUsedUp:
      return "keys-used-up";
    case RunEnd::WarmReboot:
      return "warm-reboot";
    case RunEnd::HostError:
      return "host-error";
  }
  return "host-error";
}

bool Removed(const RunRecord& record, const RecordedFinding& f) {
  if (f.address) {
    const std::uint32_t at = *f.address + static_cast<std::uint32_t>(f.signature_offset);
    return std::any_of(record.memory_writes.begin(), record.memory_writes.end(),
                       [&](const RecordedMemoryWrite& w) {
                         return w.sequence > f.sequence && w.result == "stored" &&
                                Overlaps(w.address, w.before.size(), at, f.signature_length);
                       });
  }
  if (!f.bios_drive || !f.lba) return false;
  return std::any_of(
      record.sector_writes.begin(), record.sector_writes.end(), [&](const RecordedSectorWrite& w) {
        return w.sequence > f.sequence && w.status == 0 && w.bios_drive == *f.bios_drive &&
               w.medium == f.medium && w.lba == *f.lba;
      });
}

std::string Outcome(const RunRecord& record, RunEnd end) {
  if (end == RunEnd::HostError) return "error";
  if (!record.findings.empty()) {
    const auto removed =
        std::count_if(record.findings.begin(), record.findings.end(),
                      [&](const RecordedFinding& f) { return Removed(record, f); });
    if (removed == static_cast<std::ptrdiff_t>(record.findings.size())) return "repaired";
    return removed > 0 ? "partly-repaired" : "infected";
  }
  const bool ended_itself = end == RunEnd::Program || end == RunEnd::WarmReboot;
  if (ended_itself && record.AnySectorRead() && !record.AnyReadFailedLast()) return "clean";
  return "not-checked";
}

std::string BuildReport(const ReportInput& in) {
  static const RunRecord kNothing;
  const RunRecord& record = in.machine != nullptr ? in.machine->record : kNothing;
  JsonWriter j;
  j.BeginObject();
  j.MemberNumber("schema", kReportSchema);
  j.Member("program", in.program);
  j.Member("version", in.version);
  j.Key("arguments");
  j.BeginArray();
  for (const std::string& a : in.arguments) j.String(a);
  j.EndArray();
  j.Key("command_tail");
  if (in.command_tail) {
    j.Cp437(*in.command_tail);
  } else {
    j.Null();
  }
  j.Key("read_only");
  j.Bool(in.read_only);
  j.Member("started", Iso8601(in.started));
  j.Member("ended", Iso8601(in.ended));
  j.MemberNumber("exit_code", in.exit_code);
  j.Member("end", RunEndWord(in.end));
  j.Member("outcome", Outcome(record, in.end));
  if (in.machine != nullptr) {
    Drives(j, in.machine->machine);
  } else {
    j.Key("drives");
    j.BeginArray();
    j.EndArray();
  }
  j.Key("memory");
  if (in.machine != nullptr && in.machine->machine.memory && !in.memory_path.empty()) {
    j.BeginObject();
    PathMembers(j, in.memory_path);
    j.MemberNumber("base_memory_kb", in.machine->machine.memory->BaseMemoryKb());
    j.Key("read_only");
    j.Bool(in.read_only);
    j.EndObject();
  } else {
    j.Null();
  }
  Findings(j, record);
  Questions(j, record, in.end);
  Writes(j, record,
         in.machine != nullptr ? ReplacedRecords(*in.machine) : std::vector<ReplacedRecord>{});
  j.Key("errors");
  j.BeginArray();
  Errors(j, record.errors);
  Errors(j, in.host_errors);
  j.EndArray();
  Screen(j, in.machine != nullptr ? &in.machine->machine : nullptr);
  j.EndObject();
  return j.text() + "\n";
}

ReportFile::ReportFile(std::string path, std::function<int(std::string_view)> fault)
    : path_(std::move(path)), fault_(std::move(fault)) {}

ReportFile::~ReportFile() = default;

std::optional<HostError> ReportFile::Begin() {
  OutputOptions options;
  options.exit_code = kExitReportFailed;
  options.words[OutputStep::kDirectory] = "names a folder, not a file";
  options.words[OutputStep::kOpen] = "cannot open";
  options.words[OutputStep::kTemporary] = "cannot create a temporary file";
  options.words[OutputStep::kWrite] = "cannot write";
  options.words[OutputStep::kFlush] = "cannot flush";
  options.words[OutputStep::kClose] = "cannot close";
  options.words[OutputStep::kRename] = "cannot rename the temporary file";
  options.words[OutputStep::kFolder] =
      "the report is written, but its folder could not be flushed to the disk";
  if (fault_) {
    options.fault = [fault = fault_](std::string_view step) {
      return fault("report " + std::string(step));
    };
  }
  HostError failed;
  file_ = OutputFile::Create(path_, failed, std::move(options));
  if (file_ == nullptr) return HostError{kExitReportFailed, "--report " + failed.text};
  return std::nullopt;
}

std::optional<HostError> ReportFile::Commit(std::string_view text) {
  if (file_ == nullptr)
    return HostError{kExitReportFailed, "--report " + path_ + ": no temporary file"};
  std::optional<HostError> failed = file_->Write(text);
  if (!failed) failed = file_->Commit();
  file_.reset();
  if (failed) return HostError{kExitReportFailed, "--report " + failed->text};
  return std::nullopt;
}

}  // namespace pc::host
