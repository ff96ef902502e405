// Every fuzz target over its committed corpus and the inputs of past findings (regressions/),
// built without libFuzzer: a target aborts with the broken invariant, and the sanitizers of the
// test build catch the rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#define X(name) extern "C" int FuzzOne_##name(const std::uint8_t* data, std::size_t size);
FUZZ_TARGETS
#undef X

namespace {

struct Target {
  const char* name;
  int (*run)(const std::uint8_t*, std::size_t);
};

#define X(name) Target{#name, &FuzzOne_##name},
const Target kTargets[] = {FUZZ_TARGETS};
#undef X

class Replay : public ::testing::TestWithParam<Target> {};

std::vector<std::filesystem::path> Inputs(const std::string& target) {
  std::vector<std::filesystem::path> files;
  for (const char* folder : {"corpus", "regressions"}) {
    std::filesystem::path dir = std::filesystem::path(FUZZ_DIR) / folder / target;
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST_P(Replay, CorpusAndPastFindingsPass) {
  const Target& t = GetParam();
  std::vector<std::filesystem::path> files = Inputs(t.name);
  ASSERT_FALSE(files.empty()) << "no corpus for " << t.name;
  for (const std::filesystem::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
    SCOPED_TRACE(f.string());
    EXPECT_EQ(t.run(data.data(), data.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, Replay, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& i) { return i.param.name; });

}  // namespace
