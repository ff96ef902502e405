// The three real programs over each archive format: the same screen as over the raw image, and a
// repair with --fda-out that leaves the container as it was and saves the repaired diskette.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/defuser/fixture.h"
#include "tests/formats/formats_fixture.h"
#include "tests/support/images.h"
#include "tests/support/report.h"
#include "tests/trawler/trawler_test_util.h"
#include "veldon/veldon.h"

namespace formatstest {
namespace {

using testsupport::Quote;
using testsupport::TempDir;

// Tavik's infection of a 360K diskette's boot sector, its hidden block at cylinder 39, head 1,
// sector 8: the displaced bytes 0-1 and 54-91 kept at 6-7 and 8-45 of the block, the virus's
// marks in the sector and the block's address in register form at 78, 79, 81 and 82.
void InfectWithTavik(const std::string& image) {
  constexpr std::uint64_t kHiddenLba = (39 * 2 + 1) * 9 + 7;
  std::vector<std::uint8_t> sector = testsupport::ReadSector(image, 0);
  std::vector<std::uint8_t> hidden(2 * pc::kSectorSize);
  for (std::size_t i = 0; i < hidden.size(); ++i) hidden[i] = static_cast<std::uint8_t>(0xA5 ^ i);
  std::copy_n(sector.begin(), 2, hidden.begin() + 6);
  std::copy_n(sector.begin() + 54, 38, hidden.begin() + 8);
  std::copy(veldon::rspat.begin(), veldon::rspat.end(), hidden.begin() + veldon::rspatb);
  testsupport::WriteSector(image, kHiddenLba, std::span(hidden).first(pc::kSectorSize));
  testsupport::WriteSector(image, kHiddenLba + 1, std::span(hidden).subspan(pc::kSectorSize));
  for (std::size_t i = 54; i <= 91; ++i) sector[i] = static_cast<std::uint8_t>(~sector[i]);
  sector[0] = 0xEB, sector[1] = 0x34;
  sector[54] = 0x31, sector[55] = 0xC0, sector[56] = 0x8E;
  sector[83] = 0xCD, sector[84] = 0x13, sector[85] = 0x72, sector[86] = 0xEA;
  sector[78] = 8, sector[79] = 39, sector[81] = 0, sector[82] = 1;
  testsupport::WriteSector(image, 0, sector);
}

struct ProgramCase {
  const char* program;
  std::function<void(const std::string& image)> infect;
  const char* keys;           // the answers that repair
  const char* says;           // a piece of the screen of a repair
  const char* refused_write;  // the trace line of its write to a write-protected diskette
};
void PrintTo(const ProgramCase& c, std::ostream* os) {
  *os << c.program;
}

const ProgramCase kPrograms[] = {
    {"trawler",
     [](const std::string& image) {
       trawler::testing::Plant(image, 0, trawler::testing::kPlantOffset,
                               trawler::testing::SignatureBytes(1));
     },
     "YC", "Do you want to remove this virus", "count 1 (packet): failed, AX=0300"},
    {"veldon", InfectWithTavik, "y ", "Tavik FOUND in boot sector.",
     "int13 ah=03 al=01 ch=00 cl=01 dh=00 dl=00 -> cf=1 ah=03"},
    {"defuser",
     [](const std::string& image) {
       defuser_test::PlantR9(image, defuser_test::Chs{39, 1, 7}, defuser_test::k360K);
     },
     "Yy", "The virus is killed.", "int13 ah=03 al=01 ch=00 cl=01 dh=00 dl=00 -> cf=1 ah=03"},
};

// Runs the real binary in `folder` (defuser keeps BOOT.VIR in its working folder).
testsupport::CommandResult RunIn(const std::string& folder, const std::string& program,
                                 const std::string& args) {
  std::filesystem::create_directories(folder);
  return testsupport::Run("cd " + Quote(folder) + " && " +
                          Quote(testsupport::ProgramPath(program)) + " " + args + " 2>&1");
}

class ProgramsOverFormats : public testing::TestWithParam<std::tuple<ProgramCase, Container>> {};

TEST_P(ProgramsOverFormats, SameScreenAsRawAndARepairedCopyBesideTheUntouchedContainer) {
  const auto& [p, c] = GetParam();
  TempDir dir;
  std::string infected = testsupport::MakeDiskette(dir, "infected.img", 360);
  p.infect(infected);
  std::string container = Convert(dir, infected, c, std::string("disk.") + c.extension);
  const std::vector<std::uint8_t> container_before = testsupport::ReadFile(container);

  // The raw image, repaired in place (its undo journal is not the point here, and would be one
  // more line on stderr than the copy's run has).
  std::string raw = dir.File("raw.img");
  std::filesystem::copy_file(infected, raw);
  testsupport::CommandResult on_raw =
      RunIn(dir.File("raw-run"), p.program,
            "--no-undo --fda " + Quote(raw) + " --keys " + Quote(p.keys) + " A:");
  ASSERT_EQ(on_raw.exit_code, 0) << on_raw.output;
  ASSERT_NE(on_raw.output.find(p.says), std::string::npos) << on_raw.output;
  ASSERT_NE(testsupport::ReadFile(raw), testsupport::ReadFile(infected));

  // The container, repaired into a copy in the same format.
  std::string copy = dir.File(std::string("clean.") + c.extension);
  testsupport::CommandResult on_container =
      RunIn(dir.File("container-run"), p.program,
            "--fda " + Quote(container) + " --fda-out " + Quote(copy) + " --keys " + Quote(p.keys) +
                " A:");
  EXPECT_EQ(on_container.exit_code, 0) << on_container.output;
  EXPECT_EQ(on_container.output, on_raw.output);
  EXPECT_EQ(testsupport::ReadFile(container), container_before);
  ASSERT_TRUE(std::filesystem::exists(copy)) << on_container.output;
  EXPECT_EQ(testsupport::ReadFile(ConvertBack(dir, copy, c)), testsupport::ReadFile(raw));

  // Without --fda-out the container is a write-protected diskette: the first write gets 03h,
  // and nothing changes.
  testsupport::CommandResult protected_run =
      RunIn(dir.File("protected-run"), p.program,
            "--fda " + Quote(container) + " --trace " + Quote(dir.File("trace.txt")) + " --keys " +
                Quote(std::string(p.keys) + "{Esc}{Esc}NN") + " A:");
  EXPECT_EQ(testsupport::ReadFile(container), container_before);
  std::vector<std::uint8_t> trace = testsupport::ReadFile(dir.File("trace.txt"));
  std::string trace_text(trace.begin(), trace.end());
  EXPECT_NE(trace_text.find(p.refused_write), std::string::npos) << trace_text;
}

INSTANTIATE_TEST_SUITE_P(All, ProgramsOverFormats,
                         testing::Combine(testing::ValuesIn(kPrograms),
                                          testing::ValuesIn(kContainers)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).program) + "_" +
                                  std::get<1>(info.param).name;
                         });

