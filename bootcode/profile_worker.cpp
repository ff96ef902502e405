// Isolated runs: profiles made in a child process, which hands each Behaviour back through a
// socket. The emulator may abort on a record's code, or a fault in it may never return; the
// caller is left standing either way, and the next record gets a new child.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <type_traits>

#include "bootcode/profile_machine.h"

namespace bootcode {
namespace {

constexpr std::uint32_t kPackMagic = 0x50524F46;  // "PROF"

// The fields of a Behaviour that are plain values, copied as they are: the child is this very
// program, so their layout is the same on both sides.
struct Scalars {
  End end;
  FarPointer end_at;
  std::uint64_t instructions;
  std::uint64_t bios_call_count;
  std::uint64_t disk_write_count;
  std::uint16_t base_memory_start_kb;
  std::uint16_t base_memory_end_kb;
  bool resident;
};
static_assert(std::is_trivially_copyable_v<Scalars> && std::is_trivially_copyable_v<BiosCall> &&
              std::is_trivially_copyable_v<DiskWrite> &&
              std::is_trivially_copyable_v<VectorChange> &&
              std::is_trivially_copyable_v<SelfCopy> && std::is_trivially_copyable_v<DiskGeometry>);

template <typename T>
void Put(std::vector<std::uint8_t>& out, const T& value) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &value, sizeof(T));
}

template <typename T>
void PutAll(std::vector<std::uint8_t>& out, const std::vector<T>& values) {
  Put(out, static_cast<std::uint64_t>(values.size()));
  for (const T& value : values) Put(out, value);
}

