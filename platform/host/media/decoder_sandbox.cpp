// The decoder children's cell: rlimits, then a seccomp filter whose default is to kill. The few
// calls that name a file (libdsk opens and stats its input by name, and looks for its
// configuration) are trapped rather than let through: a SIGSYS handler answers them from
// descriptors opened before the filter, so that no open of a file ever reaches the kernel.
#include "platform/host/media/decoder_sandbox.h"

#include <fcntl.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#if defined(__SANITIZE_ADDRESS__)
#define BOOTAV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BOOTAV_ADDRESS_SANITIZER 1
#endif
#endif

namespace pc::host {
namespace {

// What the SIGSYS handler reads: copied out of the DecoderCell before the filter, in fixed arrays
// it reaches without allocating.
constexpr std::size_t kMaxName = 256;
constexpr std::size_t kMaxDescriptors = 16;
constexpr std::size_t kMaxMissingNames = 4;

// A file the decoder opens by name, and the descriptions of it that its opens are given.
struct NamedFile {
  char name[kMaxName] = {};
  std::array<int, kMaxDescriptors> descriptors{};
  std::size_t count = 0;
  std::size_t given = 0;
};

struct TrapState {
  NamedFile input;
  NamedFile scratch;  // named when the decoder creates it
  char scratch_prefix[kMaxName] = {};
  std::array<std::array<char, kMaxName>, kMaxMissingNames> missing{};
  std::size_t missing_count = 0;
};
TrapState trap;

bool SameText(const char* a, const char* b) {
  for (; *a != '\0' && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

bool StartsWithText(const char* text, const char* prefix) {
  for (; *prefix != '\0' && *text == *prefix; ++text, ++prefix) {
  }
  return *prefix == '\0';
}

const char* LastPart(const char* path) {
  const char* last = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') last = p + 1;
  }
  return last;
}

bool Names(const NamedFile& file, const char* path) {
  return file.name[0] != '\0' && SameText(path, file.name);
}

bool IsMissing(const char* path) {
  for (std::size_t i = 0; i < trap.missing_count; ++i) {
    if (SameText(LastPart(path), trap.missing[i].data())) return true;
  }
  return false;
}

// Dies of SIGSYS, as the filter's own kill would.
[[noreturn]] void Die() {
  ::signal(SIGSYS, SIG_DFL);
  sigset_t sys;
  sigemptyset(&sys);
  sigaddset(&sys, SIGSYS);
  ::sigprocmask(SIG_UNBLOCK, &sys, nullptr);
  ::syscall(SYS_tgkill, ::getpid(), ::gettid(), SIGSYS);
  _exit(128 + SIGSYS);
}

// The next description of `file`, from its start; its first is kept for stat.
long Give(NamedFile& file) {
  if (file.given == file.count) return -EMFILE;
  const int fd = file.descriptors[file.given++];
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

bool CopyText(std::string_view text, char (&out)[kMaxName]) {
  if (text.size() >= kMaxName) return false;
  std::copy(text.begin(), text.end(), out);
  out[text.size()] = '\0';
  return true;
}

long Open(const char* path, int flags) {
  const int access = flags & O_ACCMODE;
  // O_TMPFILE's bits hold O_DIRECTORY's: an open of a folder (glibc's look for its character-set
  // modules) makes nothing.
  const bool creates = (flags & (O_CREAT | O_TRUNC)) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  if (!creates && access != O_WRONLY) {
    if (Names(trap.input, path)) return Give(trap.input);
    if (Names(trap.scratch, path)) return Give(trap.scratch);
  }
  // mkstemp(): a new file, made here once.
  if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) && access == O_RDWR &&
      trap.scratch_prefix[0] != '\0' && trap.scratch.name[0] == '\0' &&
      StartsWithText(LastPart(path), trap.scratch_prefix) && trap.scratch.count > 0 &&
      CopyText(path, trap.scratch.name)) {
    return Give(trap.scratch);
  }
  if (IsMissing(path) && access == O_RDONLY && !creates) return -ENOENT;
  Die();
}

// The plain fstat call: glibc's fstat() is a newfstatat, which would be trapped again here.
long StatOf(int fd, struct stat* out) {
  return ::syscall(SYS_fstat, fd, out) == 0 ? 0 : -errno;
}

long Stat(int dirfd, const char* path, struct stat* out, int flags) {
  if (path[0] == '\0' && (flags & AT_EMPTY_PATH) != 0) return StatOf(dirfd, out);
  for (const NamedFile* file : {&trap.input, &trap.scratch}) {
    if (Names(*file, path) && file->count > 0) return StatOf(file->descriptors[0], out);
  }
  if (IsMissing(path)) return -ENOENT;
  Die();
}

// The scratch file, removed by name when the decoder is done with it, stays as the anonymous file
// it is.
long Unlink(const char* path) {
  if (Names(trap.scratch, path)) return 0;
  Die();
}

// The registers of the trapped call: its arguments, and where its result goes.
#if defined(__x86_64__)
void SetResult(ucontext_t* uc, long result) {
  uc->uc_mcontext.gregs[REG_RAX] = static_cast<greg_t>(result);
}
long Argument(ucontext_t* uc, int n) {
  static constexpr int kRegisters[] = {REG_RDI, REG_RSI, REG_RDX, REG_R10, REG_R8, REG_R9};
  return static_cast<long>(uc->uc_mcontext.gregs[kRegisters[n]]);
}
#elif defined(__aarch64__)
void SetResult(ucontext_t* uc, long result) {
  uc->uc_mcontext.regs[0] = static_cast<std::uint64_t>(result);
}
long Argument(ucontext_t* uc, int n) {
  return static_cast<long>(uc->uc_mcontext.regs[n]);
}
#else
#error "the decoder cell answers trapped calls on x86-64 and AArch64 only"
#endif

template <typename T>
T* Pointer(long value) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(value));
}

