// The archive's catalogues of a run: the DFXML document (read back by xmllint, each record's
// bytes at its offset hashed again, its element names held to fiwalk's own document of a FAT
// diskette), clamscan's log and its counts, and --relative-to's paths joined to a BagIt
// manifest made by sha256sum in the bag's root; a run resumed and the same outputs made again
// with --from; hostile names and keys written so that XML and the log stay whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/files/sha256.h"
#include "scan-archive/clamscan_log.h"
#include "scan-archive/dfxml.h"
#include "scan-archive/merge.h"
#include "tests/scan_archive/disks.h"
#include "tests/support/images.h"
#include "tests/trawler/trawler_test_util.h"

namespace scan {
namespace {

namespace fs = std::filesystem;
using testsupport::Quote;
using testsupport::ReadText;
using testsupport::TempDir;

constexpr const char* kDfxmlNamespace =
    "http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML";
// A name of the kind archives hold, and worse: every character that XML escapes.
const std::string kHostile = "sub/<&'\">.img";

// An element of any namespace by its local name, for XPath without registered prefixes.
std::string E(const std::string& name) {
  return "*[local-name()='" + name + "']";
}

// What xmllint's XPath gives for `expression` over `file` (a string, a number, or nodes).
std::string XPath(const std::string& file, const std::string& expression) {
  const testsupport::CommandResult r =
      testsupport::Run("xmllint --xpath " + Quote(expression) + " " + Quote(file) + " 2>&1");
  EXPECT_EQ(r.exit_code, 0) << expression << ": " << r.output;
  // xmllint ends what it prints with a line break of its own.
  return r.output.empty() || r.output.back() != '\n' ? r.output
                                                     : r.output.substr(0, r.output.size() - 1);
}

std::size_t Count(const std::string& file, const std::string& expression) {
  return std::stoul(XPath(file, "count(" + expression + ")"));
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<Json> ReportLines(const std::string& path) {
  std::vector<Json> lines;
  for (const std::string& text : Lines(ReadText(path))) lines.push_back(Json::parse(text));
  return lines;
}

// The paths of a manifest made by sha256sum: "DIGEST  PATH" (none of these names needs the
// escapes sha256sum gives a backslash or a line break).
std::set<std::string> ManifestPaths(const std::string& manifest) {
  std::set<std::string> paths;
  for (const std::string& line : Lines(ReadText(manifest))) paths.insert(line.substr(66));
  return paths;
}

class Catalogues : public ::testing::Test {
 protected:
  void SetUp() override {
    bag = dir.File("bag");
    fs::create_directories(bag + "/data/sub");
    fs::create_directories(dir.File("outside"));
    testsupport::MakeDiskette(dir, "bag/data/clean.img", 360);
    testsupport::MakeDiskette(dir, "bag/data/" + kHostile, 1440);
    const std::string stoned = testsupport::MakeDiskette(dir, "bag/data/stoned.img", 720);
    trawler::testing::Plant(stoned, 0, trawler::testing::kPlantOffset,
                            trawler::testing::SignatureBytes(12));
    scan_test::MixedDisk(dir, "bag/data/disk.img");
    std::ofstream(bag + "/data/empty.img").flush();
    outside = testsupport::MakeDiskette(dir, "outside/o.img", 360);
    // The bag's manifest, as an archivist makes it in the bag's root.
    testsupport::MustRun("cd " + Quote(bag) +
                         " && find data -type f -print0 | sort -z | xargs -0 sha256sum > "
                         "manifest-sha256.txt");
  }

  testsupport::CommandResult Scan(const std::string& options) {
    return testsupport::Run("cd " + Quote(dir.path().string()) + " && " +
                            Quote(testsupport::ProgramPath("scan-archive")) + " --no-progress " +
                            options + " 2>&1");
  }

  // The whole run: every output, the paths relative to the bag.
  void ScanAll(const std::string& more = "") {
    const testsupport::CommandResult r = Scan(
        "-o report.jsonl --csv summary.csv --dfxml records.xml --clamscan-log clamscan.log "
        "--relative-to bag " +
        more + " bag/data " + Quote(outside));
    ASSERT_EQ(r.exit_code, 1) << r.output;  // Stoned was found
  }

  TempDir dir;
  std::string bag;
  std::string outside;
};

TEST_F(Catalogues, EachRecordIsPlacedAtItsBytesAndTheNamesAreTheManifests) {
  ScanAll();
  const std::string xml = dir.File("records.xml");
  const testsupport::CommandResult lint = testsupport::Run("xmllint --noout " + Quote(xml));
  ASSERT_EQ(lint.exit_code, 0) << lint.output;

  // The paths of every output are the manifest's, and the image outside the bag keeps its own.
  const std::set<std::string> manifest = ManifestPaths(bag + "/manifest-sha256.txt");
  std::set<std::string> inside = {"data/clean.img", "data/" + kHostile, "data/stoned.img",
                                  "data/disk.img", "data/empty.img"};
  ASSERT_EQ(manifest, inside);
  std::set<std::string> expected = inside;
  expected.insert(outside);
  std::set<std::string> in_report, in_dfxml;
  const std::vector<Json> lines = ReportLines(dir.File("report.jsonl"));
  for (const Json& line : lines) in_report.insert(*LinePath(line));
  EXPECT_EQ(in_report, expected);
  const std::size_t sources = Count(xml, "//" + E("source"));
  ASSERT_EQ(sources, lines.size());
  for (std::size_t i = 1; i <= sources; ++i) {
    in_dfxml.insert(XPath(xml, "string((//" + E("source") + ")[" + std::to_string(i) + "]/" +
                                   E("image_filename") + ")"));
  }
  EXPECT_EQ(in_dfxml, expected);
  const std::string csv = ReadText(dir.File("summary.csv"));
  for (const std::string& path : std::vector<std::string>{
           "data/stoned.img,infected,", "\"data/sub/<&'\"\">.img\",clean,", outside + ",clean,"}) {
    EXPECT_NE(csv.find("\r\n" + path), std::string::npos) << path << "\n" << csv;
  }
  // The hostile name is escaped in the document's text, and read back whole.
  const std::string text = ReadText(xml);
  EXPECT_NE(text.find("<image_filename>data/sub/&lt;&amp;&apos;&quot;&gt;.img</image_filename>"),
            std::string::npos);
  EXPECT_EQ(text.find(kHostile), std::string::npos);

  // Each record a fileobject of its image's volume, at the offset whose bytes have its digest.
  std::size_t records = 0;
  for (const Json& line : lines) records += line["records"].size();
  const std::string fileobject = "(//" + E("fileobject") + ")";
  const std::size_t objects = Count(xml, "//" + E("fileobject"));
  ASSERT_EQ(objects, records);
  std::map<std::string, std::size_t> placed;  // by image
  for (std::size_t i = 1; i <= objects; ++i) {
    const std::string f = fileobject + "[" + std::to_string(i) + "]";
    const std::string image = XPath(
        xml, "string(" + f + "/preceding::" + E("source") + "[1]/" + E("image_filename") + ")");
    const std::string offset = XPath(xml, "string(" + f + "//" + E("byte_run") + "/@img_offset)");
    const std::string digest =
        XPath(xml, "string(" + f + "/" + E("hashdigest") + "[@type='sha256'])");
    const std::string name = XPath(xml, "string(" + f + "/" + E("filename") + ")");
    EXPECT_EQ(XPath(xml, "string(" + f + "//" + E("byte_run") + "/@len)"), "512") << name;
    ASSERT_FALSE(offset.empty()) << image << " " << name;
    const std::string file = image.front() == '/' ? image : bag + "/" + image;
    const std::uint64_t at = std::stoull(offset);
    ASSERT_EQ(at % 512, 0u);
    const std::vector<std::uint8_t> bytes = testsupport::ReadSector(file, at / 512);
    EXPECT_EQ(pc::host::Sha256Hex(bytes), digest) << image << " " << name << " at " << at;
    EXPECT_EQ(name.substr(name.find('@') + 1), std::to_string(at / 512)) << name;
    ++placed[image];
  }
  // The disk's records beyond its first sector are there: its boot records, backup and track 0.
  EXPECT_GT(placed["data/disk.img"], 60u);
  EXPECT_EQ(placed["data/clean.img"], 1u);
  EXPECT_EQ(Count(xml, "//" + E("fileobject") + "[" + E("filename") + "='boot-record@36864']"), 1u);
  // The empty image has its line, not checked: its one record has no bytes to place.
  EXPECT_EQ(placed.count("data/empty.img"), 0u);

  // What was found, in scan-archive's own namespace.
  const std::string stoned(trawler::VirusTable[11].Name.view());
  EXPECT_EQ(Count(xml, "//" + E("image") + "[@outcome='infected']"), 1u);
  EXPECT_EQ(Count(xml, "//" + E("record") + "/" + E("finding") + "[@virus='" + stoned +
                           "' and @recogniser='trawler']"),
            1u);
  EXPECT_EQ(Count(xml, "//*[namespace-uri()!='" + std::string(kDfxmlNamespace) +
                           "' and namespace-uri()!='http://purl.org/dc/elements/1.1/' and "
                           "namespace-uri()!='" +
                           std::string(kBootavNamespace) + "']"),
            0u);

  // The log, as clamscan prints it by default, and its counts.
  std::vector<std::string> log = Lines(ReadText(dir.File("clamscan.log")));
  const std::vector<std::string> summary(log.end() - 5, log.end());
  log.resize(log.size() - 5);
  EXPECT_EQ(
      std::set<std::string>(log.begin(), log.end()),
      (std::set<std::string>{"data/clean.img: OK", "data/" + kHostile + ": OK",
                             "data/stoned.img: " + stoned + " FOUND", "data/disk.img: OK",
                             "data/empty.img: empty file (0 bytes) ERROR", outside + ": OK"}));
  EXPECT_EQ(summary,
            (std::vector<std::string>{"", "----------- SCAN SUMMARY -----------",
                                      "Scanned files: 5", "Infected files: 1", "Total errors: 1"}));
}

// Each line joins the bag's manifest (made by sha256sum) by its sha256 and its relative path, and
// so does each <source> of the document; each record's boot program stands beside it there.
TEST_F(Catalogues, EachLineAndSourceJoinTheManifestBySha256AndPath) {
  ScanAll();
  std::set<std::pair<std::string, std::string>> manifest;  // path, digest
  for (const std::string& entry : Lines(ReadText(bag + "/manifest-sha256.txt"))) {
    manifest.insert({entry.substr(66), entry.substr(0, 64)});
  }
  ASSERT_EQ(manifest.size(), 5u);
  std::set<std::pair<std::string, std::string>> joined, sources;
  std::size_t named = 0;
  for (const Json& line : ReportLines(dir.File("report.jsonl"))) {
    const std::string path = *LinePath(line);
    const std::pair<std::string, std::string> key{path, line["sha256"].get<std::string>()};
    for (const Json& record : line["records"]) named += record["boot_code"].is_object() ? 1 : 0;
    if (path == outside) {
      EXPECT_EQ(key.second, testsupport::SumOf("sha256sum", outside));
      continue;
    }
    EXPECT_EQ(manifest.count(key), 1u) << path;
    joined.insert(key);
  }
  EXPECT_EQ(joined, manifest);
  const std::string xml = dir.File("records.xml");
  for (std::size_t i = 1; i <= Count(xml, "//" + E("source")); ++i) {
    const std::string source = "(//" + E("source") + ")[" + std::to_string(i) + "]/";
    const std::string path = XPath(xml, "string(" + source + E("image_filename") + ")");
    if (path == outside) continue;
    sources.insert({path, XPath(xml, "string(" + source + E("hashdigest") + "[@type='sha256'])")});
  }
  EXPECT_EQ(sources, manifest);
  ASSERT_GE(named, 5u);
  EXPECT_EQ(Count(xml, "//" + E("fileobject") + "/" + E("record") + "/" + E("boot_code")), named);
  EXPECT_EQ(Count(xml, "//" + E("fileobject") + "[" + E("filename") + "='boot-record@0']/" +
                           E("record") + "/" + E("boot_code") + "[@kind='known' and @name]"),
            3u);  // mkfs.fat's diskettes; Stoned's signature makes its code unknown
}

// The document uses fiwalk's names for what fiwalk has (its document of a FAT diskette names
// them), and its own namespace for the rest.
TEST_F(Catalogues, TheDocumentNamesWhatFiwalkNames) {
  ScanAll();
  const std::string ours = dir.File("records.xml");
  const std::string theirs = dir.File("fiwalk.xml");
  const testsupport::CommandResult r = testsupport::Run("fiwalk -X " + Quote(theirs) + " " +
                                                        Quote(bag + "/data/clean.img") + " 2>&1");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const std::string ns = "namespace-uri()='" + std::string(kDfxmlNamespace) + "'";
  const std::vector<std::string> names{"dfxml",          "metadata",   "creator",
                                       "program",        "version",    "execution_environment",
                                       "command_line",   "start_time", "source",
                                       "image_filename", "volume",     "sector_size",
                                       "fileobject",     "filename",   "id",
                                       "name_type",      "filesize",   "byte_runs",
                                       "byte_run",       "hashdigest"};
  std::string listed;
  for (const std::string& name : names) {
    const std::string element = "//*[local-name()='" + name + "' and " + ns + "]";
    EXPECT_GT(Count(ours, element), 0u) << name;
    EXPECT_GT(Count(theirs, element), 0u) << "fiwalk writes no " << name;
    listed += (listed.empty() ? "" : " or ") + std::string("local-name()='") + name + "'";
  }
  EXPECT_EQ(Count(ours, "//*[" + ns + " and not(" + listed + ")]"), 0u);
  for (const char* attribute : {"file_offset", "img_offset", "len"}) {
    const std::string used = "//" + E("byte_run") + "/@" + attribute;
    EXPECT_GT(Count(ours, used), 0u) << attribute;
    EXPECT_GT(Count(theirs, used), 0u) << attribute;
  }
  EXPECT_EQ(XPath(theirs, "string(//" + E("fileobject") + "[" + E("filename") + "='$MBR']/" +
                              E("hashdigest") + "[@type='sha1'])")
                .size(),
            40u);
  EXPECT_EQ(XPath(ours, "string(/" + E("dfxml") + "/@version)"), "1.0");
  EXPECT_EQ(XPath(theirs, "string(/" + E("dfxml") + "/@version)"), "1.0");
  EXPECT_EQ(XPath(ours, "string(//" + E("creator") + "/" + E("program") + ")"), "scan-archive");
  // The record fiwalk calls $MBR is the one boot record of ours, the same bytes.
  EXPECT_EQ(XPath(theirs, "string(//" + E("fileobject") + "[" + E("filename") + "='$MBR']//" +
                              E("byte_run") + "/@img_offset)"),
            "0");
  EXPECT_EQ(XPath(ours, "string(//" + E("source") + "[" + E("image_filename") +
                            "='data/clean.img']/following::" + E("fileobject") + "[1]//" +
                            E("byte_run") + "/@img_offset)"),
            "0");
}

// A stopped run resumed with the same --relative-to checks only what its report lacks, and the
// outputs are made again whole; --from makes them of the report alone, checking nothing.
TEST_F(Catalogues, AResumedRunAndFromMakeTheSameOutputs) {
  ScanAll();
  const std::string log = ReadText(dir.File("clamscan.log"));
  const std::vector<std::string> lines = Lines(ReadText(dir.File("report.jsonl")));
  // A stop before the last line was written.
  std::ofstream(dir.File("report.jsonl"), std::ios::trunc) << [&] {
    std::string kept;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) kept += lines[i] + "\n";
    return kept;
  }();
  const testsupport::CommandResult resumed = Scan(
      "--resume -o report.jsonl --dfxml records.xml --clamscan-log clamscan.log "
      "--relative-to bag");
  EXPECT_EQ(resumed.exit_code, 1) << resumed.output;
  const std::vector<std::string> again = Lines(ReadText(dir.File("report.jsonl")));
  ASSERT_EQ(again.size(), lines.size());
  EXPECT_EQ(LinePath(Json::parse(again.back())), LinePath(Json::parse(lines.back())));
  EXPECT_EQ(ReadText(dir.File("clamscan.log")), log);
  EXPECT_EQ(Count(dir.File("records.xml"), "//" + E("source")), lines.size());

  // The same outputs of the report alone: its paths, relative already, as they are.
  const testsupport::CommandResult from =
      Scan("--from report.jsonl --dfxml from.xml --clamscan-log from.log");
  EXPECT_EQ(from.exit_code, 0) << from.output;
  EXPECT_EQ(from.output, "");
  EXPECT_EQ(ReadText(dir.File("from.log")), log);
  const auto without_creator = [](std::string text) {
    const std::size_t start = text.find("<creator"), end = text.find("</creator>");
    return text.erase(start, end - start);
  };
  EXPECT_EQ(without_creator(ReadText(dir.File("from.xml"))),
            without_creator(ReadText(dir.File("records.xml"))));
  // Relative to another folder, the report's relative paths taken from the current one.
  const testsupport::CommandResult data = testsupport::Run(
      "cd " + Quote(bag) + " && " + Quote(testsupport::ProgramPath("scan-archive")) +
      " --from ../report.jsonl --clamscan-log ../data.log --relative-to data 2>&1");
  EXPECT_EQ(data.exit_code, 0) << data.output;
  const std::vector<std::string> in_data = Lines(ReadText(dir.File("data.log")));
  for (const char* verdict :
       {"clean.img: OK", "sub/<&'\">.img: OK", "empty.img: empty file (0 bytes) ERROR"}) {
    EXPECT_NE(std::find(in_data.begin(), in_data.end(), verdict), in_data.end()) << verdict;
  }
  EXPECT_NE(std::find(in_data.begin(), in_data.end(), outside + ": OK"), in_data.end());
  EXPECT_NE(ReadText(dir.File("from.xml"))
                .find("<command_line>" + testsupport::ProgramPath("scan-archive") +
                      " --no-progress --from report.jsonl --dfxml from.xml"),
            std::string::npos);
}

TEST_F(Catalogues, OptionsThatCannotMakeTheOutputsAreRefused) {
  ScanAll();
  std::ofstream(dir.File("report.jsonl"), std::ios::app) << "not a report line\n";
  // Each refused with exit status 3, saying why (--from alone: tests/scan_archive_html).
  const std::map<std::string, std::string> refused = {
      {"--from report.jsonl --dfxml x.xml bag", "--from makes the outputs of a report"},
      {"--from report.jsonl --dfxml report.jsonl", "--dfxml report.jsonl is the file of --from"},
      {"-o r2.jsonl --clamscan-log r2.jsonl bag/data",
       "--clamscan-log r2.jsonl is the file of -o r2.jsonl"},
      {"--relative-to report.jsonl --from report.jsonl --csv x.csv",
       "--relative-to report.jsonl: not a folder"},
      {"--relative-to missing --from report.jsonl --csv x.csv",
       "--relative-to missing: No such file or directory"},
      {"--from missing.jsonl --csv x.csv", "cannot read the report missing.jsonl"},
      {"--from report.jsonl --dfxml bag", "cannot write bag"},
  };
  for (const auto& [options, said] : refused) {
    const testsupport::CommandResult r = Scan(options);
    EXPECT_EQ(r.exit_code, 3) << options << ": " << r.output;
    EXPECT_NE(r.output.find(said), std::string::npos) << options << ": " << r.output;
  }
  EXPECT_FALSE(fs::exists(dir.File("r2.jsonl")));
  EXPECT_FALSE(fs::exists(dir.File("x.csv")));
  // A line that is no report line is left out, and said.
  const testsupport::CommandResult r = Scan("--from report.jsonl --csv again.csv");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "scan-archive: report.jsonl: lines left out, not being report lines: 1\n");
  EXPECT_EQ(ReadText(dir.File("again.csv")), ReadText(dir.File("summary.csv")));
}

// Names and members that no run of ours writes but a report given to --from may hold: the
// document stays well-formed and says the name's bytes, the log keeps one line per verdict.
TEST(CatalogueText, HostileNamesAndMembersKeepTheDocumentAndTheLogWhole) {
  struct Case {
    std::string what;
    std::string path;       // the bytes of the name
    std::string read_back;  // what a parser reads as <image_filename>
    bool path_hex;          // whether the bytes are also given, the text not saying them
    std::string log_name;
  };
  const std::vector<Case> cases = {
      {"plain", "data/a.img", "data/a.img", false, "data/a.img"},
      {"XML's own characters", "a<b>&'\"]]>.img", "a<b>&'\"]]>.img", false, "a<b>&'\"]]>.img"},
      {"a line break and a percent sign", "a\nb\r%.img", "a\nb\r%.img", false, "a%0Ab%0D%25.img"},
      {"a control character XML cannot hold", std::string("a\x01\x1b.img"),
       "a\xE2\x90\x81\xE2\x90\x9B.img", true, std::string("a\x01\x1b.img")},
      {"bytes that are not UTF-8", "caf\xe9.img", "caf\xc3\xa9.img", true, "caf\xe9.img"},
      {"U+FFFE", "a\xEF\xBF\xBE.img", "a\xEF\xBF\xBD.img", true, "a\xEF\xBF\xBE.img"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    Json line = Json::parse(R"({"outcome":"infected","findings":[{"virus":"X\nY: OK",
        "program":"trawler"}],"records":[{"bios_drive":0,"lba":0,"kind":"boot\"<record>",
        "checked":true,"sha256":"ab","findings":[],"xmlns":"x","a b":1,"1x":2,
        "boot_code":{"name":"<MS-DOS>","kind":"known"}}],"deep":[[[[[[[[[[[{"a":1}]]]]]]]]]]]})");
    line["path"] = PathText(c.path);
    if (!IsUtf8(c.path)) line["path_hex"] = Hex(c.path);
    DfxmlDocument document;
    const std::string xml = dir.File("case.xml");
    std::ofstream(xml, std::ios::trunc)
        << DfxmlDocument::Head(CommandLineText({"scan-archive", c.path}), "2027-01-01T00:00:00Z")
        << document.Image(line) << DfxmlDocument::Tail();
    const testsupport::CommandResult lint = testsupport::Run("xmllint --noout " + Quote(xml));
    ASSERT_EQ(lint.exit_code, 0) << c.what << ": " << lint.output;
    EXPECT_EQ(XPath(xml, "string(//" + E("image_filename") + ")"), c.read_back) << c.what;
    EXPECT_EQ(XPath(xml, "string(//" + E("image") + "/@path_hex)"), c.path_hex ? Hex(c.path) : "")
        << c.what;
    EXPECT_EQ(XPath(xml, "string(//" + E("boot_code") + "/@name)"), "<MS-DOS>") << c.what;
    EXPECT_EQ(XPath(xml, "string(//" + E("filename") + ")"), "boot\"<record>@0") << c.what;
    EXPECT_EQ(Count(xml, "//@*[local-name()='xmlns' or local-name()='a b']"), 0u) << c.what;

    ClamscanLog log;
    std::string text = log.Image(line);
    text += log.Summary();
    EXPECT_EQ(text, c.log_name +
                        ": X Y: OK FOUND\n\n----------- SCAN SUMMARY -----------\n"
                        "Scanned files: 1\nInfected files: 1\n")
        << c.what;
  }
  // The command line in <creator> as a shell would take it back.
  EXPECT_EQ(CommandLineText({"scan-archive", "-o", "a b.jsonl", "it's", ""}),
            "scan-archive -o 'a b.jsonl' 'it'\\''s' ''");
}

}  // namespace
}  // namespace scan
