// What the record scan tells of each record beside viruses: the boot program it carries, by the
// catalogue of bootcode/ (the built-in one and the user's --catalogue files), and the user's
// rules (--rules) that match it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bootcode/catalogue.h"
#include "scan-archive/records.h"

namespace scan {

class UserRules;

class RecordIdentity final : public RecordInspector {
 public:
  RecordIdentity(bootcode::Catalogue catalogue, std::unique_ptr<const UserRules> rules);
  ~RecordIdentity() override;

  // The built-in catalogue and no rules: what a scan without --catalogue or --rules uses.
  static const RecordIdentity& Builtin();

  // The built-in catalogue with each of `catalogues` added, and the rules of the files `rules`
  // (none: no rules) compiled: once per process, not once per image. Null, with
  // "FILE:LINE: what" in `error`, when a file does not load.
  static std::unique_ptr<RecordIdentity> Load(const std::vector<std::string>& catalogues,
                                              const std::vector<std::string>& rules,
                                              std::string& error);

  // Sets the record's boot_code, and adds the rules that match it to its rule_matches; a record
  // the rules could not be applied to is not checked, with why.
  void Inspect(Record& record, bootcode::RecordKind as, bootcode::Sector sector) const override;

 private:
  bootcode::Catalogue catalogue_;
  std::unique_ptr<const UserRules> rules_;
};

}  // namespace scan
