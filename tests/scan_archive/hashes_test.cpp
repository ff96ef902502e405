// The hashes of the report's lines, each held to coreutils' md5sum, sha1sum and sha256sum of the
// same bytes: the file as stored (a raw diskette made by mkfs.fat, a gzip image, an ImageDisk,
// EWF sets made by ewfacquire), a container's media against the raw image it was made from, an
// EWF set's stored MD5 that matches and one altered that does not; --hash picking the kinds or
// none, --hash-limit's note, and the CSV's and the DFXML's digests those of the line.
#include "scan-archive/hashes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/files/sha256.h"
#include "tests/support/ewf_sections.h"
#include "tests/support/images.h"

namespace scan {
namespace {

using testsupport::Quote;
using testsupport::SumOf;

constexpr const char* kHashKeys[] = {
    "md5", "sha1", "sha256", "media_md5", "media_sha256", "media_md5_stored", "media_md5_matches"};

// The lines of a report, by the name of each image in its folder.
std::map<std::string, Json> LinesByName(const std::string& report) {
  std::map<std::string, Json> lines;
  std::istringstream in(testsupport::ReadText(report));
  for (std::string text; std::getline(in, text);) {
    const Json line = Json::parse(text);
    lines[std::filesystem::path(line["path"].get<std::string>()).filename().string()] = line;
  }
  return lines;
}

// The hash members of a line, and its notes.
std::vector<std::string> HashKeysOf(const Json& line) {
  std::vector<std::string> keys;
  for (const char* key : kHashKeys) {
    if (line.contains(key)) keys.emplace_back(key);
  }
  return keys;
}

class Hashes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.File("images"));
    raw = testsupport::MakeDiskette(dir, "images/raw.img", 1440);
    testsupport::MustRun("gzip -c " + Quote(raw) + " > " + Quote(dir.File("images/raw.img.gz")));
    testsupport::MustRun("dsktrans -itype raw -otype imd " + Quote(raw) + " " +
                         Quote(dir.File("images/raw.imd")) + " >/dev/null 2>&1");
    for (const char* set : {"evidence", "altered"}) {
      testsupport::MustRun("ewfacquire -u -q -t " + Quote(dir.File(set)) + " " + Quote(raw) +
                           " >/dev/null");
      std::filesystem::rename(dir.File(std::string(set) + ".E01"),
                              dir.File("images/" + std::string(set) + ".E01"));
    }
    std::vector<std::uint8_t> altered = testsupport::ReadFile(dir.File("images/altered.E01"));
    ASSERT_TRUE(testsupport::AlterStoredMd5(altered));
    testsupport::WriteFile(dir.File("images/altered.E01"), altered);
  }

  testsupport::CommandResult Scan(const std::string& options, const std::string& report) {
    return testsupport::Run(Quote(testsupport::ProgramPath("scan-archive")) + " --no-progress -o " +
                            Quote(dir.File(report)) + " " + options + " " +
                            Quote(dir.File("images")) + " 2>&1");
  }

  testsupport::TempDir dir;
  std::string raw;
};

