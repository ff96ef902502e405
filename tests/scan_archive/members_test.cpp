// Archives of images (zip, 7z, tar, tar.gz, tar.xz) made with the real zip, 7z and tar, their
// members checked with the real programs: a line per member image, ARCHIVE!MEMBER, its
// `container`; what is not an image passed over; encrypted, oversized and damaged members and
// archives told with their reasons; one level of nesting opened; whole runs that find archives in
// a folder, count their members as images and resume over them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/media/decoder_sandbox.h"
#include "scan-archive/archive_members.h"
#include "scan-archive/archive_reader.h"
#include "scan-archive/done_images.h"
#include "tests/support/images.h"
#include "tests/trawler/trawler_test_util.h"
#include "trawler/virus_table.h"

namespace scan {
namespace {

namespace fs = std::filesystem;
using testsupport::MustRun;
using testsupport::Quote;
using testsupport::TempDir;

// trawler's twelfth virus, a boot virus of diskettes, planted in the boot sector of a diskette
// made in `dir`.
const std::string kStoned(trawler::VirusTable[11].Name.view());
void StonedDiskette(const TempDir& dir, const std::string& name) {
  const std::string path = testsupport::MakeDiskette(dir, name, 720);
  trawler::testing::Plant(path, 0, trawler::testing::kPlantOffset,
                          trawler::testing::SignatureBytes(12));
}

// What a member's line is to say.
struct Want {
  std::string outcome;
  std::string format;  // "" : null
  std::string error;   // a part of the line's error; "" : none
  std::string virus;   // a virus one of the findings names; "" : none
};

// The members every archive of the table holds, made in `dir`: clean and infected diskettes
// (mkfs.fat), an ImageDisk container (dsktrans), a gzip-compressed diskette, a text and a memory
// image.
std::vector<std::string> MakeMembers(const TempDir& dir) {
  testsupport::MakeDiskette(dir, "clean.img", 1440);
  StonedDiskette(dir, "stoned.img");
  const std::string raw = testsupport::MakeDiskette(dir, "for-imd.img", 720);
  MustRun("dsktrans -itype raw -otype imd " + Quote(raw) + " " + Quote(dir.File("disk.imd")) +
          " >/dev/null");
  testsupport::MakeDiskette(dir, "zipped.img", 360);
  MustRun("gzip -n " + Quote(dir.File("zipped.img")));
  std::ofstream(dir.File("readme.txt")) << "a set of diskettes\n";
  // Of a diskette's size, but named as a memory image: passed over, as in a folder.
  std::ofstream(dir.File("pc.mem"), std::ios::binary) << std::string(368640, '\0');
  return {"clean.img", "stoned.img", "disk.imd", "zipped.img.gz", "readme.txt", "pc.mem"};
}

const std::map<std::string, Want>& MemberWants() {
  static const std::map<std::string, Want> wants{
      {"clean.img", {"clean", "raw", "", ""}},
      {"stoned.img", {"infected", "raw", "", kStoned}},
      {"disk.imd", {"clean", "imd", "", ""}},
      {"zipped.img.gz", {"clean", "gzip", "", ""}},
  };
  return wants;
}

std::string Words(const std::vector<std::string>& names) {
  std::string words;
  for (const std::string& name : names) words += " " + Quote(name);
  return words;
}

// Each archive tool, as a command run in the members' folder.
struct Maker {
  std::string name;  // the archive's file name
  std::string word;  // what ArchiveWordOf calls it
  std::string command;
};

std::vector<Maker> Makers() {
  return {
      {"set.zip", "zip", "zip -q -X ARCHIVE MEMBERS"},
      {"set.7z", "7z", "7z a -bd -bso0 ARCHIVE MEMBERS"},
      {"set.tar", "tar", "tar cf ARCHIVE MEMBERS"},
      {"set.tar.gz", "tar.gz", "tar czf ARCHIVE MEMBERS"},
      {"set.tgz", "tar.gz", "tar czf ARCHIVE MEMBERS"},
      {"set.tar.xz", "tar.xz", "tar cJf ARCHIVE MEMBERS"},
      {"set.txz", "tar.xz", "tar cJf ARCHIVE MEMBERS"},
  };
}

std::string Make(const TempDir& dir, const Maker& maker, const std::vector<std::string>& members,
                 const std::string& folder = "") {
  std::string command = maker.command;
  const std::string archive = dir.File(folder.empty() ? maker.name : folder + "/" + maker.name);
  command.replace(command.find("ARCHIVE"), 7, Quote(archive));
  command.replace(command.find("MEMBERS"), 7, Words(members));
  MustRun("cd " + Quote(dir.path().string()) + " && " + command + " >/dev/null");
  return archive;
}

std::map<std::string, Json> ByPath(const std::vector<Json>& lines) {
  std::map<std::string, Json> by;
  for (const Json& line : lines) by[line.value("path", "")] = line;
  return by;
}

std::string ErrorOf(const Json& line) {
  return line.value("error", Json()).is_string() ? line["error"].get<std::string>() : "";
}

bool NamesVirus(const Json& line, const std::string& virus) {
  for (const Json& f : line["findings"]) {
    if (f.value("virus", Json()) == Json(virus)) return true;
  }
  return false;
}

// The line of a member is the line of the image, at ARCHIVE!MEMBER and naming its container.
void ExpectMember(const std::map<std::string, Json>& lines, const std::string& archive,
                  const std::vector<std::string>& inside, const Want& want) {
  std::string path = archive;
  for (const std::string& name : inside) path += "!" + name;
  const auto it = lines.find(path);
  ASSERT_NE(it, lines.end()) << path;
  const Json& line = it->second;
  EXPECT_EQ(line["container"], Json(archive)) << path;
  EXPECT_EQ(line["member"], Json(inside)) << path;
  EXPECT_EQ(line["outcome"], Json(want.outcome)) << path << ": " << line.dump();
  EXPECT_EQ(line["format"], want.format.empty() ? Json() : Json(want.format)) << path;
  if (want.error.empty()) {
    EXPECT_TRUE(line["error"].is_null()) << path << ": " << line["error"];
  } else {
    EXPECT_NE(ErrorOf(line).find(want.error), std::string::npos) << path << ": " << line["error"];
  }
  if (!want.virus.empty()) {
    EXPECT_TRUE(NamesVirus(line, want.virus)) << line["findings"];
  }
}

class MemberLines : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch = dir.File("scratch");
    ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);
    ::setenv("TMPDIR", scratch.c_str(), 1);
  }
  void TearDown() override {
    pc::host::DecoderCellHooksForTests().after_filter = nullptr;
    ::unsetenv("TMPDIR");
    // Every member's private file is gone with its check.
    EXPECT_TRUE(fs::is_empty(scratch)) << fs::directory_iterator(scratch)->path();
  }

  std::vector<Json> Check(const std::string& path) { return CheckJob(path, options); }

  TempDir dir;
  std::string scratch;
  WorkerOptions options;
};

