// BOOT.VIR: the infected block kept safe in a temporary file, named only after the disk write.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "defuser/defuser.h"
#include "platform/api/bios.h"

namespace defuser {
namespace {

// The temporary file that holds the backup, and whether it still waits for its name.
std::string BackupTemporary;
bool BackupPending = false;

// The host's reason for the last failed file request, or `fallback` when it gave none.
std::string Reason(std::string_view fallback) {
  std::string reason = pc::DosFileErrorText();
  return reason.empty() ? std::string(fallback) : reason;
}

// A failure before the disk write: the backup goes, the disk stays as it is.
[[noreturn]] void FailBeforeWrite(std::uint8_t exit_code, std::string_view what,
                                  std::string_view reason) {
  DiscardPendingBackup();
  pc::DosAbort(exit_code,
               std::string(what) + ": " + std::string(reason) + "; the bootblock is not written");
}

}  // namespace

void SaveInfectedBlock() {
  pc::DosResult created = pc::DosCreateTemporary(BackupTemporary);
  if (!created.ok()) {
    FailBeforeWrite(kExitCreateFailed, "cannot create the backup BOOT.VIR",
                    Reason("access denied"));
  }
  BackupPending = true;
  std::uint16_t handle = created.ax;
  // One-byte records, as the file of bytes it always was.
  for (std::size_t i = 0; i < InfectedCopy.size(); ++i) {
    pc::DosResult written =
        pc::DosWrite(handle, std::span<const std::uint8_t>(&InfectedCopy[i], 1));
    if (!written.ok() || written.ax != 1) {
      // A short write is how DOS reports a full disk.
      std::string reason = Reason("No space left on device");
      pc::DosClose(handle);
      FailBeforeWrite(kExitWriteFailed, "cannot write the backup BOOT.VIR", reason);
    }
  }
  if (!pc::DosCommit(handle).ok()) {
    std::string reason = Reason("the data did not reach the disk");
    pc::DosClose(handle);
    FailBeforeWrite(kExitCommitFailed, "cannot flush the backup BOOT.VIR to the disk", reason);
  }
  if (!pc::DosClose(handle).ok()) {
    FailBeforeWrite(kExitCloseFailed, "cannot close the backup BOOT.VIR", Reason("access denied"));
  }
}

void KeepInfectedBlock() {
  BackupPending = false;
  if (!pc::DosRename(BackupTemporary, kBackupName).ok()) {
    // The new block is on the disk by now: the infected one must not be lost with the name.
    pc::DosAbort(kExitRenameFailed, "cannot name the backup BOOT.VIR: " + Reason("access denied") +
                                        "; the infected bootblock is kept in " + BackupTemporary);
  }
}

void DropInfectedBlock() {
  if (!BackupPending) return;
  BackupPending = false;
  if (!pc::DosDelete(BackupTemporary).ok()) {
    pc::DosAbort(kExitDeleteFailed, "cannot remove the unused backup " + BackupTemporary + ": " +
                                        Reason("access denied"));
  }
}

void DiscardPendingBackup() noexcept {
  if (!BackupPending) return;
  BackupPending = false;
  pc::DosDelete(BackupTemporary);
}

}  // namespace defuser