TEST_F(Hashes, EachLineHasTheHashesOfItsFileAndAContainersThoseOfItsMedia) {
  const testsupport::CommandResult r =
      Scan("--csv " + Quote(dir.File("summary.csv")) + " --dfxml " + Quote(dir.File("r.xml")),
           "report.jsonl");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const std::map<std::string, Json> lines = LinesByName(dir.File("report.jsonl"));
  ASSERT_EQ(lines.size(), 5u);
  const std::string media_md5 = SumOf("md5sum", raw), media_sha256 = SumOf("sha256sum", raw);
  const std::string csv = testsupport::ReadText(dir.File("summary.csv"));
  const std::string xml = testsupport::ReadText(dir.File("r.xml"));
  EXPECT_EQ(testsupport::Run("xmllint --noout " + Quote(dir.File("r.xml"))).exit_code, 0);
  struct Case {
    const char* name;
    bool container;
    const char* matches;  // media_md5_matches, or null when there is no stored MD5
  };
  const Case cases[] = {{"raw.img", false, nullptr},
                        {"raw.img.gz", true, nullptr},
                        {"raw.imd", true, nullptr},
                        {"evidence.E01", true, "true"},
                        {"altered.E01", true, "false"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json& line = lines.at(c.name);
    const std::string file = dir.File(std::string("images/") + c.name);
    EXPECT_EQ(line["md5"], SumOf("md5sum", file));
    EXPECT_EQ(line["sha1"], SumOf("sha1sum", file));
    EXPECT_EQ(line["sha256"], SumOf("sha256sum", file));
    // The same digests in the CSV's last columns and the DFXML's <source>.
    EXPECT_NE(csv.find("," + SumOf("md5sum", file) + "," + SumOf("sha256sum", file) + "\r\n"),
              std::string::npos)
        << csv;
    for (const char* type : {"md5", "sha1", "sha256"}) {
      EXPECT_NE(xml.find("<hashdigest type='" + std::string(type) + "'>" +
                         line[type].get<std::string>() + "</hashdigest>"),
                std::string::npos)
          << type;
    }
    if (!c.container) {
      EXPECT_EQ(HashKeysOf(line), (std::vector<std::string>{"md5", "sha1", "sha256"}));
      continue;
    }
    // What the medium serves is the raw image it was made from.
    EXPECT_EQ(line["media_md5"], media_md5);
    EXPECT_EQ(line["media_sha256"], media_sha256);
    EXPECT_FALSE(line.contains("media_sha1"));
    EXPECT_NE(xml.find("<bootav:media" +
                       (c.matches ? " md5_stored='" + line["media_md5_stored"].get<std::string>() +
                                        "' md5_matches='" + c.matches + "'"
                                  : std::string()) +
                       ">\n      <hashdigest type='md5'>" + media_md5 +
                       "</hashdigest>\n      <hashdigest type='sha256'>" + media_sha256 +
                       "</hashdigest>\n    </bootav:media>"),
              std::string::npos);
    if (c.matches == nullptr) {
      EXPECT_FALSE(line.contains("media_md5_stored"));
      EXPECT_FALSE(line.contains("media_md5_matches"));
      continue;
    }
    EXPECT_EQ(line["media_md5_matches"].dump(), c.matches);
    if (std::string(c.matches) == "true") {
      EXPECT_EQ(line["media_md5_stored"], media_md5);
    } else {
      EXPECT_NE(line["media_md5_stored"], media_md5);
    }
  }
}

TEST_F(Hashes, HashPicksTheKindsAndTheLimitLeavesLargerFilesAndMediaUnhashed) {
  struct Case {
    const char* name;
    std::string options;
    std::vector<std::string> raw_keys, gzip_keys;
    std::vector<std::string> raw_notes, gzip_notes;
  };
  const std::vector<Case> cases = {
      {"None", "--hash none", {}, {}, {}, {}},
      {"Md5Alone", "--hash md5", {"md5"}, {"md5", "media_md5"}, {}, {}},
      {"Sha1Alone: no media hash", "--hash sha1", {"sha1"}, {"sha1"}, {}, {}},
      {"Sha256AndMd5",
       "--hash sha256,md5",
       {"md5", "sha256"},
       {"md5", "sha256", "media_md5", "media_sha256"},
       {},
       {}},
      // The gzip file is of some KiB, its medium 1.44 MB.
      {"ALimitBetween",
       "--hash-limit 64K",
       {},
       {"md5", "sha1", "sha256"},
       {"the file not hashed: larger than --hash-limit 64 KiB"},
       {"the media not hashed: larger than --hash-limit 64 KiB"}},
      {"ALimitOfTheDisketteItself",
       "--hash-limit=1440KiB",
       {"md5", "sha1", "sha256"},
       {"md5", "sha1", "sha256", "media_md5", "media_sha256"},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.File("images/raw.imd"));
    std::filesystem::remove(dir.File("images/evidence.E01"));
    std::filesystem::remove(dir.File("images/altered.E01"));
    const testsupport::CommandResult r = Scan(c.options, "report.jsonl");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::map<std::string, Json> lines = LinesByName(dir.File("report.jsonl"));
    for (const auto& [name, keys, notes] : {std::tuple{"raw.img", c.raw_keys, c.raw_notes},
                                            std::tuple{"raw.img.gz", c.gzip_keys, c.gzip_notes}}) {
      const Json& line = lines.at(name);
      EXPECT_EQ(HashKeysOf(line), keys) << name;
      EXPECT_EQ(line["notes"].get<std::vector<std::string>>(), notes) << name;
    }
  }
}

// A sparse disk past the default limit is not read at all, and one within it is read only while
// the check's time lasts: each line comes at once, and says why it has no hashes.
TEST_F(Hashes, ADiskPastTheLimitOrTheTimeIsNotHashed) {
  for (const char* name : {"raw.img", "raw.img.gz", "raw.imd", "evidence.E01", "altered.E01"}) {
    std::filesystem::remove(dir.File(std::string("images/") + name));
  }
  struct Case {
    std::uint64_t bytes;
    const char* options;
    const char* note;  // its beginning
  };
  const Case cases[] = {
      {(std::uint64_t{8} << 30) + 512, "", "the file not hashed: larger than --hash-limit 8 GiB"},
      // Some seconds of hashing at least, in any build.
      {std::uint64_t{4} << 30, "--timeout 0.5",
       "the file not hashed: the check's time limit (--timeout) ran out after "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    testsupport::MakeSparseFile(dir.File("images/large.img"), c.bytes);
    const auto start = std::chrono::steady_clock::now();
    const testsupport::CommandResult r = Scan(c.options, "report.jsonl");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    const Json line = LinesByName(dir.File("report.jsonl")).at("large.img");
    EXPECT_EQ(HashKeysOf(line), std::vector<std::string>{}) << r.output;
    const std::vector<std::string> notes = line["notes"].get<std::vector<std::string>>();
    EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                            [&](const std::string& n) { return n.rfind(c.note, 0) == 0; }),
              1)
        << line.dump();
  }
}

