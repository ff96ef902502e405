// QEMU's image locks, taken and tested by a program that is about to write an image.
#include "platform/host/media/image_locks.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>

#include "platform/host/media/host_file.h"

namespace pc::host {
namespace {

constexpr long kWriterLocks[] = {
    kQemuPermissionLockBase + kQemuConsistentRead,
    kQemuPermissionLockBase + kQemuWrite,
    kQemuNoShareLockBase + kQemuWrite,
    kQemuNoShareLockBase + kQemuResize,
};
// Held by someone else, each forbids us to write: a writer (we share no write), and one that
// shares no write.
constexpr long kForbiddingLocks[] = {kQemuPermissionLockBase + kQemuWrite,
                                     kQemuNoShareLockBase + kQemuWrite};

struct flock OneByte(short type, long byte) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  lock.l_pid = 0;  // required by the OFD calls
  return lock;
}

// The locks a file system does not offer (some network file systems) are no refusal: QEMU
// carries on without them too.
bool Unsupported(int error) {
  return error == EINVAL || error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS;
}

void Unlock(int fd) {
  for (long byte : kWriterLocks) {
    struct flock lock = OneByte(F_UNLCK, byte);
    RetryOnEintr([&] { return ::fcntl(fd, F_OFD_SETLK, &lock); });
  }
}

}  // namespace

LockOutcome TakeWriterLocks(int fd) {
  // Locked first and tested after, so that two programs that start writing at the same moment
  // both see each other and both refuse, rather than both going ahead.
  for (long byte : kWriterLocks) {
    struct flock lock = OneByte(F_RDLCK, byte);
    if (RetryOnEintr([&] { return ::fcntl(fd, F_OFD_SETLK, &lock); }) != 0) {
      int error = errno;
      if (Unsupported(error)) return LockOutcome::kHeld;
      Unlock(fd);
      errno = error;
      return error == EAGAIN || error == EACCES ? LockOutcome::kInUse : LockOutcome::kFailed;
    }
  }
  for (long byte : kForbiddingLocks) {
    struct flock probe = OneByte(F_WRLCK, byte);
    if (RetryOnEintr([&] { return ::fcntl(fd, F_OFD_GETLK, &probe); }) != 0) {
      if (Unsupported(errno)) return LockOutcome::kHeld;
      int error = errno;
      Unlock(fd);
      errno = error;
      return LockOutcome::kFailed;
    }
    if (probe.l_type != F_UNLCK) {
      Unlock(fd);
      return LockOutcome::kInUse;
    }
  }
  return LockOutcome::kHeld;
}

std::string WriterLockBytes() {
  std::string text;
  for (long byte : kWriterLocks) {
    if (!text.empty()) text += ", ";
    text += std::to_string(byte);
  }
  return text;
}

}  // namespace pc::host