void OnTrappedCall(int, siginfo_t* info, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  const int saved_errno = errno;
  long result = 0;
  switch (info->si_syscall) {
#ifdef SYS_open
    case SYS_open:
      result = Open(Pointer<const char>(Argument(uc, 0)), static_cast<int>(Argument(uc, 1)));
      break;
#endif
    case SYS_openat:
      if (static_cast<int>(Argument(uc, 0)) != AT_FDCWD) Die();
      result = Open(Pointer<const char>(Argument(uc, 1)), static_cast<int>(Argument(uc, 2)));
      break;
#if defined(SYS_stat) && defined(SYS_lstat)
    case SYS_stat:
    case SYS_lstat:
      result = Stat(AT_FDCWD, Pointer<const char>(Argument(uc, 0)),
                    Pointer<struct stat>(Argument(uc, 1)), 0);
      break;
#endif
#ifdef SYS_unlink
    case SYS_unlink:
      result = Unlink(Pointer<const char>(Argument(uc, 0)));
      break;
#endif
    case SYS_unlinkat:
      if (static_cast<int>(Argument(uc, 0)) != AT_FDCWD) Die();
      result = Unlink(Pointer<const char>(Argument(uc, 1)));
      break;
    case SYS_newfstatat:
      result = Stat(static_cast<int>(Argument(uc, 0)), Pointer<const char>(Argument(uc, 1)),
                    Pointer<struct stat>(Argument(uc, 2)), static_cast<int>(Argument(uc, 3)));
      break;
    default:
      Die();
  }
  SetResult(uc, result);
  errno = saved_errno;
}

// What every decoder needs: reading what it was given, memory (never executable), the clock,
// locks, signals to itself (abort, the sanitizers' reports), and its end.
constexpr int kAllowed[] = {
    SCMP_SYS(read),          SCMP_SYS(pread64),         SCMP_SYS(readv),
    SCMP_SYS(preadv),        SCMP_SYS(lseek),           SCMP_SYS(close),
    SCMP_SYS(fstat),         SCMP_SYS(munmap),          SCMP_SYS(mremap),
    SCMP_SYS(brk),           SCMP_SYS(madvise),         SCMP_SYS(futex),
    SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres),    SCMP_SYS(gettimeofday),
    SCMP_SYS(nanosleep),     SCMP_SYS(clock_nanosleep), SCMP_SYS(sched_yield),
    SCMP_SYS(getpid),        SCMP_SYS(gettid),          SCMP_SYS(getuid),
    SCMP_SYS(geteuid),       SCMP_SYS(getgid),          SCMP_SYS(getegid),
    SCMP_SYS(getrandom),     SCMP_SYS(rt_sigreturn),    SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(rt_sigaction),  SCMP_SYS(sigaltstack),     SCMP_SYS(restart_syscall),
    SCMP_SYS(exit),          SCMP_SYS(exit_group),
};
// Naming a file: answered by OnTrappedCall.
constexpr int kTrapped[] = {SCMP_SYS(open),    SCMP_SYS(openat),     SCMP_SYS(stat),
                            SCMP_SYS(lstat),   SCMP_SYS(newfstatat), SCMP_SYS(unlink),
                            SCMP_SYS(unlinkat)};
