// Which files scan-archive checks: images by content or name, links only inside the folders
// given, each file once, odd names as they are.
#include "scan-archive/finder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/scan_archive/odd_paths.h"
#include "tests/support/images.h"

namespace scan {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

class Finder : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.File("archive");
    fs::create_directories(root + "/sub");
    outside = dir.File("outside");
    fs::create_directories(outside);
  }
  std::string Make(const std::string& relative, std::uint64_t size) {
    const std::string path = root + "/" + relative;
    testsupport::MakeSparseFile(path, size);
    return path;
  }
  std::vector<std::string> Jobs(const std::vector<std::string>& paths,
                                const FinderOptions& options = {}) {
    return FindImages(paths, options).jobs;
  }
  TempDir dir;
  std::string root;
  std::string outside;
};

TEST_F(Finder, ImagesByContentOrNameInNameOrder) {
  const std::string b = Make("b.dat", 368640);  // a diskette by its size, whatever its name
  const std::string a = Make("a b.img", 1000);  // an image by its name (it will fail)
  const std::string z = Make("sub/z.IMA", 0);
  const std::string nl = Make("new\nline.vfd", 737280);
  const std::string bad = Make(std::string("bad\xff name.img"), 368640);
  Make("notes.txt", 200);            // neither
  Make("a b.img.mem", 1024 * 1024);  // a memory image is never scanned itself
  Make("ram.mem", 368640);
  fs::create_directory(root + "/folder.img");  // a folder named like an image is walked, no job
  const std::string inner = Make("folder.img/inner.img", 368640);
  EXPECT_EQ(Jobs({root}), (std::vector<std::string>{a, b, bad, inner, nl, z}));
}

TEST_F(Finder, NamedFilesAreAlwaysJobsAndEachFileIsOneJob) {
  const std::string text = Make("notes.txt", 200);
  const std::string image = Make("a.img", 368640);
  // A name given that is no image, or leads nowhere, still gets its line.
  const std::vector<std::string> jobs = Jobs({text, dir.File("missing.img"), image, root});
  EXPECT_EQ(jobs, (std::vector<std::string>{text, dir.File("missing.img"), image}));
}

TEST_F(Finder, LinksOutOfTheFoldersAreNotFollowedUnlessAsked) {
  const std::string image = Make("a.img", 368640);
  testsupport::MakeSparseFile(outside + "/far.img", 368640);
  fs::create_directories(outside + "/deep");
  testsupport::MakeSparseFile(outside + "/deep/deeper.img", 368640);
  fs::create_symlink(outside + "/far.img", root + "/far-link.img");
  fs::create_symlink(outside + "/deep", root + "/deep-link");
  fs::create_symlink(image, root + "/same.img");          // inside: the same file, once
  fs::create_symlink(root + "/sub", root + "/sub-link");  // inside: walked there already
  fs::create_symlink(root, root + "/sub/loop");
  testsupport::MakeSparseFile(root + "/sub/s.img", 368640);
  fs::create_symlink(dir.File("nowhere"), root + "/dangling.img");

  FinderResult plain = FindImages({root}, {});
  // A link that leads nowhere is named as an image: a job, which fails.
  EXPECT_EQ(plain.jobs,
            (std::vector<std::string>{image, root + "/dangling.img", root + "/sub/s.img"}));
  EXPECT_EQ(plain.links_skipped, 2u);  // far-link, deep-link
  // Of those, the one named as an image gets a line that says it was not followed.
  EXPECT_EQ(plain.links_out, std::vector<std::string>{root + "/far-link.img"});

  FinderOptions follow;
  follow.follow_links = true;
  const FinderResult followed = FindImages({root}, follow);
  EXPECT_EQ(followed.jobs,
            (std::vector<std::string>{image, root + "/dangling.img", root + "/deep-link/deeper.img",
                                      root + "/far-link.img", root + "/sub/s.img"}));
  EXPECT_TRUE(followed.links_out.empty());
}

// Every path meant as an image is one job, whatever it is, in a folder and named alone; a FIFO is
// never opened on the way.
TEST(FinderOddPaths, EveryPathMeantAsAnImageIsOneJobWhateverItIs) {
  TempDir dir;
  const std::vector<OddPath> paths = MakeOddPaths(dir.path().string());
  const std::string archive = dir.File("archive");
  FifoWatch fifo(archive + "/a.img");

  std::vector<std::string> jobs, links_out;
  for (const OddPath& p : paths) {
    if (p.walked == Walked::kJob) jobs.push_back(archive + "/" + p.name);
    if (p.walked == Walked::kLinkOut) links_out.push_back(archive + "/" + p.name);
  }
  const FinderResult walked = FindImages({archive}, {});
  EXPECT_EQ(walked.jobs, jobs);
  EXPECT_EQ(walked.links_out, links_out);
  EXPECT_EQ(walked.links_skipped, links_out.size());
  EXPECT_TRUE(walked.warnings.empty()) << walked.warnings.front();

  // Named alone: the path itself, a link followed wherever it leads, a folder walked.
  for (const OddPath& p : paths) {
    const std::string path = archive + "/" + p.name;
    const std::vector<std::string> alone = FindImages({path}, {}).jobs;
    if (p.name == "backup.img") {
      EXPECT_EQ(alone, std::vector<std::string>{path + "/inner.img"});
    } else {
      EXPECT_EQ(alone, std::vector<std::string>{path}) << p.name;
    }
  }
  EXPECT_FALSE(fifo.Opened());
}

TEST_F(Finder, TheRunsOwnFilesAreLeftOut) {
  const std::string image = Make("a.img", 368640);
  const std::string report = Make("report.img", 368640);
  struct stat st {};
  ASSERT_EQ(::stat(report.c_str(), &st), 0);
  FinderOptions options;
  options.exclude.insert({st.st_dev, st.st_ino});
  EXPECT_EQ(Jobs({root}, options), (std::vector<std::string>{image}));
}

}  // namespace
}  // namespace scan
