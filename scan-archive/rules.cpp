// The user's rules through libyara: compiled once, applied to each record with its context.
#include "scan-archive/rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yara.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

namespace scan {
namespace {

// A rule that runs this long over 512 bytes is stuck (a loop over a huge range): the record is
// then not checked, rather than the image's whole time going to it.
constexpr int kScanSeconds = 10;

// The external variables a rule may use, each defined at compile time with the value a rule
// would see for a record that has none.
constexpr const char* kRecordKind = "record_kind";
constexpr const char* kBiosDrive = "bios_drive";
constexpr const char* kLba = "lba";
constexpr const char* kPartitionType = "partition_type";
constexpr const char* kBootCodeName = "boot_code_name";
constexpr const char* kBootCodeKind = "boot_code_kind";
constexpr std::int64_t kNone = -1;

// libyara counts its initialisations; this process takes one for its whole life.
bool Initialised(std::string& error) {
  static std::once_flag once;
  static int status = ERROR_SUCCESS;
  std::call_once(once, [] { status = yr_initialize(); });
  if (status != ERROR_SUCCESS)
    error = "libyara could not start (error " + std::to_string(status) + ")";
  return status == ERROR_SUCCESS;
}

struct CompileErrors {
  std::string path;   // the file being compiled
  std::string first;  // "FILE:LINE: message" of the first error
};

void OnCompileMessage(int level, const char* file, int line, const YR_RULE* /*rule*/,
                      const char* message, void* user_data) {
  auto& errors = *static_cast<CompileErrors*>(user_data);
  // Warnings (a slow string, say) do not stop a run.
  if (level != YARA_ERROR_LEVEL_ERROR || !errors.first.empty()) return;
  errors.first = std::string(file != nullptr ? file : errors.path.c_str()) + ":" +
                 std::to_string(line) + ": " + (message != nullptr ? message : "error");
}

struct ScanState {
  std::vector<RuleMatch>* matches = nullptr;
};

int OnScanMessage(YR_SCAN_CONTEXT* context, int message, void* message_data, void* user_data) {
  if (message != CALLBACK_MSG_RULE_MATCHING) return CALLBACK_CONTINUE;
  auto& state = *static_cast<ScanState*>(user_data);
  const auto* rule = static_cast<const YR_RULE*>(message_data);
  RuleMatch match;
  match.rule = rule->identifier;
  const char* tag = nullptr;
  yr_rule_tags_foreach(rule, tag) {
    match.tags.emplace_back(tag);
  }
  const YR_STRING* string = nullptr;
  yr_rule_strings_foreach(rule, string) {
    const YR_MATCH* found = nullptr;
    yr_string_matches_foreach(context, string, found) {
      const auto at = static_cast<std::uint64_t>(found->base + found->offset);
      match.offset = match.offset ? std::min(*match.offset, at) : at;
    }
  }
  state.matches->push_back(std::move(match));
  return CALLBACK_CONTINUE;
}

// The rule file opened for reading: a regular file only (a FIFO would hang the run's start).
FILE* OpenRules(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    error = path + ":0: " + std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error = path + ":0: not a regular file";
    return nullptr;
  }
  FILE* file = ::fdopen(fd, "r");
  if (file == nullptr) {
    error = path + ":0: " + std::strerror(errno);
    ::close(fd);
  }
  return file;
}

}  // namespace

struct UserRules::Compiled {
  YR_RULES* rules = nullptr;
  YR_SCANNER* scanner = nullptr;
  ~Compiled() {
    if (scanner != nullptr) yr_scanner_destroy(scanner);
    if (rules != nullptr) yr_rules_destroy(rules);
  }
};

bool RuleMatch::advice() const {
  return std::find(tags.begin(), tags.end(), "advice") != tags.end();
}

UserRules::UserRules(std::unique_ptr<Compiled> compiled) : compiled_(std::move(compiled)) {}
UserRules::~UserRules() = default;

