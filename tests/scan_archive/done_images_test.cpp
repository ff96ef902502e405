// Which images of a run have their line: the jobs of the list by name, and the paths of lines the
// list does not name, each once.
#include "scan-archive/done_images.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace scan {
namespace {

TEST(DoneImages, EachPathIsDoneOnceWhetherTheListNamesItOrNot) {
  const std::vector<std::string> jobs{"b.img", "a.img", "dir/c.img", "a.img2", "A.img"};
  DoneImages done;
  done.Index(jobs);
  struct Step {
    std::string path;
    bool inserted;
  };
  const std::vector<Step> steps{{"a.img", true},      {"a.img", false},      {"A.img", true},
                                {"not listed", true}, {"not listed", false}, {"dir/c.img", true},
                                {"a.im", true},       {"b.img", true}};
  for (const Step& step : steps) EXPECT_EQ(done.Insert(step.path), step.inserted) << step.path;
  EXPECT_EQ(done.size(), 6u);
  for (const char* path : {"a.img", "A.img", "not listed", "dir/c.img", "a.im", "b.img"}) {
    EXPECT_TRUE(done.Has(path)) << path;
  }
  for (const char* path : {"a.img2", "c.img", ""}) EXPECT_FALSE(done.Has(path)) << path;

  // A new list forgets what was done.
  done.Index(jobs);
  EXPECT_EQ(done.size(), 0u);
  EXPECT_FALSE(done.Has("a.img"));
}

}  // namespace
}  // namespace scan
