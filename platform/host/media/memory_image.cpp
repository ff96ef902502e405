// Conventional memory: an empty machine's own megabyte, or a memory image file mapped shared.
//
// Stores are whole changes of one aligned 8-byte word, made with atomic compare-exchange, so
// that a running emulator sharing the file never sees a patch half done. Under QEMU's software
// emulation (TCG), code that it has already translated may keep running after such a store;
// under KVM the store is seen at once.
#include "platform/host/media/memory_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "platform/host/files/fatal_signals.h"
#include "platform/host/files/notice.h"
#include "platform/host/media/host_file.h"

namespace pc::host {
namespace {

constexpr std::uint32_t kWordBytes = 8;
constexpr std::uint16_t kEmptyMachineKb = 640;  // a fully equipped PC's base memory
// A byte the memory image doesn't hold reads as the open bus does.
constexpr std::uint8_t kNoMemoryByte = 0xFF;
static_assert(kConventionalMemoryBytes % kWordBytes == 0);

// Memory as `length` bytes at `base` (8-byte aligned), of which a prefix may be writable.
class WordMemory : public MemoryImage {
 public:
  std::uint8_t Read(std::uint32_t linear) const override {
    if (linear >= length_) {
      read_past_end_ = true;
      return kNoMemoryByte;
    }
    struct Load {
      const std::uint8_t* at;
      std::uint8_t value;
    } load{base_ + linear, kNoMemoryByte};
    Access(
        [](void* c) {
          auto* l = static_cast<Load*>(c);
          l->value = __atomic_load_n(l->at, __ATOMIC_RELAXED);
        },
        &load);
    return load.value;
  }

  bool Store(std::uint32_t linear, std::span<const std::uint8_t> bytes) override {
    if (bytes.empty() || bytes.size() > kWordBytes || !writable_) return false;
    if ((linear % kWordBytes) + bytes.size() > kWordBytes) return false;
    if (linear >= length_ || bytes.size() > length_ - linear) return false;
    struct Change {
      std::uint64_t* word;
      std::size_t at;
      std::span<const std::uint8_t> bytes;
    } change{WordAt(linear - linear % kWordBytes), linear % kWordBytes, bytes};
    const bool stored = Access(
        [](void* c) {
          auto* ch = static_cast<Change*>(c);
          std::uint64_t old = __atomic_load_n(ch->word, __ATOMIC_SEQ_CST);
          std::uint64_t changed;
          do {
            changed = old;
            std::memcpy(reinterpret_cast<std::uint8_t*>(&changed) + ch->at, ch->bytes.data(),
                        ch->bytes.size());
          } while (!__atomic_compare_exchange_n(ch->word, &old, changed, false, __ATOMIC_SEQ_CST,
                                                __ATOMIC_SEQ_CST));
        },
        &change);
    if (stored) Stored(linear);
    return stored;
  }

  bool Storable(std::uint32_t linear, std::size_t size) const override {
    return writable_ && size >= 1 && size <= kWordBytes &&
           (linear % kWordBytes) + size <= kWordBytes && linear < length_ &&
           size <= length_ - linear;
  }

  SwapResult CompareAndSwap8(std::uint32_t linear, std::span<const std::uint8_t, 8> expected,
                             std::span<const std::uint8_t, 8> desired) override {
    if (!writable_ || linear % kWordBytes != 0 || linear >= length_ ||
        length_ - linear < kWordBytes) {
      return SwapResult::Refused;
    }
    struct Swap {
      std::uint64_t* word;
      std::uint64_t want, put;
      bool stored;
    } swap{WordAt(linear), 0, 0, false};
    std::memcpy(&swap.want, expected.data(), kWordBytes);
    std::memcpy(&swap.put, desired.data(), kWordBytes);
    if (!Access(
            [](void* c) {
              auto* sw = static_cast<Swap*>(c);
              sw->stored = __atomic_compare_exchange_n(sw->word, &sw->want, sw->put, false,
                                                       __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
            },
            &swap)) {
      return SwapResult::Refused;
    }
    if (!swap.stored) return SwapResult::Changed;
    Stored(linear);
    return SwapResult::Stored;
  }

  std::uint32_t held_bytes() const override { return length_; }

 protected:
  // Runs one access of the memory; false when the memory behind it is gone, and the access did
  // not happen.
  virtual bool Access(void (*access)(void*), void* context) const {
    access(context);
    return true;
  }
  // After a store at `linear`: a file behind the memory is given the change.
  virtual void Stored(std::uint32_t /*linear*/) {}
  // What is left of the memory: bytes from `length` on read FFh and refuse stores from now on.
  void Shrink(std::uint32_t length) const {
    if (length < length_) length_ = length;
  }

  void Attach(std::uint8_t* base, std::uint32_t length, bool writable) {
    base_ = base;
    length_ = length;
    writable_ = writable;
  }

 private:
  // A word whose first byte is inside the image: the mapping is whole pages, so the word's
  // other bytes are addressable even where the file ends inside it.
  std::uint64_t* WordAt(std::uint32_t aligned) {
    return reinterpret_cast<std::uint64_t*>(base_ + aligned);
  }

  std::uint8_t* base_ = nullptr;
  mutable std::uint32_t length_ = 0;
  bool writable_ = false;
};

// An anonymous mapping: its pages read zero and cost nothing until touched, where zeroing a
// megabyte up front was about 256 page faults and a millisecond of every run that never looks
// at most of it.
class ZeroedMemory final : public WordMemory {
 public:
  ZeroedMemory() {
    void* map = ::mmap(nullptr, kConventionalMemoryBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) throw std::bad_alloc();
    map_ = map;
    Attach(static_cast<std::uint8_t*>(map), kConventionalMemoryBytes, true);
    const std::uint8_t kb[2] = {kEmptyMachineKb & 0xFF, kEmptyMachineKb >> 8};
    Store(kBaseMemoryLinear, kb);
  }
  ~ZeroedMemory() override { ::munmap(map_, kConventionalMemoryBytes); }
  ZeroedMemory(const ZeroedMemory&) = delete;
  ZeroedMemory& operator=(const ZeroedMemory&) = delete;

