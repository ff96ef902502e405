// An owned file descriptor: closed when it goes. Declared without any Linux header, so that what
// holds one (the DOS file table's local files) stays free of them.
#pragma once

#include "platform/internal_only.h"

namespace pc::host {

// Owns a file descriptor and closes it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);
  // Closes the descriptor now, for a caller that must know whether the close failed (data that
  // the kernel could not write back): the errno of the failure, or 0.
  int Close();

 private:
  int fd_;
};

}  // namespace pc::host
