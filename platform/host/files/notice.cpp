#include "platform/host/files/notice.h"

#include <cstdio>

namespace pc::host {

void Tell(RunEvents* events, std::string line, bool fails_run) {
  if (events != nullptr) {
    events->Notice(std::move(line), fails_run);
    return;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace pc::host