 private:
  void* map_ = nullptr;
};

// The file may shrink under the mapping (a new dump truncates it first): a page it no longer has
// raises SIGBUS, which the guard turns into a failed access, and the memory then ends where the
// file does now, as for a short image.
class MappedMemory final : public WordMemory {
 public:
  MappedMemory(std::string path, Fd fd, void* map, std::size_t map_bytes, std::uint32_t length,
               bool writable, RunEvents* events)
      : path_(std::move(path)),
        fd_(std::move(fd)),
        map_(map),
        map_bytes_(map_bytes),
        events_(events) {
    Attach(static_cast<std::uint8_t*>(map), length, writable);
  }
  ~MappedMemory() override { ::munmap(map_, map_bytes_); }

 protected:
  // A running emulator sharing the file sees a store at once; a dump file holds it on the disk
  // only once written back, and a write-back that fails would go unseen: the page is written now
  // (as a disk write is flushed before it counts), and a failure is told and fails the run.
  void Stored(std::uint32_t linear) override {
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::size_t first = linear - linear % static_cast<std::uint32_t>(page);
    if (::msync(static_cast<std::uint8_t*>(map_) + first,
                std::min<std::size_t>(static_cast<std::size_t>(page), map_bytes_ - first),
                MS_SYNC) == 0) {
      return;
    }
    const int error = errno;
    char where[16];
    std::snprintf(where, sizeof where, "%05Xh", static_cast<unsigned>(linear));
    Tell(events_,
         path_ + ": the change of memory at " + where +
             " is made, but the file may not hold it: the flush failed: " + std::strerror(error),
         /*fails_run=*/true);
  }

  bool Access(void (*access)(void*), void* context) const override {
    if (GuardedMappingAccess(map_, map_bytes_, access, context)) return true;
    struct stat st {};
    if (::fstat(fd_.get(), &st) == 0 && st.st_size >= 0 &&
        static_cast<std::uint64_t>(st.st_size) < map_bytes_) {
      Shrink(static_cast<std::uint32_t>(st.st_size));
    }
    return false;
  }

 private:
  std::string path_;
  Fd fd_;  // kept to learn the file's size after a fault
  void* map_;
  std::size_t map_bytes_;
  RunEvents* events_;
};

}  // namespace

std::unique_ptr<MemoryDevice> EmptyMemory() {
  return std::make_unique<ZeroedMemory>();
}

std::unique_ptr<MemoryDevice> OpenMemoryImage(const std::string& path, HostError& error,
                                              bool read_only, RunEvents* events) {
  bool writable = !read_only;
  // O_NONBLOCK: a FIFO is refused below rather than waited on; a mapping does not care.
  HostError not_writable;
  Fd fd = OpenPath(path, (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK, not_writable);
  if (!fd.valid() && writable && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    writable = false;
    fd = OpenPath(path, O_RDONLY | O_NONBLOCK, error);
    if (!fd.valid()) return nullptr;
  } else if (!fd.valid()) {
    error = not_writable;
    return nullptr;
  }
  struct stat st {};
  if (!StatOpen(fd, path, st, error)) return nullptr;
  return MapMemoryImage(path, std::move(fd), st, writable, error, events);
}

std::unique_ptr<MemoryDevice> MapMemoryImage(const std::string& path, Fd fd, const struct stat& st,
                                             bool writable, HostError& error, RunEvents* events) {
  if (!S_ISREG(st.st_mode)) {
    error = CannotOpen(path + ": " +
                       (S_ISDIR(st.st_mode) ? "is a directory" : "is no memory image file"));
    return nullptr;
  }
  // A dump whose write bits are all clear is kept as it is, also for root, as a disk image with no
  // write bit is a write-protected disk.
  if (WriteBitsClear(st)) writable = false;
  if (st.st_size == 0) {
    error = CannotOpen(path + ": the memory image is empty");
    return nullptr;
  }
  // Only the file's own bytes are mapped: touching a page past its end would raise SIGBUS.
  std::uint32_t length = st.st_size < static_cast<off_t>(kConventionalMemoryBytes)
                             ? static_cast<std::uint32_t>(st.st_size)
                             : kConventionalMemoryBytes;
  void* map =
      ::mmap(nullptr, length, PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) {
    error = CannotOpen(path + ": cannot map the memory image: " + std::strerror(errno));
    return nullptr;
  }
  return std::make_unique<MappedMemory>(path, std::move(fd), map, length, length, writable, events);
}

}  // namespace pc::host