TEST_F(MemberLines, EachFormatGivesALinePerMemberImageAndPassesOverTheText) {
  const std::vector<std::string> members = MakeMembers(dir);
  for (const Maker& maker : Makers()) {
    SCOPED_TRACE(maker.name);
    const std::string archive = Make(dir, maker, members);
    const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ArchiveWordOf(fd), maker.word);
    ::close(fd);
    const std::vector<Json> lines = Check(archive);
    ASSERT_EQ(lines.size(), MemberWants().size()) << lines.front().dump();
    // In the archive's order.
    EXPECT_EQ(lines.front()["path"], Json(archive + "!clean.img"));
    const std::map<std::string, Json> by = ByPath(lines);
    // Each member's hash is its own bytes', as the archive holds them.
    for (const auto& [name, want] : MemberWants()) {
      ExpectMember(by, archive, {name}, want);
      EXPECT_EQ(by.at(archive + "!" + name)["sha256"],
                Json(testsupport::SumOf("sha256sum", dir.File(name))))
          << name;
    }
    EXPECT_EQ(by.count(archive + "!readme.txt"), 0u);
    EXPECT_EQ(by.count(archive + "!pc.mem"), 0u);
  }
}

TEST_F(MemberLines, AnArchiveOfNoImageHasOneLineOfItsOwn) {
  std::ofstream(dir.File("readme.txt")) << "no diskettes here\n";
  const std::string archive = Make(dir, Makers()[0], {"readme.txt"});
  const std::vector<Json> lines = Check(archive);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["path"], Json(archive));
  EXPECT_EQ(lines[0].count("container"), 0u);
  EXPECT_EQ(lines[0]["format"], Json("zip"));
  EXPECT_EQ(lines[0]["outcome"], Json("not-checked"));
  EXPECT_NE(lines[0]["notes"].dump().find("none of them an image"), std::string::npos);
}

