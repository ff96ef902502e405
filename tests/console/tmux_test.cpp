// The real veldon in a tmux window that is shrunk under 80x25 and grown again, as a user drags a
// terminal's corner: keys typed at the too-small window are discarded, the grown window tells so
// in a line of the host's, and the program's screen is as it was. Skipped where tmux is missing.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/images.h"

namespace {

using testsupport::Quote;

// A guard against a window that never shows what is awaited, not a measure of speed.
constexpr auto kGiveUp = std::chrono::seconds(20);
// Long enough for a key sent to reach the program and be acted on.
constexpr auto kSettle = std::chrono::milliseconds(400);

struct Grown {
  const char* name;
  int columns, rows;
  int notice_row;  // where the host's line is: above the screen, or over its first row
};

void PrintTo(const Grown& grown, std::ostream* out) {
  *out << grown.name;
}

class TmuxWindow : public testing::TestWithParam<Grown> {
 protected:
  void SetUp() override {
    if (testsupport::Run("command -v tmux >/dev/null 2>&1").exit_code != 0) {
      GTEST_SKIP() << "tmux is not installed (Debian package tmux)";
    }
    started_ = true;
    // A server of the test's own, with none of the user's settings; the pane's shell tells how
    // veldon ended.
    const std::string veldon = Quote(testsupport::ProgramPath("veldon"));
    ASSERT_EQ(Tmux("new-session -d -s bootav -x 80 -y 25 " +
                   Quote(veldon + "; echo veldon ended with $?; exec sleep 600"))
                  .exit_code,
              0);
  }
  void TearDown() override {
    if (started_) Tmux("kill-server");
  }

  testsupport::CommandResult Tmux(const std::string& arguments) {
    return testsupport::Run("tmux -S " + Quote(dir_.File("tmux.socket")) + " -f /dev/null " +
                            arguments + " 2>&1");
  }
  // The window's rows as tmux shows them (blanks at the ends of rows left out).
  std::vector<std::string> Screen() {
    std::vector<std::string> rows;
    std::istringstream in(Tmux("capture-pane -p -t bootav").output);
    for (std::string row; std::getline(in, row);) {
      while (!row.empty() && row.back() == ' ') row.pop_back();
      rows.push_back(row);
    }
    return rows;
  }
  std::string Text() {
    std::string text;
    for (const std::string& row : Screen()) text += row + "\n";
    return text;
  }
  // Whether the window comes to show `text`.
  bool Shows(const std::string& text) {
    const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
    while (Text().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  void Keys(const std::string& keys) {
    EXPECT_EQ(Tmux("send-keys -t bootav " + keys).exit_code, 0);
    std::this_thread::sleep_for(kSettle);
  }

  testsupport::TempDir dir_;
  bool started_ = false;
};

TEST_P(TmuxWindow, KeysTypedWhileTooSmallAreDiscardedAndTheGrownWindowSaysSo) {
  const Grown& grown = GetParam();
  ASSERT_TRUE(Shows("ESC -> QUIT")) << Text();
  const std::vector<std::string> before = Screen();
  ASSERT_EQ(before.size(), 25u);

  ASSERT_EQ(Tmux("resize-window -t bootav -x 60 -y 20").exit_code, 0);
  ASSERT_TRUE(Shows("the terminal has 60x20 cells; 80x25 are needed")) << Text();
  // Esc would end veldon at its drive prompt, and A would pick a drive.
  Keys("Escape");
  Keys("A");
  EXPECT_EQ(Text().find("veldon ended"), std::string::npos) << Text();

  ASSERT_EQ(Tmux("resize-window -t bootav -x " + std::to_string(grown.columns) + " -y " +
                 std::to_string(grown.rows))
                .exit_code,
            0);
  const std::string notice = "the terminal has " + std::to_string(grown.columns) + "x" +
                             std::to_string(grown.rows) +
                             " cells again; 2 keys typed meanwhile were discarded";
  ASSERT_TRUE(Shows(notice)) << Text();
  std::this_thread::sleep_for(kSettle);
  std::vector<std::string> after = Screen();
  ASSERT_EQ(after.size(), static_cast<std::size_t>(grown.rows)) << Text();
  EXPECT_EQ(after[static_cast<std::size_t>(grown.notice_row - 1)], notice);
  // The program's screen is the bottom 25 rows, as it was before the window shrank (but for the
  // row under the host's line, when it lies over the screen).
  const std::size_t top = static_cast<std::size_t>(grown.rows) - 25;
  for (std::size_t row = 0; row < 25; ++row) {
    if (top + row == static_cast<std::size_t>(grown.notice_row - 1)) continue;
    EXPECT_EQ(after[top + row], before[row]) << "screen row " << row + 1 << "\n" << Text();
  }
  EXPECT_EQ(Text().find("veldon ended"), std::string::npos) << "a discarded key reached veldon";

  // The next key is veldon's (its answer to a letter it does not take is a "?"), and the line
  // goes: the screen is veldon's own again.
  Keys("x");
  ASSERT_TRUE(Shows("drive : ?")) << Text();
  after = Screen();
  EXPECT_EQ(Text().find("cells again"), std::string::npos) << Text();
  for (std::size_t row = 0; row < 25; ++row) {
    if (before[row].find("drive :") != std::string::npos) continue;
    EXPECT_EQ(after[top + row], before[row]) << "screen row " << row + 1 << "\n" << Text();
  }
  Keys("Escape");
  EXPECT_TRUE(Shows("veldon ended with 0")) << Text();
}

INSTANTIATE_TEST_SUITE_P(Windows, TmuxWindow,
                         testing::Values(Grown{"just_80x25", 80, 25, 1},
                                         Grown{"larger_100x30", 100, 30, 5}),
                         [](const testing::TestParamInfo<Grown>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