constexpr std::initializer_list<int> kWrites = {SCMP_SYS(write), SCMP_SYS(writev)};
// send() and recv(): not sendmsg, which could pass descriptors.
constexpr std::initializer_list<int> kSocketCalls = {SCMP_SYS(sendto), SCMP_SYS(recvfrom)};

// A call the architecture lacks (open, stat on AArch64) is refused by libseccomp; that is no
// failure of the filter.
bool Added(int result) {
  return result == 0 || result == -EDOM || result == -EOPNOTSUPP;
}

// The rules of the filter, each one call let through (or trapped), with or without a condition on
// one of its arguments.
class Rules {
 public:
  explicit Rules(scmp_filter_ctx filter) : filter_(filter) {}
  bool ok() const { return ok_; }

  void Add(std::uint32_t action, int call) {
    ok_ = ok_ && Added(seccomp_rule_add(filter_, action, call, 0));
  }
  // Argument `arg` equal to `value`.
  void AllowWhen(int call, unsigned arg, scmp_datum_t value) {
    const scmp_arg_cmp is{arg, SCMP_CMP_EQ, value, 0};
    ok_ = ok_ && Added(seccomp_rule_add_array(filter_, SCMP_ACT_ALLOW, call, 1, &is));
  }
  // Argument `arg` without any of the bits of `mask`.
  void AllowWithout(int call, unsigned arg, scmp_datum_t mask) {
    const scmp_arg_cmp without{arg, SCMP_CMP_MASKED_EQ, mask, 0};
    ok_ = ok_ && Added(seccomp_rule_add_array(filter_, SCMP_ACT_ALLOW, call, 1, &without));
  }
  // On descriptor `fd` only.
  void AllowOn(std::initializer_list<int> calls, int fd) {
    for (int call : calls) AllowWhen(call, 0, static_cast<scmp_datum_t>(fd));
  }

 private:
  scmp_filter_ctx filter_;
  bool ok_ = true;
};

bool LoadFilter(const DecoderCell& cell) {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
  if (filter == nullptr) return false;
  Rules rules(filter);
  for (int call : kAllowed) rules.Add(SCMP_ACT_ALLOW, call);
  for (int call : kTrapped) rules.Add(SCMP_ACT_TRAP, call);
  // Memory, but never executable: a decoder loads no code.
  rules.AllowWithout(SCMP_SYS(mmap), 2, PROT_EXEC);
  rules.AllowWithout(SCMP_SYS(mprotect), 2, PROT_EXEC);
  // What fdopen() asks of a descriptor; no other fcntl (no copies of descriptors).
  for (int command : {F_GETFL, F_GETFD}) {
    rules.AllowWhen(SCMP_SYS(fcntl), 1, static_cast<scmp_datum_t>(command));
  }
  // Signals to itself only.
  rules.AllowWhen(SCMP_SYS(tgkill), 0, static_cast<scmp_datum_t>(::getpid()));
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) rules.AllowOn(kWrites, fd);
  for (int fd : cell.scratch_descriptors) {
    rules.AllowOn({SCMP_SYS(write), SCMP_SYS(writev), SCMP_SYS(pwrite64), SCMP_SYS(ftruncate)}, fd);
  }
  for (int fd : cell.replies) {
    rules.AllowOn(kWrites, fd);
    rules.AllowOn(kSocketCalls, fd);
  }
  const bool ok = rules.ok() && seccomp_load(filter) == 0;
  seccomp_release(filter);
  return ok;
}

