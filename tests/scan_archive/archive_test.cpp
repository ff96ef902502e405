// scan-archive over a generated archive of a few hundred images with the real programs: the
// merged report matches what was planted, exactly; a run stopped and then resumed over two hosts
// gives the same report, the programs linked in or started as binaries; no image changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "defuser/defuser.h"
#include "scan-archive/merge.h"
#include "tests/defuser/fixture.h"
#include "tests/scan_archive/ssh_stand_in.h"
#include "tests/support/images.h"
#include "tests/trawler/trawler_test_util.h"
#include "tests/veldon/infect.h"

namespace scan {
namespace {

namespace fs = std::filesystem;
using testsupport::Quote;
using testsupport::ReadText;
using testsupport::TempDir;
using Bytes = std::vector<std::uint8_t>;

// What a program is expected to report: program, virus, record, BIOS drive, LBA (-1: none).
using Finding = std::tuple<std::string, std::string, std::string, int, long long>;

struct Expected {
  std::string outcome;
  std::multiset<Finding> findings;
  std::string error;  // a part of the line's error
  std::string note;   // a part of a note
};

// A copy that keeps the holes of a sparse template (each template is read once).
void SparseCopy(const std::string& from, const std::string& to) {
  static std::map<std::string, Bytes> read;
  auto it = read.find(from);
  if (it == read.end()) it = read.emplace(from, testsupport::ReadFile(from)).first;
  const Bytes& bytes = it->second;
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << to;
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
  constexpr std::size_t kBlock = 4096;
  for (std::size_t at = 0; at < bytes.size(); at += kBlock) {
    const std::size_t n = std::min(kBlock, bytes.size() - at);
    if (std::all_of(bytes.begin() + at, bytes.begin() + at + n, [](auto b) { return b == 0; })) {
      continue;
    }
    ASSERT_EQ(::pwrite(fd, bytes.data() + at, n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
  }
  ::close(fd);
}

// A small disk of `count` FAT12 partitions of four cylinders each (DOS letters from C: on),
// the table's C/H/S telling 16 heads and 63 sectors. Returns their first sectors.
std::vector<std::uint64_t> MakePartitionedDisk(const std::string& path, int count) {
  constexpr std::uint64_t kPart = 16 * 63 * 4;
  std::vector<std::uint64_t> starts;
  testsupport::MakeSparseFile(path, (63 + count * kPart + 16 * 63) * 512);
  std::string script = "label: dos\\n";
  for (int i = 0; i < count; ++i) {
    starts.push_back(63 + i * kPart);
    script += "start=" + std::to_string(starts.back()) + ", size=" + std::to_string(kPart - 63) +
              ", type=1" + (i == 0 ? ", bootable" : "") + "\\n";
  }
  testsupport::MustRun("printf '" + script + "' | sfdisk --no-reread --no-tell-kernel -q " +
                       Quote(path) + " >/dev/null");
  testsupport::SetPartitionChs(path, 16, 63);
  for (const std::uint64_t start : starts) {
    testsupport::MustRun("mkfs.fat --invariant -i 12345678 -F 12 --offset " +
                         std::to_string(start) + " -h " + std::to_string(start) + " -g 16/63 " +
                         Quote(path) + " " + std::to_string((kPart - 63) / 2) + " >/dev/null");
  }
  return starts;
}

// The lines by path, each without what differs from run to run (the programs' clocks).
std::map<std::string, Json> StableLines(const std::string& text) {
  std::map<std::string, Json> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    Json parsed = Json::parse(line, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << line;
    if (parsed.is_discarded()) continue;
    for (Json& run : parsed["reports"]) {
      if (run["report"].is_object()) {
        run["report"].erase("started");
        run["report"].erase("ended");
      }
    }
    const auto path = LinePath(parsed);
    EXPECT_TRUE(path && lines.emplace(*path, parsed).second) << line.substr(0, 200);
  }
  return lines;
}

Bytes Flipped(Bytes bytes) {
  bytes.back() ^= 0xFF;
  return bytes;
}

class Archive : public ::testing::Test {
 protected:
  void SetUp() override {
    archive = dir.File("archive");
    templates = dir.File("templates");
    fs::create_directories(templates);
    for (const char* sub : {"clean", "trawler", "tavik", "r9", "near miss", "broken", "disks"}) {
      fs::create_directories(archive + "/" + sub);
    }
    for (unsigned kb : kFormats) {
      diskette[kb] = testsupport::MakeDiskette(dir, "templates/" + std::to_string(kb) + ".img", kb);
    }
    disk = templates + "/disk.img";
    MakePartitionedDisk(disk, 1);
    Build();
  }

  std::string Copy(const std::string& from, const std::string& name) {
    const std::string to = archive + "/" + name;
    SparseCopy(from, to);
    return to;
  }
  void Expect(const std::string& path, Expected e) { manifest[path] = std::move(e); }
  static Finding Trawler(int n, const std::string& record, int bios, long long lba) {
    return {"trawler", std::string(trawler::VirusTable[n - 1].Name.view()), record, bios, lba};
  }

  void Build() {
    using trawler::testing::kPlantOffset;
    using trawler::testing::Plant;
    using trawler::testing::SignatureBytes;
    // Clean diskettes of every standard format, some with odd names.
    for (unsigned kb : kFormats) {
      for (int i = 0; i < 16; ++i) {
        std::string name = "clean/" + std::to_string(kb) + "K " + std::to_string(i) + ".img";
        if (i == 1) name = "clean/" + std::to_string(kb) + "K\nnew line.img";
        if (i == 2) name = "clean/" + std::to_string(kb) + "K \"quoted\" 'too'.ima";
        if (i == 3) name = "clean/" + std::to_string(kb) + "K latin1 \xe9.img";
        Expect(Copy(diskette[kb], name), {"clean", {}, "", ""});
      }
    }
    Expect(Copy(testsupport::MakeFixedDisk(dir, "templates/fat16.img", 16), "clean/fat16 disk.img"),
           {"clean", {}, "", ""});
    // Each of the 15 signatures in each record: diskette boot records, the partition record
    // and the boot record of C:.
    for (int n = 1; n <= 15; ++n) {
      const unsigned kb = kFormats[n % kFormats.size()];
      const std::string s = std::to_string(n);
      const std::string f =
          Copy(diskette[kb], "trawler/boot " + s + " on " + std::to_string(kb) + "K.img");
      Plant(f, 0, kPlantOffset, SignatureBytes(n));
      Expect(f, {"infected", {Trawler(n, "boot", 0, 0)}, "", ""});
      const std::string p = Copy(disk, "trawler/partition " + s + ".img");
      Plant(p, 0, kPlantOffset, SignatureBytes(n));
      Expect(p, {"infected", {Trawler(n, "partition", 128, 0)}, "", ""});
      const std::string c = Copy(disk, "trawler/boot of C " + s + ".hdd");
      Plant(c, 63, kPlantOffset, SignatureBytes(n));
      Expect(c, {"infected", {Trawler(n, "boot", 128, 63)}, "", ""});
      // Near misses: the signature with its last byte changed.
      const std::string m = Copy(diskette[kb], "near miss/boot " + s + ".img");
      Plant(m, 0, kPlantOffset, Flipped(SignatureBytes(n)));
      Expect(m, {"clean", {}, "", ""});
    }
    // Disks of several partitions: C: to F:; trawler reads the partition record once for each
    // drive it scans, and the line holds the finding once. F: is beyond trawler's letters.
    const std::string multi = templates + "/four.img";
    const std::vector<std::uint64_t> starts = MakePartitionedDisk(multi, 4);
    const std::string note = "the boot record of F: was not scanned";
    Expect(Copy(multi, "disks/four clean.img"), {"clean", {}, "", note});
    const std::string d = Copy(multi, "disks/four, D: infected.img");
    Plant(d, starts[1], kPlantOffset, SignatureBytes(6));
    Expect(d, {"infected", {Trawler(6, "boot", 128, static_cast<long long>(starts[1]))}, "", note});
    const std::string all = Copy(multi, "disks/four, mbr D: E:.img");
    Plant(all, 0, kPlantOffset, SignatureBytes(12));
    Plant(all, starts[1], kPlantOffset, SignatureBytes(1));
    Plant(all, starts[2], kPlantOffset, SignatureBytes(14));
    Expect(all, {"infected",
                 {Trawler(12, "partition", 128, 0),
                  Trawler(1, "boot", 128, static_cast<long long>(starts[1])),
                  Trawler(14, "boot", 128, static_cast<long long>(starts[2]))},
                 "",
                 note});

    // Tavik on diskettes of three formats and in a fixed disk's partition sector.
    using veldon_test::Infect;
    const std::vector<std::tuple<unsigned, veldon_test::DiskGeometry, veldon_test::Chs>> tavik{
        {360, {2, 9}, {39, 1, 8}}, {720, {2, 9}, {79, 1, 8}}, {1440, {2, 18}, {79, 1, 17}}};
    for (const auto& [kb, shape, where] : tavik) {
      const std::string t = Copy(diskette[kb], "tavik/tavik " + std::to_string(kb) + "K.img");
      Infect(t, t, shape, where, pc::kDriveA);
      Expect(t, {"infected", {{"veldon", "Tavik", "boot", 0, 0}}, "", ""});
      const std::string u =
          Copy(diskette[kb], "near miss/tavik unmarked " + std::to_string(kb) + "K.img");
      Infect(u, u, shape, where, pc::kDriveA, /*marked=*/false);
      Expect(u, {"clean", {}, "", ""});
    }
    const std::string th = Copy(disk, "tavik/tavik\nfixed.img");
    Infect(th, th, {16, 63}, {0, 0, 10}, pc::kFirstFixedDisk);
    Expect(th, {"infected", {{"veldon", "Tavik", "partition", 128, 0}}, "", ""});
    const std::string tm = Copy(diskette[360], "near miss/tavik one byte off.img");
    Infect(tm, tm, {2, 9}, {39, 1, 8}, pc::kDriveA);
    {
      Bytes s = testsupport::ReadSector(tm, 0);
      s[85] ^= 0x01;
      testsupport::WriteSector(tm, 0, s);
    }
    Expect(tm, {"clean", {}, "", ""});

    // R9 in boot blocks, and resident in a paired memory image.
    using defuser_test::PlantR9;
    const std::string r = Copy(diskette[360], "r9/r9 360K.img");
    PlantR9(r, {39, 1, 9}, defuser_test::k360K);
    Expect(r, {"infected", {{"defuser", "R9", "boot", 0, 0}}, "", ""});
    const std::string rh = Copy(disk, "r9/r9 fixed.img");
    PlantR9(rh, {0, 0, 12}, defuser_test::kFixed);
    Expect(rh, {"infected", {{"defuser", "R9", "partition", 128, 0}}, "", ""});
    const std::string paired = Copy(diskette[360], "r9/paired.img");
    PlantR9(paired, {39, 1, 9}, defuser_test::k360K);
    const testsupport::TempDir& here = dir;
    fs::rename(defuser_test::MakeMemory(here, "templates/m1", 639, true), paired + ".mem");
    Expect(paired, {"infected",
                    {{"defuser", "R9", "memory", -1, -1}, {"defuser", "R9", "boot", 0, 0}},
                    "",
                    ""});
    const std::string resident = Copy(diskette[1440], "r9/resident only.img");
    fs::rename(defuser_test::MakeMemory(here, "templates/m2", 639, true),
               archive + "/r9/resident only.mem");
    Expect(resident, {"infected", {{"defuser", "R9", "memory", -1, -1}}, "", ""});
    const std::string quiet = Copy(diskette[720], "clean/with clean memory.img");
    fs::rename(defuser_test::MakeMemory(here, "templates/m3", 640, false), quiet + ".mem");
    Expect(quiet, {"clean", {}, "", ""});
    const std::string rm = Copy(diskette[360], "near miss/r9 one byte off.img");
    PlantR9(rm, {39, 1, 9}, defuser_test::k360K);
    {
      Bytes s = testsupport::ReadSector(rm, 0);
      s[70] ^= 0x01;
      testsupport::WriteSector(rm, 0, s);
    }
    Expect(rm, {"clean", {}, "", ""});

    // Broken images: each a line with its reason, and the run goes on.
    const std::string cut = archive + "/broken/truncated.img";
    {
      const Bytes head = testsupport::ReadSector(diskette[360], 0);
      testsupport::WriteFile(cut, std::span(head).first(300));
    }
    Expect(cut, {"error", {}, "too short to hold a boot sector (300 bytes)", ""});
    testsupport::WriteFile(archive + "/broken/zero.img", {});
    Expect(archive + "/broken/zero.img", {"error", {}, "empty file (0 bytes)", ""});
    // A folder named like an image is walked, and gets no line of its own.
    fs::create_directory(archive + "/broken/folder.img");
    Expect(Copy(diskette[180], "broken/folder.img/inside.img"), {"clean", {}, "", ""});
    testsupport::WriteFile(archive + "/broken/odd size.img", Bytes(100000, 0x41));
    Expect(archive + "/broken/odd size.img", {"error", {}, "not a diskette size", ""});
    testsupport::MustRun("qemu-img create -q -f vpc -o subformat=dynamic " +
                         Quote(archive + "/broken/dynamic.vhd") + " 10M");
    Expect(archive + "/broken/dynamic.vhd",
           {"error",
            {},
            "a dynamic or differencing VHD, not raw sectors: the programs refuse it",
            ""});

    // No image: notes, without a line; a link out of the archive, whose line says it was not
    // followed.
    testsupport::WriteFile(archive + "/notes.txt", Bytes(100, 0x41));
    fs::create_symlink(diskette[360], archive + "/outside link.img");
    Expect(archive + "/outside link.img",
           {"error", {}, "a link that leads out of the folders given, not followed", ""});
  }

  // Every image, checksummed, in name order.
  std::string Checksums() {
    const testsupport::CommandResult r = testsupport::Run(
        "cd " + Quote(archive) + " && find . -type f -print0 | sort -z | xargs -0 sha256sum");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return r.output;
  }

  // The programs linked into scan-archive; the stopped run below starts the binaries
  // (--programs), so that the resumed report holds lines of both ways, which must be the same.
  std::string ScanCommand() const {
    return Quote(testsupport::ProgramPath("scan-archive")) + " --no-progress ";
  }

  static constexpr std::array<unsigned, 8> kFormats{160, 180, 320, 360, 720, 1200, 1440, 2880};
  TempDir dir;
  std::string archive;
  std::string templates;
  std::map<unsigned, std::string> diskette;
  std::string disk;
  std::map<std::string, Expected> manifest;
};

TEST_F(Archive, ReportMatchesTheManifestAndAStoppedRunResumesOverTwoHosts) {
  const std::string before = Checksums();
  ASSERT_GT(manifest.size(), 200u);

  const std::string out = dir.File("report.jsonl");
  const testsupport::CommandResult r =
      testsupport::Run(ScanCommand() + "-o " + Quote(out) + " --csv " +
                       Quote(dir.File("summary.csv")) + " " + Quote(archive));
  EXPECT_EQ(r.exit_code, 1) << r.output;
  const std::map<std::string, Json> lines = StableLines(ReadText(out));

  std::set<std::string> unexpected;
  for (const auto& [path, line] : lines) {
    if (manifest.count(path) == 0) unexpected.insert(path);
  }
  EXPECT_TRUE(unexpected.empty()) << *unexpected.begin();
  for (const auto& [path, want] : manifest) {
    const auto it = lines.find(path);
    if (it == lines.end()) {
      ADD_FAILURE() << "no line for " << path;
      continue;
    }
    const Json& line = it->second;
    std::multiset<Finding> got;
    for (const Json& f : line["findings"]) {
      got.insert({f["program"], f["virus"], f["record"],
                  f["bios_drive"].is_number() ? f["bios_drive"].get<int>() : -1,
                  f["lba"].is_number() ? f["lba"].get<long long>() : -1});
    }
    EXPECT_EQ(line["outcome"], want.outcome) << path << "\n" << line["errors"].dump();
    EXPECT_EQ(got, want.findings) << path;
    if (!want.error.empty()) {
      EXPECT_NE(line["error"].dump().find(want.error), std::string::npos)
          << path << ": " << line["error"];
    }
    if (!want.note.empty()) {
      EXPECT_NE(line["notes"].dump().find(want.note), std::string::npos) << path;
    }
    // What the line says agrees with each program's own screen.
    for (const Json& run : line["reports"]) {
      const Json& report = run["report"];
      if (!report.is_object() || !report["screen"].is_array()) continue;
      const std::string screen = report["screen"].dump();
      for (const Json& f : report["findings"]) {
        const std::string virus = f["virus"];
        if (f["record"] == "memory") continue;
        EXPECT_NE(screen.find(virus == "R9" ? "infected by the R9 virus!" : virus),
                  std::string::npos)
            << path << ": " << screen;
      }
      if (run["program"] == "trawler" && report["outcome"] == "clean") {
        EXPECT_NE(screen.find("No \\\"known\\\" viruses are found."), std::string::npos)
            << path << ": " << screen;
      }
    }
    // Every run was read-only.
    for (const Json& run : line["reports"]) {
      if (run["report"].is_object()) {
        EXPECT_EQ(run["report"]["read_only"], true) << path;
      }
    }
  }
  const std::string csv = ReadText(dir.File("summary.csv"));
  EXPECT_EQ(static_cast<std::size_t>(std::count(csv.begin(), csv.end(), '\r')),
            manifest.size() + 1);

  // Stopped when about a third is done, then resumed: the same report.
  const std::string part = dir.File("part.jsonl");
  const std::string scanner = testsupport::ProgramPath("scan-archive");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(scanner.c_str(), scanner.c_str(), "--programs", BOOTAV_BINARY_DIR, "-j", "4", "-o",
            part.c_str(), archive.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 1000; ++i) {
    const std::string text = ReadText(part);
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) * 3 >=
        manifest.size()) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGINT);
  const int status = testsupport::WaitOrKill(pid, std::chrono::seconds(120));
  ASSERT_GE(status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
  EXPECT_LT(StableLines(ReadText(part)).size(), manifest.size());
  // Resumed over two hosts, the second one reached through a stand-in for ssh.
  const std::string ssh = dir.File("ssh");
  WriteSshStandIn(ssh);
  const testsupport::CommandResult resumed =
      testsupport::Run(ScanCommand() + "--resume --ssh " + Quote(ssh) +
                       " -S 8/: -S 8/second-host -o " + Quote(part) + " " + Quote(archive));
  EXPECT_EQ(resumed.exit_code, 1) << resumed.output;
  EXPECT_EQ(StableLines(ReadText(part)), lines);
  EXPECT_NE(ReadText(dir.File("hosts")).find("second-host"), std::string::npos);

  EXPECT_EQ(Checksums(), before);
}

}  // namespace
}  // namespace scan