TEST(HashOptions, TheWordsAndSizesAreTakenAndMistakesSaid) {
  struct Kinds {
    const char* list;
    std::optional<unsigned> kinds;  // null: refused
  };
  for (const Kinds& c : std::vector<Kinds>{{"md5", pc::host::kMd5Digest},
                                           {"sha1,sha256", 6u},
                                           {"sha256,md5,sha1", pc::host::kAllDigests},
                                           {"none", 0u},
                                           {"", std::nullopt},
                                           {"md5,", std::nullopt},
                                           {"none,md5", std::nullopt},
                                           {"SHA256", std::nullopt},
                                           {"crc32", std::nullopt}}) {
    unsigned kinds = 99;
    const std::optional<std::string> mistake = ParseHashKinds(c.list, kinds);
    EXPECT_EQ(!mistake, c.kinds.has_value()) << c.list;
    if (c.kinds) {
      EXPECT_EQ(kinds, *c.kinds) << c.list;
      // As a worker's command line gives it back.
      unsigned again = 99;
      EXPECT_FALSE(ParseHashKinds(HashKindsText(kinds), again));
      EXPECT_EQ(again, kinds) << HashKindsText(kinds);
    } else {
      EXPECT_NE(mistake->find("--hash: "), std::string::npos) << *mistake;
    }
  }
  struct Size {
    const char* text;
    std::optional<std::uint64_t> bytes;
    const char* shown;
  };
  for (const Size& c : std::vector<Size>{{"0", 0u, "0 bytes"},
                                         {"1000", 1000u, "1000 bytes"},
                                         {"1536K", 1536u << 10, "1536 KiB"},
                                         {"8G", std::uint64_t{8} << 30, "8 GiB"},
                                         {"8GiB", std::uint64_t{8} << 30, "8 GiB"},
                                         {"2t", std::uint64_t{2} << 40, "2 TiB"},
                                         {"16777215T", std::uint64_t{16777215} << 40, ""},
                                         {"16777216T", std::nullopt, ""},
                                         {"99999999999999999999", std::nullopt, ""},
                                         {"G", std::nullopt, ""},
                                         {"8X", std::nullopt, ""},
                                         {"8 G", std::nullopt, ""},
                                         {"-1", std::nullopt, ""}}) {
    std::uint64_t bytes = 99;
    const std::optional<std::string> mistake = ParseHashLimit(c.text, bytes);
    EXPECT_EQ(!mistake, c.bytes.has_value()) << c.text;
    if (!c.bytes) continue;
    EXPECT_EQ(bytes, *c.bytes) << c.text;
    if (*c.shown != '\0') {
      EXPECT_EQ(SizeText(bytes), c.shown) << c.text;
    }
  }
}

}  // namespace
}  // namespace scan