TEST_F(MemberLines, AZipInAZipIsOpenedAndOneDeeperIsNot) {
  StonedDiskette(dir, "stoned.img");
  testsupport::MakeDiskette(dir, "clean.img", 1440);
  MustRun("cd " + Quote(dir.path().string()) +
          " && zip -q inner.zip stoned.img && zip -q middle.zip inner.zip clean.img && "
          "zip -q outer.zip middle.zip");
  const std::string middle = dir.File("middle.zip");
  const std::map<std::string, Json> two = ByPath(Check(middle));
  ASSERT_EQ(two.size(), 2u);
  ExpectMember(two, middle, {"inner.zip", "stoned.img"}, {"infected", "raw", "", kStoned});
  ExpectMember(two, middle, {"clean.img"}, {"clean", "raw", "", ""});

  const std::string outer = dir.File("outer.zip");
  const std::map<std::string, Json> three = ByPath(Check(outer));
  ASSERT_EQ(three.size(), 2u) << three.begin()->first;
  ExpectMember(three, outer, {"middle.zip", "inner.zip"},
               {"error", "", "not opened: archives are opened one level deep", ""});
  ExpectMember(three, outer, {"middle.zip", "clean.img"}, {"clean", "raw", "", ""});
}

TEST_F(MemberLines, EncryptedOversizedAndDamagedMembersAreErrorsAndTheOthersAreChecked) {
  testsupport::MakeDiskette(dir, "a.img", 720);
  testsupport::MakeDiskette(dir, "b.img", 1440);
  testsupport::MakeDiskette(dir, "c.img", 360);
  const std::string in = "cd " + Quote(dir.path().string()) + " && ";
  // One member under a passphrase, one not.
  MustRun(in + "zip -q -P secret locked.zip a.img && zip -q locked.zip c.img");
  const std::map<std::string, Json> locked = ByPath(Check(dir.File("locked.zip")));
  ASSERT_EQ(locked.size(), 2u);
  ExpectMember(locked, dir.File("locked.zip"), {"a.img"}, {"error", "", "encrypted: ", ""});
  ExpectMember(locked, dir.File("locked.zip"), {"c.img"}, {"clean", "raw", "", ""});

  // Over the limit: given no further than it.
  MustRun(in + "tar cf big.tar b.img a.img");
  options.member_limit = 1 << 20;
  const std::map<std::string, Json> big = ByPath(Check(dir.File("big.tar")));
  options.member_limit = WorkerOptions{}.member_limit;
  ASSERT_EQ(big.size(), 2u);
  ExpectMember(big, dir.File("big.tar"), {"b.img"},
               {"error", "", "larger than the limit of 1 MiB for a member of an archive", ""});
  ExpectMember(big, dir.File("big.tar"), {"a.img"}, {"clean", "raw", "", ""});

  // Cut short inside its second member: the first is checked, the second and the archive say why.
  for (const char* kind : {"tar", "zip"}) {
    SCOPED_TRACE(kind);
    const std::string whole = dir.File(std::string("whole.") + kind);
    const std::string cut = dir.File(std::string("cut.") + kind);
    MustRun(in + (std::string(kind) == "tar" ? "tar cf " : "zip -q -0 ") + Quote(whole) +
            " c.img a.img");
    MustRun("head -c " + std::to_string(fs::file_size(whole) - 300000) + " " + Quote(whole) +
            " > " + Quote(cut));
    const std::vector<Json> lines = Check(cut);
    ASSERT_EQ(lines.size(), 3u) << lines.back().dump();
    const std::map<std::string, Json> by = ByPath(lines);
    ExpectMember(by, cut, {"c.img"}, {"clean", "raw", "", ""});
    ExpectMember(by, cut, {"a.img"}, {"error", "", "cannot be read: ", ""});
    const Json& archive = lines.back();
    EXPECT_EQ(archive["path"], Json(cut));
    EXPECT_EQ(archive.count("container"), 0u);
    // The archive's own line hashes the archive as it is stored.
    EXPECT_EQ(archive["sha256"], Json(testsupport::SumOf("sha256sum", cut)));
    EXPECT_EQ(archive["outcome"], Json("error"));
    EXPECT_NE(ErrorOf(archive).find(std::string("the ") + kind +
                                    " archive cannot be read past its member 2 (libarchive): "),
              std::string::npos)
        << archive["error"];
  }
}

