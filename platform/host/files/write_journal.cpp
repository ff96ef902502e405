#include "platform/host/files/write_journal.h"

namespace pc::host {
namespace {

WriteJournal* active_journal = nullptr;

}  // namespace

WriteJournal* ActiveWriteJournal() {
  return active_journal;
}

void SetActiveWriteJournal(WriteJournal* journal) {
  active_journal = journal;
}

}  // namespace pc::host
