// `cmake --install` puts the manual pages and the completion where man and bash-completion look
// for them, under every command's name.
#include <gtest/gtest.h>

#include <string>

#include "tests/conventions/command_texts.h"
#include "tests/support/images.h"

namespace {

TEST(Install, PutsThePagesAndTheCompletionWhereTheirReadersLook) {
  testsupport::TempDir prefix;
  const std::string root = prefix.path().string();
  testsupport::MustRun(testsupport::Quote(BOOTAV_CMAKE) + " --install " +
                       testsupport::Quote(BOOTAV_BINARY_DIR) + " --prefix " +
                       testsupport::Quote(root) + " >/dev/null");
  const std::string completion =
      testsupport::ReadText(std::string(BOOTAV_SOURCE_DIR) + "/completion/bootav.bash");
  for (const conventions::Command& command : conventions::Commands()) {
    EXPECT_EQ(testsupport::ReadText(root + "/share/man/man1/" + command.name + ".1"),
              conventions::ManualPage(command.name))
        << command.name;
    // man finds the page by the command's name under the prefix's folder of pages.
    testsupport::CommandResult r = testsupport::Run(
        "MANPATH=" + testsupport::Quote(root + "/share/man") + " man -w " + command.name);
    EXPECT_EQ(r.output, root + "/share/man/man1/" + command.name + ".1\n") << command.name;
    EXPECT_EQ(testsupport::ReadText(root + "/share/bash-completion/completions/" + command.name),
              completion)
        << command.name;
  }
}

}  // namespace