TEST(ProgramsOverFormats, NoWriteMakesNoCopy) {
  TempDir dir;
  std::string raw = testsupport::MakeDiskette(dir, "clean.img", 720);
  std::string imd = Convert(dir, raw, kContainers[0], "clean.imd");
  std::string copy = dir.File("copy.imd");
  testsupport::CommandResult r = RunIn(dir.File("run"), "trawler",
                                       "--fda " + Quote(imd) + " --fda-out " + Quote(copy) + " A:");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("No \"known\" viruses are found."), std::string::npos) << r.output;
  EXPECT_FALSE(std::filesystem::exists(copy));
}

TEST(ProgramsOverFormats, ACopyOverTheInputIsRefusedBeforeTheRun) {
  TempDir dir;
  std::string raw = testsupport::MakeDiskette(dir, "disk.img", 360);
  const std::vector<std::uint8_t> before = testsupport::ReadFile(raw);
  testsupport::CommandResult r =
      RunIn(dir.File("run"), "veldon", "--fda " + Quote(raw) + " --fda-out " + Quote(raw) + " A:");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.output, "veldon: --fda-out: " + raw + " is the same file as --fda " + raw +
                          "; the copy never replaces an image\n");
  EXPECT_EQ(testsupport::ReadFile(raw), before);
}