TEST_F(MemberLines, AZipBombStopsAtTheLimit) {
  // 256 MiB of zeros, a few hundred KiB zipped: taken out no further than the limit.
  MustRun("cd " + Quote(dir.path().string()) +
          " && head -c 268435456 /dev/zero > zeros.img && zip -q -9 bomb.zip zeros.img && rm "
          "zeros.img");
  options.member_limit = 4 << 20;
  const std::vector<Json> lines = Check(dir.File("bomb.zip"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(ErrorOf(lines[0]).find("larger than the limit of 4 MiB"), std::string::npos)
      << lines[0]["error"];
}

// What a reader gone wrong might try, once its cell is in place (a hook is a plain function).
const std::pair<const char*, void (*)()> kForbidden[] = {
    {"opens a file", [] { ::open("/etc/passwd", O_RDONLY | O_CLOEXEC); }},
    {"runs a program",
     [] {
       char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
       ::execve("/bin/true", argv, nullptr);
     }},
    {"makes a socket", [] { ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }},
};

TEST_F(MemberLines, TheReaderIsKilledAtWhatItsCellForbidsAndTheArchiveSaysSo) {
  testsupport::MakeDiskette(dir, "a.img", 720);
  const std::string archive = Make(dir, Makers()[0], {"a.img"});
  for (const auto& [what, act] : kForbidden) {
    SCOPED_TRACE(what);
    pc::host::DecoderCellHooksForTests().after_filter = act;
    const std::vector<Json> lines = Check(archive);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["path"], Json(archive));
    EXPECT_EQ(lines[0]["outcome"], Json("error"));
    EXPECT_EQ(lines[0]["error"], Json("the zip archive cannot be read (libarchive): the reader of "
                                      "the archive made a call outside its cell, and was killed"));
  }
}

// A descriptor the worker holds, which the reader must not have: a pipe with a byte in it.
int g_held = -1;

TEST_F(MemberLines, TheReaderHasNoneOfTheWorkersDescriptors) {
  testsupport::MakeDiskette(dir, "a.img", 720);
  const std::string archive = Make(dir, Makers()[0], {"a.img"});
  int held[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::write(held[1], "x", 1), 1);
  g_held = held[0];
  // Reading it, or anything on standard input, is let through by the filter: a reader that
  // could then makes a forbidden call, and is killed for it.
  pc::host::DecoderCellHooksForTests().after_filter = [] {
    char c = 0;
    if (::read(g_held, &c, 1) >= 0 || ::read(STDIN_FILENO, &c, 1) > 0) {
      ::open("/etc/passwd", O_RDONLY | O_CLOEXEC);
    }
  };
  const std::vector<Json> lines = Check(archive);
  ::close(held[0]);
  ::close(held[1]);
  ASSERT_EQ(lines.size(), 1u);
  ExpectMember(ByPath(lines), archive, {"a.img"}, {"clean", "raw", "", ""});
}

TEST(MemberNames, SuffixesOfTheWalk) {
  for (const auto& [name, archive] : std::vector<std::pair<std::string, bool>>{
           {"set.zip", true},
           {"SET.ZIP", true},
           {"a.7z", true},
           {"a.tar", true},
           {"a.tar.gz", true},
           {"a.tgz", true},
           {"a.tar.xz", true},
           {"a.TXZ", true},
           {"a.img.gz", false},
           {"a.img", false},
           {".zip", false},
           {"zip", false},
           {"a.zip!b.img", false},
           {"a.tar.bz2", false},
       }) {
    EXPECT_EQ(HasArchiveSuffix(name), archive) << name;
  }
}

TEST(MemberDone, AMemberIsNeverTakenForAFileOfItsName) {
  const std::vector<std::string> jobs{"set.zip", "set.zip!a.img"};
  DoneImages done;
  done.Index(jobs);
  EXPECT_TRUE(done.InsertMember("set.zip!a.img", "set.zip"));
  EXPECT_FALSE(done.InsertMember("set.zip!a.img", "set.zip"));
  EXPECT_TRUE(done.Has("set.zip"));
  // The real file of that name is still to be checked, and its line still counts.
  EXPECT_FALSE(done.Has("set.zip!a.img"));
  EXPECT_TRUE(done.Insert("set.zip!a.img"));
  // The archive's own line (its damage) comes after its members'.
  EXPECT_TRUE(done.Insert("set.zip"));
  EXPECT_EQ(done.size(), 3u);
}

// Whole runs over a folder of archives, with the real programs.
class MemberRun : public ::testing::Test {
 protected:
  testsupport::CommandResult Scan(const std::string& words) {
    return testsupport::Run("cd " + Quote(dir.path().string()) +
                            " && TMPDIR=" + Quote(dir.File("scratch")) + " " +
                            Quote(testsupport::ProgramPath("scan-archive")) +
                            " --no-progress --summary " + words + " 2>&1");
  }
  TempDir dir;
};

TEST_F(MemberRun, AWalkFindsArchivesCountsTheirMembersAndResumesOverThem) {
  ASSERT_EQ(::mkdir(dir.File("scratch").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.File("set").c_str(), 0755), 0);
  const std::vector<std::string> names = MakeMembers(dir);
  Make(dir, Makers()[0], names, "set");
  Make(dir, Makers()[1], {"clean.img"}, "set");
  // A real file whose name looks like a member's, and an archive named as none.
  fs::copy_file(dir.File("clean.img"), dir.File("set/set.zip!clean.img"));
  fs::copy_file(dir.File("set/set.7z"), dir.File("set/holds-diskettes.bin"));
  // A folder's file that is named as no image is passed over: an archive too, unless named.
  const testsupport::CommandResult first =
      Scan("-o out.jsonl set " + Quote(dir.File("set/holds-diskettes.bin")));
  EXPECT_EQ(first.exit_code, 1) << first.output;
  // The real file and the member of its name: two lines, told apart by `container`.
  std::map<std::string, Json> members, files;
  std::istringstream in(testsupport::ReadText(dir.File("out.jsonl")));
  std::size_t count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    const Json parsed = Json::parse(line);
    (parsed.contains("container") ? members : files)[parsed["path"].get<std::string>()] = parsed;
  }
  EXPECT_EQ(count, members.size() + files.size());
  for (const auto& [name, want] : MemberWants()) ExpectMember(members, "set/set.zip", {name}, want);
  ExpectMember(members, "set/set.7z", {"clean.img"}, {"clean", "raw", "", ""});
  ExpectMember(members, dir.File("set/holds-diskettes.bin"), {"clean.img"},
               {"clean", "raw", "", ""});
  ASSERT_EQ(files.size(), 1u) << files.begin()->first;
  EXPECT_EQ(files.begin()->first, "set/set.zip!clean.img");
  EXPECT_EQ(files.begin()->second["outcome"], Json("clean"));
  EXPECT_EQ(count, MemberWants().size() + 3);
  // The closing table counts the members as images: the infected one among them.
  EXPECT_NE(first.output.find(std::to_string(count) + " image"), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("set/set.zip!stoned.img"), std::string::npos) << first.output;

  // Over GNU parallel (a job slot of this host, -S), the same lines; with --relative-to, the
  // container's path is relative as the member's is.
  const auto summary = [this](const std::string& report) {
    std::multiset<std::string> rows;
    std::istringstream lines(testsupport::ReadText(dir.File(report)));
    for (std::string line; std::getline(lines, line);) {
      const Json parsed = Json::parse(line);
      rows.insert(parsed["path"].dump() + " " + parsed.value("container", Json()).dump() + " " +
                  parsed["outcome"].dump());
    }
    return rows;
  };
  EXPECT_EQ(
      Scan("-S 2/: -o parallel.jsonl set " + Quote(dir.File("set/holds-diskettes.bin"))).exit_code,
      1);
  EXPECT_EQ(summary("parallel.jsonl"), summary("out.jsonl"));
  EXPECT_EQ(Scan("--relative-to set -o relative.jsonl set").exit_code, 1);
  EXPECT_EQ(summary("relative.jsonl").count("\"set.zip!clean.img\" \"set.zip\" \"clean\""), 1u);

  // Resumed: nothing is checked again, nothing is lost.
  const std::string before = testsupport::ReadText(dir.File("out.jsonl"));
  const testsupport::CommandResult resumed =
      Scan("--resume -o out.jsonl set " + Quote(dir.File("set/holds-diskettes.bin")));
  EXPECT_EQ(resumed.exit_code, 1) << resumed.output;
  EXPECT_EQ(testsupport::ReadText(dir.File("out.jsonl")), before);
  EXPECT_TRUE(fs::is_empty(dir.File("scratch")));
}

}  // namespace
}  // namespace scan
