// The user's own rules (--rules FILE): YARA rules applied to the 512 bytes of each record of the
// record scan, with the record's place and boot program as external variables.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scan-archive/records.h"

namespace scan {

// What a rule knows of the record beside its bytes, as the external variables of that name.
struct RuleContext {
  std::string_view record_kind;  // KindName(): "boot-record", "partition-record", ...
  std::uint8_t bios_drive = 0;
  std::optional<std::uint64_t> lba;            // -1 for a rule when null
  std::optional<std::uint8_t> partition_type;  // -1 for a rule when null (none, or a GPT entry)
  std::string_view boot_code_name;             // "" unless the catalogue knows the program
  std::string_view boot_code_kind;             // "known", "unknown", "empty"; "" when none
};

class UserRules {
 public:
  ~UserRules();
  UserRules(const UserRules&) = delete;
  UserRules& operator=(const UserRules&) = delete;

  // The rules of the files at `paths`, compiled together (one rule name once in all of them);
  // null with "FILE:LINE: message" (YARA's) in `error` when a file cannot be read or a rule does
  // not compile.
  static std::unique_ptr<UserRules> Compile(const std::vector<std::string>& paths,
                                            std::string& error);

  // The rules that match `sector` in `context`, in the order of the file. False, with why in
  // `error`, when the rules could not be applied to it (a rule that ran past the time limit).
  bool Match(std::span<const std::uint8_t> sector, const RuleContext& context,
             std::vector<RuleMatch>& matches, std::string& error) const;

 private:
  struct Compiled;
  explicit UserRules(std::unique_ptr<Compiled> compiled);
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace scan