// A container that crashes libdsk (this CopyQM header, found by fuzzing, has it read through a
// null pointer) kills only the decoder: the refusal is one line naming the signal, and the run's
// own files stay the run's, the report made before the image was opened among them.
TEST(ProgramsOverFormats, ADecoderThatCrashesTakesNothingOfTheRunWithIt) {
  TempDir dir;
  std::vector<std::uint8_t> header(133);
  header[0] = 'C', header[1] = 'Q', header[2] = 0x14, header[112] = 0xF0;
  header[132] = 0x68;  // the bytes of the header sum to zero
  const std::string image = dir.File("damaged.cqm");
  testsupport::WriteFile(image, header);
  const std::string report = dir.File("report.json");
  testsupport::CommandResult r =
      RunIn(dir.File("run"), "trawler",
            "--report " + Quote(report) + " --fda " + Quote(image) + " --keys N A:");
  EXPECT_EQ(r.exit_code, 3) << r.output;
  const std::string refusal =
      "trawler: " + image + ": CopyQM (libdsk copyqm): libdsk failed while decoding it";
  EXPECT_EQ(r.output.rfind(refusal, 0), 0u) << r.output;
  EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << r.output;
  EXPECT_TRUE(std::filesystem::exists(report)) << r.output;
}

// A report names the container a drive is served from, also one smaller than a sector (a gzip
// of a fresh 160K diskette is a few hundred bytes).
TEST(ProgramsOverFormats, TheReportNamesEachContainer) {
  const std::vector<std::pair<Container, std::string>> cases{
      {kContainers[0], "imagedisk"}, {kContainers[1], "teledisk"}, {kContainers[3], "copyqm"},
      {kContainers[4], "cfi"},       {kContainers[5], "ldbs"},     {kContainers[6], "gzip"}};
  for (unsigned kb : {160u, 360u}) {
    TempDir dir;
    const std::string raw = testsupport::MakeDiskette(dir, "disk.img", kb);
    for (const auto& [c, word] : cases) {
      const std::string file = Convert(dir, raw, c, std::string("disk.") + c.extension);
      const std::string json = dir.File(std::string(c.name) + ".json");
      const testsupport::CommandResult r =
          testsupport::Run(Quote(testsupport::ProgramPath("trawler")) + " --report " + Quote(json) +
                           " --fda " + Quote(file) + " --keys N A: >/dev/null");
      EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.output;
      EXPECT_EQ(testsupport::ReportFile(json).Query(".drives[0].kind"), word)
          << c.name << ", " << kb << "K, " << std::filesystem::file_size(file) << " bytes";
    }
  }
}

// A diskette format by hand is for a dump of raw sectors cut short or padded: over a container,
// which keeps its own account of the diskette, it is refused before the program runs. A gzip
// image inflates to raw sectors, which it applies to.
TEST(ProgramsOverFormats, AFormatByHandOverAContainerIsRefused) {
  struct Case {
    const char* file;
    const char* command;  // makes OUT from the 1.44M diskette IN
    const char* refusal;  // after "trawler: OUT: "; null: the run goes on
  };
  const Case cases[] = {
      {"d.imd", "dsktrans -itype raw -otype imd IN OUT >/dev/null", "ImageDisk (libdsk imd)"},
      {"d.ldbs", "dsktrans -itype raw -otype ldbs IN OUT >/dev/null", "LDBS (libdsk ldbs)"},
      {"d.imd.gz", "dsktrans -itype raw -otype imd IN OUT.imd >/dev/null && gzip -c OUT.imd > OUT",
       "ImageDisk (libdsk imd)"},
      {"d.E01", "ewfacquire -u -q -t OUT.set IN >/dev/null && mv OUT.set.E01 OUT", "EWF (libewf)"},
      {"d.img.gz", "gzip -c IN > OUT", nullptr},
  };
  TempDir dir;
  const std::string raw = testsupport::MakeDiskette(dir, "raw.img", 1440);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string out = dir.File(c.file);
    std::string command = c.command;
    for (auto [word, path] : {std::pair{"IN", raw}, std::pair{"OUT", out}}) {
      for (std::size_t at; (at = command.find(word)) != std::string::npos;) {
        command.replace(at, std::string_view(word).size(), Quote(path));
      }
    }
    testsupport::MustRun(command);
    const testsupport::CommandResult r =
        RunIn(dir.File("run"), "trawler", "--fda " + Quote(out) + " --fda-format 360 --keys N A:");
    if (c.refusal == nullptr) {
      EXPECT_EQ(r.exit_code, 0) << r.output;
      EXPECT_NE(r.output.find("No \"known\" viruses are found."), std::string::npos) << r.output;
      continue;
    }
    EXPECT_EQ(r.exit_code, 2) << r.output;
    EXPECT_EQ(r.output, "trawler: " + out + ": " + c.refusal +
                            " is no dump of raw sectors; a diskette format by hand "
                            "(--fda-format, --fdb-format) is only for those\n");
  }
}

}  // namespace
}  // namespace formatstest
