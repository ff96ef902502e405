// The handlers of the signals that end a run, the registry of temporary files they remove, and the
// guard that turns a fault on a truncated shared mapping into a failed access.
#include "platform/host/files/fatal_signals.h"

#include <limits.h>
#include <setjmp.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace pc::host {
namespace {

constexpr std::array<int, 10> kFatalSignals = {SIGINT,  SIGTERM, SIGHUP, SIGQUIT, SIGPIPE,
                                               SIGSEGV, SIGBUS,  SIGFPE, SIGILL,  SIGABRT};

// Temporary files at once: the trace, the speaker file, a report, a clean copy, a journal, a
// DOS temporary file, with room to spare.
constexpr std::size_t kTemporarySlots = 16;

struct TemporarySlot {
  volatile std::sig_atomic_t in_use = 0;
  volatile std::sig_atomic_t keep_after_disk_write = 0;
  volatile std::sig_atomic_t disk_writes_then = 0;
  char path[PATH_MAX] = {};
};

// Everything a handler reads, kept where it can reach it without allocating.
struct State {
  bool installed = false;
  bool bus_installed = false;  // only SIGBUS, for GuardedMappingAccess
  std::array<struct sigaction, kFatalSignals.size()> old_actions{};
  void (*volatile restore_terminal)() = nullptr;
  volatile std::sig_atomic_t disk_writes = 0;
  std::array<TemporarySlot, kTemporarySlots> temporaries{};
  // The mapping access under way, if any.
  volatile std::sig_atomic_t guard_active = 0;
  const char* volatile guard_begin = nullptr;
  volatile std::size_t guard_length = 0;
  sigjmp_buf guard_jump{};
};
State state;

// Async-signal-safe: unlink only.
void RemoveTemporaries() {
  for (TemporarySlot& slot : state.temporaries) {
    if (!slot.in_use) continue;
    slot.in_use = 0;
    if (slot.keep_after_disk_write && slot.disk_writes_then != state.disk_writes) continue;
    ::unlink(slot.path);
  }
}

bool InGuardedMapping(const siginfo_t* info) {
  if (!state.guard_active || info == nullptr) return false;
  const char* address = static_cast<const char*>(info->si_addr);
  return address >= state.guard_begin &&
         static_cast<std::size_t>(address - state.guard_begin) < state.guard_length;
}

std::size_t IndexOf(int signal_number) {
  std::size_t i = 0;
  while (i < kFatalSignals.size() && kFatalSignals[i] != signal_number) ++i;
  return i;
}

void OnFatalSignal(int signal_number, siginfo_t* info, void* context);

// The action of every fatal signal: one cleanup at a time, a second signal waits for the first
// one's exit.
struct sigaction HandlerAction() {
  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kFatalSignals) sigaddset(&action.sa_mask, signal_number);
  return action;
}

void OnFatalSignal(int signal_number, siginfo_t* info, void* context) {
  if (signal_number == SIGBUS && InGuardedMapping(info)) {
    state.guard_active = 0;
    siglongjmp(state.guard_jump, 1);
  }
  if (void (*restore)() = state.restore_terminal) restore();
  RemoveTemporaries();
  if (std::size_t i = IndexOf(signal_number); i < kFatalSignals.size()) {
    // A sanitizer's handler was there first: it reports the fault and ends the process its way.
    struct sigaction& old = state.old_actions[i];
    bool own_handler = (old.sa_flags & SA_SIGINFO) != 0
                           ? old.sa_sigaction != nullptr
                           : old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN;
    if (own_handler) {
      ::sigaction(signal_number, &old, nullptr);
      if ((old.sa_flags & SA_SIGINFO) != 0) {
        old.sa_sigaction(signal_number, info, context);
      } else {
        old.sa_handler(signal_number);
      }
      return;
    }
  }
  ::_exit(128 + signal_number);
}

}  // namespace

void InstallFatalSignalHandlers() {
  if (state.installed) return;
  state.installed = true;
  struct sigaction action = HandlerAction();
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    // The bus fault's first owner is known already when a memory guard came first.
    if (kFatalSignals[i] == SIGBUS && state.bus_installed) {
      ::sigaction(SIGBUS, &action, nullptr);
      continue;
    }
    ::sigaction(kFatalSignals[i], &action, &state.old_actions[i]);
  }
  ::signal(SIGXFSZ, SIG_IGN);
}

void DefaultFatalSignalsInChild() {
  for (int signal_number : kFatalSignals) ::signal(signal_number, SIG_DFL);
}

void SetTerminalRestore(void (*restore)()) {
  state.restore_terminal = restore;
}

int RegisterTemporary(const std::string& path, bool keep_after_disk_write) {
  if (path.size() >= PATH_MAX) return -1;
  for (std::size_t i = 0; i < state.temporaries.size(); ++i) {
    TemporarySlot& slot = state.temporaries[i];
    if (slot.in_use) continue;
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    slot.keep_after_disk_write = keep_after_disk_write ? 1 : 0;
    slot.disk_writes_then = state.disk_writes;
    slot.in_use = 1;
    return static_cast<int>(i);
  }
  return -1;
}

void UnregisterTemporary(int slot) {
  if (slot >= 0 && static_cast<std::size_t>(slot) < state.temporaries.size()) {
    state.temporaries[static_cast<std::size_t>(slot)].in_use = 0;
  }
}

void NoteDiskWrite() {
  state.disk_writes = state.disk_writes + 1;
}

void ForgetDiskWrite() {
  state.disk_writes = state.disk_writes - 1;
}

bool GuardedMappingAccess(const void* begin, std::size_t length, void (*access)(void*),
                          void* context) {
  if (!state.installed && !state.bus_installed) {
    // Only the bus fault is caught for a machine that HostMain did not start (a test's process
    // keeps its other signals).
    state.bus_installed = true;
    struct sigaction action = HandlerAction();
    ::sigaction(SIGBUS, &action, &state.old_actions[IndexOf(SIGBUS)]);
  }
  state.guard_begin = static_cast<const char*>(begin);
  state.guard_length = length;
  if (sigsetjmp(state.guard_jump, 0) != 0) {
    // Left the handler by the jump: what it blocked is still blocked.
    struct sigaction action = HandlerAction();
    sigaddset(&action.sa_mask, SIGBUS);
    ::sigprocmask(SIG_UNBLOCK, &action.sa_mask, nullptr);
    return false;
  }
  state.guard_active = 1;
  access(context);
  state.guard_active = 0;
  return true;
}

}  // namespace pc::host
