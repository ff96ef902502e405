// Closing an owned file descriptor.
#include "platform/host/files/fd.h"

#include <unistd.h>

#include <cerrno>

namespace pc::host {

void Fd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::Close() {
  return ::close(Release()) == 0 ? 0 : errno;
}

}  // namespace pc::host
