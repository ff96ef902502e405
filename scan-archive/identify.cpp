// The boot program of each record and the user's rules over it.
#include "scan-archive/identify.h"

#include "platform/layout/partition_table.h"
#include "scan-archive/rules.h"

namespace scan {

RecordIdentity::RecordIdentity(bootcode::Catalogue catalogue,
                               std::unique_ptr<const UserRules> rules)
    : catalogue_(std::move(catalogue)), rules_(std::move(rules)) {}

RecordIdentity::~RecordIdentity() = default;

const RecordIdentity& RecordIdentity::Builtin() {
  static const RecordIdentity builtin(bootcode::Catalogue::Builtin(), nullptr);
  return builtin;
}

std::unique_ptr<RecordIdentity> RecordIdentity::Load(const std::vector<std::string>& catalogues,
                                                     const std::vector<std::string>& rules,
                                                     std::string& error) {
  bootcode::Catalogue catalogue = bootcode::Catalogue::Builtin();
  for (const std::string& file : catalogues) {
    if (!catalogue.AddFile(file, error)) return nullptr;
  }
  std::unique_ptr<const UserRules> compiled;
  if (!rules.empty()) {
    compiled = UserRules::Compile(rules, error);
    if (compiled == nullptr) return nullptr;
  }
  return std::make_unique<RecordIdentity>(std::move(catalogue), std::move(compiled));
}

void RecordIdentity::Inspect(Record& record, bootcode::RecordKind as,
                             bootcode::Sector sector) const {
  // A sector of track 0 is a record only when it carries the boot signature, as the partition
  // record a virus moved there does; the others hold a boot loader's later stages (GRUB's
  // core.img) or nothing, and naming them as programs would say nothing.
  if (record.kind != RecordKind::kTrack0 || pc::layout::HasBootSignature(sector)) {
    record.boot_code = catalogue_.Identify(sector, as);
  }
  if (rules_ == nullptr) return;
  RuleContext context;
  context.record_kind = KindName(record.kind);
  context.bios_drive = record.bios_drive;
  context.lba = record.lba;
  if (record.partition) context.partition_type = record.partition->type;
  if (record.boot_code) {
    context.boot_code_kind = bootcode::CodeKindName(record.boot_code->kind);
    if (record.boot_code->name) context.boot_code_name = *record.boot_code->name;
  }
  std::string why;
  if (!rules_->Match(sector, context, record.rule_matches, why)) {
    record.checked = false;
    record.why_not = why;
  }
}

}  // namespace scan