void PutText(std::vector<std::uint8_t>& out, const std::string& text) {
  Put(out, static_cast<std::uint64_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// Reads what Put wrote, each length checked against the bytes that remain.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  template <typename T>
  bool Get(T& value) {
    if (bytes_.size() - at_ < sizeof(T)) return false;
    std::memcpy(&value, bytes_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return true;
  }
  template <typename T>
  bool GetAll(std::vector<T>& values) {
    std::uint64_t count = 0;
    if (!Get(count) || count > (bytes_.size() - at_) / sizeof(T)) return false;
    values.resize(static_cast<std::size_t>(count));
    for (T& value : values) Get(value);
    return true;
  }
  bool GetText(std::string& text) {
    std::uint64_t size = 0;
    if (!Get(size) || size > bytes_.size() - at_) return false;
    text.assign(reinterpret_cast<const char*>(bytes_.data() + at_), static_cast<std::size_t>(size));
    at_ += static_cast<std::size_t>(size);
    return true;
  }
  bool GetBytes(std::span<std::uint8_t> out) {
    if (bytes_.size() - at_ < out.size()) return false;
    std::memcpy(out.data(), bytes_.data() + at_, out.size());
    at_ += out.size();
    return true;
  }
  bool AtEnd() const { return at_ == bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// The messages between the parent and the child: a type and a length, then the payload.
enum class Message : std::uint32_t {
  kRun = 1,  // record, drive, sector count, geometry
  kRead,     // LBA
  kSector,   // whether it was read, and its 512 bytes
  kResult,   // the packed Behaviour
};
struct Header {
  Message type;
  std::uint32_t size;
};
constexpr std::uint32_t kMaxMessage = 64u << 20;

bool SendAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool Send(int fd, Message type, std::span<const std::uint8_t> payload) {
  const Header header{type, static_cast<std::uint32_t>(payload.size())};
  std::uint8_t bytes[sizeof header];
  std::memcpy(bytes, &header, sizeof header);
  return SendAll(fd, bytes, sizeof header) && SendAll(fd, payload.data(), payload.size());
}

using Deadline = std::optional<std::chrono::steady_clock::time_point>;
enum class Received { kMessage, kClosed, kLate };

// Fills `out` from `fd`; without a deadline it waits as long as it takes.
Received ReceiveAll(int fd, std::uint8_t* out, std::size_t size, const Deadline& deadline) {
  while (size > 0) {
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Received::kLate;
      pollfd ready{fd, POLLIN, 0};
      const int polled = poll(&ready, 1, static_cast<int>(left.count()));
      if (polled < 0 && errno == EINTR) continue;
      if (polled == 0) return Received::kLate;
      if (polled < 0) return Received::kClosed;
    }
    const ssize_t n = recv(fd, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Received::kClosed;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return Received::kMessage;
}

Received Receive(int fd, Header& header, std::vector<std::uint8_t>& payload,
                 const Deadline& deadline) {
  std::uint8_t bytes[sizeof header];
  Received got = ReceiveAll(fd, bytes, sizeof header, deadline);
  if (got != Received::kMessage) return got;
  std::memcpy(&header, bytes, sizeof header);
  if (header.size > kMaxMessage) return Received::kClosed;
  payload.resize(header.size);
  return ReceiveAll(fd, payload.data(), payload.size(), deadline);
}

}  // namespace

std::vector<std::uint8_t> Pack(const Behaviour& b) {
  std::vector<std::uint8_t> out;
  Put(out, kPackMagic);
  Put(out, Scalars{b.end, b.end_at, b.instructions, b.bios_call_count, b.disk_write_count,
                   b.base_memory_start_kb, b.base_memory_end_kb, b.resident});
  PutText(out, b.end_text);
  PutText(out, b.text);
  PutAll(out, b.bios_calls);
  PutAll(out, b.disk_writes);
  PutAll(out, b.vectors);
  PutAll(out, b.copies);
  Put(out, kPackMagic);
  return out;
}

bool Unpack(std::span<const std::uint8_t> bytes, Behaviour& b) {
  Reader in(bytes);
  std::uint32_t magic = 0, trailer = 0;
  Scalars s{};
  if (!in.Get(magic) || magic != kPackMagic || !in.Get(s) || !in.GetText(b.end_text) ||
      !in.GetText(b.text) || !in.GetAll(b.bios_calls) || !in.GetAll(b.disk_writes) ||
      !in.GetAll(b.vectors) || !in.GetAll(b.copies) || !in.Get(trailer) || trailer != kPackMagic ||
      !in.AtEnd()) {
    return false;
  }
  b.end = s.end;
  b.end_at = s.end_at;
  b.instructions = s.instructions;
  b.bios_call_count = s.bios_call_count;
  b.disk_write_count = s.disk_write_count;
  b.base_memory_start_kb = s.base_memory_start_kb;
  b.base_memory_end_kb = s.base_memory_end_kb;
  b.resident = s.resident;
  return true;
}

Worker::~Worker() {
  Retire(false);
}

bool Worker::Start() {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
  const pid_t child = fork();
  if (child < 0) {
    close(ends[0]);
    close(ends[1]);
    return false;
  }
  if (child == 0) {
    close(ends[0]);
    // The engine tells of its failures on stderr, which is the caller's.
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, STDERR_FILENO);
    Serve(ends[1]);
  }
  close(ends[1]);
  pid_ = child;
  channel_ = ends[0];
  owner_ = getpid();
  return true;
}

int Worker::Retire(bool kill_first) {
  // In a process the caller forked since, the child and its channel are the parent's: this
  // copy lets go of them, and leaves them be.
  if (owner_ != getpid()) {
    if (channel_ >= 0) close(channel_);
    channel_ = -1;
    pid_ = -1;
    return 0;
  }
  // The child leaves when its channel ends: shut down, not only closed here, as another child
  // forked since (of another Profiler, or of the caller) holds a copy of this end.
  if (channel_ >= 0) {
    shutdown(channel_, SHUT_RDWR);
    close(channel_);
  }
  channel_ = -1;
  int status = 0;
  if (pid_ < 0) return status;
  if (kill_first) kill(pid_, SIGKILL);  // one that died already keeps the signal it died of
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

// The child: runs each record it is sent, asking the parent for the sectors it reads. Nothing of
// the caller's runs here otherwise: it leaves by _exit, without exit handlers or flushing
// buffers it shares with the caller.
void Worker::Serve(int channel) {
  Header header{};
  std::vector<std::uint8_t> payload;
  try {
    while (Receive(channel, header, payload, std::nullopt) == Received::kMessage &&
           header.type == Message::kRun) {
      Reader in(payload);
      SectorBuffer record{};
      std::uint8_t drive = 0;
      DiskAccess disk;
      if (!in.GetBytes(record) || !in.Get(drive) || !in.Get(disk.sector_count) ||
          !in.Get(disk.geometry) || !in.AtEnd()) {
        break;
      }
      bool lost = false;
      disk.read = [&](std::uint64_t lba, SectorBuffer& out) {
        std::vector<std::uint8_t> lba_bytes;
        Put(lba_bytes, lba);
        Header answer{};
        std::vector<std::uint8_t> sector;
        if (lost || !Send(channel, Message::kRead, lba_bytes) ||
            Receive(channel, answer, sector, std::nullopt) != Received::kMessage ||
            answer.type != Message::kSector || sector.size() != 1 + out.size()) {
          lost = true;
          return false;
        }
        std::memcpy(out.data(), sector.data() + 1, out.size());
        return sector[0] != 0;
      };
      const Behaviour behaviour = job_(record, disk, drive);
      if (lost || !Send(channel, Message::kResult, Pack(behaviour))) break;
    }
  } catch (...) {
  }
  _exit(0);
}

Behaviour Worker::Run(std::span<const std::uint8_t> record, const DiskAccess& disk,
                      std::uint8_t drive) {
  if (pid_ >= 0 && owner_ != getpid()) Retire(false);
  if (pid_ < 0 && !Start())
    return Ended(End::kNotRun, "not run: no child process for the emulator");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_);
  std::vector<std::uint8_t> run(record.begin(), record.end());
  Put(run, drive);
  Put(run, disk.sector_count);
  Put(run, disk.geometry);
  Header header{};
  std::vector<std::uint8_t> payload;
  Received got = Send(channel_, Message::kRun, run) ? Received::kMessage : Received::kClosed;
  while (got == Received::kMessage) {
    got = Receive(channel_, header, payload, deadline);
    if (got != Received::kMessage) break;
    if (header.type == Message::kResult) {
      Behaviour behaviour;
      if (Unpack(payload, behaviour)) return behaviour;
      got = Received::kClosed;
      break;
    }
    std::uint64_t lba = 0;
    if (header.type != Message::kRead || !Reader(payload).Get(lba)) {
      got = Received::kClosed;
      break;
    }
    SectorBuffer sector{};
    const bool read = disk.read && lba < disk.sector_count && disk.read(lba, sector);
    std::vector<std::uint8_t> answer(1, read ? 1 : 0);
    answer.insert(answer.end(), sector.begin(), sector.end());
    if (!Send(channel_, Message::kSector, answer)) got = Received::kClosed;
  }
  // A child that is still there is not to be trusted with another record.
  const int status = Retire(true);
  if (got == Received::kLate) {
    return Ended(End::kEmulatorError, "the CPU emulator was stopped after " +
                                          std::to_string(limit_) +
                                          " ms: nothing of the run is known");
  }
  if (WIFSIGNALED(status)) {
    return Ended(End::kEmulatorError, "the CPU emulator failed on this code (signal " +
                                          std::to_string(WTERMSIG(status)) +
                                          "): nothing of the run is known");
  }
  return Ended(End::kEmulatorError,
               "the CPU emulator failed on this code: nothing of the run is known");
}

}  // namespace bootcode
