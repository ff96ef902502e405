// The bash completion of the four commands, sourced as a user's shell would (bash --norc under a
// bare environment, without the bash-completion package) and asked as readline asks it.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/conventions/command_texts.h"
#include "tests/support/images.h"

namespace {

// Sources the completion, splits the line as readline does (a blank, and "=" and ":" as words of
// their own), calls the function that `complete -p` names for the command, and prints each
// candidate on a line.
constexpr const char* kAsk = R"(source "$1" || exit 1
line=$2
words=()
word=
for ((i = 0; i < ${#line}; i++)); do
  c=${line:i:1}
  case $c in
    ' ') [[ -n $word ]] && words+=("$word"); word= ;;
    '=' | ':') [[ -n $word ]] && words+=("$word"); words+=("$c"); word= ;;
    *) word+=$c ;;
  esac
done
words+=("$word")
COMP_WORDS=("${words[@]}")
COMP_CWORD=$((${#words[@]} - 1))
COMP_LINE=$line
COMP_POINT=${#line}
completion=$(complete -p "${words[0]}") || exit 1
function=${completion#*-F }
function=${function%% *}
"$function" "${words[0]}" "${words[COMP_CWORD]}" "${words[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
)";

class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* file : {"a.img", "B.IMA", "c.imd", "disk.vhd", "notes.txt", "run.undo"}) {
      testsupport::MustRun("touch " + testsupport::Quote(dir_.File(file)));
    }
    testsupport::MustRun("mkdir " + testsupport::Quote(dir_.File("dumps")));
    std::ofstream(dir_.File("ask.sh")) << kAsk;
  }

  // The candidates for `line`, the cursor at its end.
  std::set<std::string> Candidates(const std::string& line) {
    testsupport::CommandResult r = testsupport::Run(
        "cd " + testsupport::Quote(dir_.path().string()) +
        " && env -i PATH=/usr/bin:/bin bash --norc ask.sh " +
        testsupport::Quote(std::string(BOOTAV_SOURCE_DIR) + "/completion/bootav.bash") + " " +
        testsupport::Quote(line) + " 2>&1");
    EXPECT_EQ(r.exit_code, 0) << line << ": " << r.output;
    std::set<std::string> candidates;
    std::istringstream lines(r.output);
    for (std::string candidate; std::getline(lines, candidate);) {
      if (!candidate.empty()) candidates.insert(candidate);
    }
    return candidates;
  }

  testsupport::TempDir dir_;
};

TEST_F(Completion, OffersWhatEachPlaceOfTheLineTakes) {
  using Set = std::set<std::string>;
  struct Case {
    std::string line;
    Set candidates;
  };
  const std::vector<Case> cases = {
      {"trawler --fd",
       {"--fda", "--fdb", "--fda-out", "--fdb-out", "--fda-format", "--fdb-format"}},
      // Image files by their suffix, in any case, and folders to walk down to one.
      {"trawler --fda ", {"a.img", "B.IMA", "c.imd", "dumps"}},
      {"veldon --hdb ", {"a.img", "disk.vhd", "dumps"}},
      {"defuser --fda=", {"a.img", "B.IMA", "c.imd", "dumps"}},
      {"defuser --fda=c", {"c.imd"}},
      {"trawler --undo-apply ", {"run.undo", "dumps"}},
      {"trawler --fda-format 1", {"160", "180", "1200", "1440"}},
      // The DOS command line: drive letters, after the options or after "--".
      {"trawler --fda a.img ", {"A:", "B:", "C:", "D:", "/L"}},
      {"veldon --keys 'Y ' ", {"A:", "B:", "C:", "D:"}},
      {"defuser --hda a.img C", {"C:"}},
      {"defuser -- ", {"A:", "B:", "C:", "D:"}},
      {"defuser C:", {}},
      {"veldon A: --f", {}},
      {"scan-archive --jo", {"--jobs", "--joblog"}},
      {"scan-archive -j 4 dumps --res", {"--resume"}},
      {"scan-archive --csv ", {"dumps"}},
      {"scan-archive --ht", {"--html"}},
      {"scan-archive --from ", {"dumps"}},
      {"scan-archive --programs ", {"dumps"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Candidates(c.line), c.candidates) << c.line;
}

// A dash offers every option of the command's --help, and nothing else.
TEST_F(Completion, OffersEveryOptionOfTheHelp) {
  for (const conventions::Command& command : conventions::Commands()) {
    EXPECT_EQ(Candidates(command.name + " -"),
              conventions::OptionsIn(conventions::Help(command.name)))
        << command.name;
  }
}

}  // namespace