std::unique_ptr<UserRules> UserRules::Compile(const std::vector<std::string>& paths,
                                              std::string& error) {
  if (!Initialised(error)) return nullptr;
  YR_COMPILER* compiler = nullptr;
  if (yr_compiler_create(&compiler) != ERROR_SUCCESS) {
    error = "libyara could not make a compiler";
    return nullptr;
  }
  CompileErrors errors;
  yr_compiler_set_callback(compiler, OnCompileMessage, &errors);
  bool defined = true;
  for (const char* name : {kRecordKind, kBootCodeName, kBootCodeKind}) {
    defined = defined && yr_compiler_define_string_variable(compiler, name, "") == ERROR_SUCCESS;
  }
  defined =
      defined && yr_compiler_define_integer_variable(compiler, kBiosDrive, 0) == ERROR_SUCCESS;
  for (const char* name : {kLba, kPartitionType}) {
    defined =
        defined && yr_compiler_define_integer_variable(compiler, name, kNone) == ERROR_SUCCESS;
  }
  if (!defined) errors.first = "libyara could not define the rules' variables";
  // A compiler that failed on one file takes no other.
  for (const std::string& path : paths) {
    if (!errors.first.empty()) break;
    FILE* file = OpenRules(path, errors.first);
    if (file == nullptr) break;
    errors.path = path;
    if (yr_compiler_add_file(compiler, file, nullptr, path.c_str()) != 0 && errors.first.empty()) {
      errors.first = path + ":0: the rules do not compile";
    }
    std::fclose(file);
  }
  auto compiled = std::make_unique<Compiled>();
  if (errors.first.empty() && yr_compiler_get_rules(compiler, &compiled->rules) != ERROR_SUCCESS) {
    errors.first = "libyara could not keep the compiled rules";
  }
  yr_compiler_destroy(compiler);
  if (!errors.first.empty()) {
    error = errors.first;
    return nullptr;
  }
  if (yr_scanner_create(compiled->rules, &compiled->scanner) != ERROR_SUCCESS) {
    error = "libyara could not make a scanner";
    return nullptr;
  }
  yr_scanner_set_timeout(compiled->scanner, kScanSeconds);
  return std::unique_ptr<UserRules>(new UserRules(std::move(compiled)));
}

bool UserRules::Match(std::span<const std::uint8_t> sector, const RuleContext& context,
                      std::vector<RuleMatch>& matches, std::string& error) const {
  YR_SCANNER* scanner = compiled_->scanner;
  const std::string kind(context.record_kind), name(context.boot_code_name),
      code_kind(context.boot_code_kind);
  const auto number = [](const auto& value) {
    return value ? static_cast<std::int64_t>(*value) : kNone;
  };
  const bool defined =
      yr_scanner_define_string_variable(scanner, kRecordKind, kind.c_str()) == ERROR_SUCCESS &&
      yr_scanner_define_string_variable(scanner, kBootCodeName, name.c_str()) == ERROR_SUCCESS &&
      yr_scanner_define_string_variable(scanner, kBootCodeKind, code_kind.c_str()) ==
          ERROR_SUCCESS &&
      yr_scanner_define_integer_variable(scanner, kBiosDrive, context.bios_drive) ==
          ERROR_SUCCESS &&
      yr_scanner_define_integer_variable(scanner, kLba, number(context.lba)) == ERROR_SUCCESS &&
      yr_scanner_define_integer_variable(scanner, kPartitionType, number(context.partition_type)) ==
          ERROR_SUCCESS;
  if (!defined) {
    error = "the rules' variables could not be set";
    return false;
  }
  std::vector<RuleMatch> found;
  ScanState state{&found};
  yr_scanner_set_callback(scanner, OnScanMessage, &state);
  const int status = yr_scanner_scan_mem(scanner, sector.data(), sector.size());
  if (status == ERROR_SUCCESS) {
    matches.insert(matches.end(), std::make_move_iterator(found.begin()),
                   std::make_move_iterator(found.end()));
    return true;
  }
  error =
      status == ERROR_SCAN_TIMEOUT
          ? "the rules ran past " + std::to_string(kScanSeconds) + " seconds over it"
          : "the rules could not be applied to it (libyara error " + std::to_string(status) + ")";
  return false;
}

}  // namespace scan
