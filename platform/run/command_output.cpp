// The --version text and the end of standard output (command_output.h).
#include "platform/run/command_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/run/build_texts.h"  // made at configure time

namespace pc {

std::string VersionText(std::string_view command) {
  return std::string(command) + " " + BOOTAV_VERSION + "\n" + BOOTAV_COPYRIGHT + "\n" +
         BOOTAV_LICENSE + "\nReport bugs to: " + BOOTAV_BUG_URL + "\n";
}

std::string Counted(std::uint64_t count, std::string_view noun) {
  std::string text = std::to_string(count) + " ";
  text += noun;
  if (count != 1) text += 's';
  return text;
}

std::optional<std::string> FinishStandardOutput(const std::string& text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0 ||
      std::ferror(stdout)) {
    std::string reason = std::strerror(errno != 0 ? errno : EIO);
    std::fclose(stdout);
    return reason;
  }
  if (std::fclose(stdout) != 0) return std::string(std::strerror(errno));
  return std::nullopt;
}

}  // namespace pc