#ifndef BOOTAV_ADDRESS_SANITIZER
// The bytes of address space the process has mapped (the first field of /proc/self/statm, in
// pages); 0 when it cannot be read.
rlim_t InheritedAddressSpace() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  const unsigned long long pages = std::strtoull(text, nullptr, 10);
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<rlim_t>(pages) * static_cast<rlim_t>(page) : 0;
}
#endif

}  // namespace

bool EnterDecoderCell(const DecoderCell& cell) {
  if (cell.input_descriptors.size() > kMaxDescriptors ||
      cell.scratch_descriptors.size() > kMaxDescriptors ||
      cell.missing_names.size() > kMaxMissingNames || !CopyText(cell.input_name, trap.input.name) ||
      !CopyText(cell.scratch_prefix, trap.scratch_prefix)) {
    errno = EINVAL;
    return false;
  }
  std::copy(cell.input_descriptors.begin(), cell.input_descriptors.end(),
            trap.input.descriptors.begin());
  trap.input.count = cell.input_descriptors.size();
  trap.input.given = 1;  // the first stays for stat of the name
  std::copy(cell.scratch_descriptors.begin(), cell.scratch_descriptors.end(),
            trap.scratch.descriptors.begin());
  trap.scratch.count = cell.scratch_descriptors.size();
  trap.scratch.given = 1;
  trap.scratch.name[0] = '\0';
  trap.missing_count = 0;
  for (std::string_view name : cell.missing_names) {
    char text[kMaxName];
    if (!CopyText(name, text)) {
      errno = EINVAL;
      return false;
    }
    std::copy(std::begin(text), std::end(text), trap.missing[trap.missing_count++].begin());
  }
  // glibc reads the time zone at a localtime() (libewf's dates) whenever TZ is unset or changed:
  // it is read now, before the filter, and named so that it is not looked for again.
  ::setenv("TZ", ::getenv("TZ") != nullptr ? ::getenv("TZ") : ":/etc/localtime", 1);
  ::tzset();

  // A crash leaves no core file behind (a filter's kill would dump one too).
  struct rlimit no_core {
    0, 0
  };
  ::setrlimit(RLIMIT_CORE, &no_core);
#ifndef BOOTAV_ADDRESS_SANITIZER
  // On top of what the child has of its parent: a worker that keeps a boot-code Profiler has a
  // gigabyte of its emulator's reservations mapped, and a bound of the whole would leave libdsk no
  // room for its first allocation.
  const rlim_t bytes = InheritedAddressSpace() + cell.memory_bytes;
  struct rlimit memory {
    bytes, bytes
  };
  ::setrlimit(RLIMIT_AS, &memory);
#endif
  struct rlimit scratch {
    cell.scratch_bytes, cell.scratch_bytes
  };
  ::setrlimit(RLIMIT_FSIZE, &scratch);
  if (cell.processor_seconds > 0) {
    ::signal(SIGXCPU, SIG_DFL);
    struct rlimit processor {
      cell.processor_seconds, cell.processor_seconds + 1
    };
    ::setrlimit(RLIMIT_CPU, &processor);
  }
  struct sigaction on_trap {};
  on_trap.sa_sigaction = OnTrappedCall;
  on_trap.sa_flags = SA_SIGINFO;
  sigemptyset(&on_trap.sa_mask);
  if (::sigaction(SIGSYS, &on_trap, nullptr) != 0) return false;
#ifdef BOOTAV_FUZZ_BUILD
  // A fuzz run that keeps the children's sanitizer reports (tests/fuzz/archive_image_fuzz.cpp)
  // needs them to open /proc/self/maps, run the symbolizer and write the report: there the filter
  // is left out, and only there.
  if (const char* reports = std::getenv("BOOTAV_FUZZ_CHILD_REPORTS");
      reports != nullptr && *reports != '\0') {
    return true;
  }
#endif
  if (!LoadFilter(cell)) return false;
#ifdef BOOTAV_TEST_SEAMS
  if (DecoderCellHooksForTests().after_filter != nullptr) DecoderCellHooksForTests().after_filter();
#endif
  return true;
}

#ifdef BOOTAV_TEST_SEAMS
DecoderCellTestHooks& DecoderCellHooksForTests() {
  static DecoderCellTestHooks hooks;
  return hooks;
}
#endif

}  // namespace pc::host
