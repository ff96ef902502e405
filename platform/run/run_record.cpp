// The run's record: read results by request, and keys grouped into the questions they answered.
#include "platform/run/run_record.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "platform/host/console/console_keys.h"
#include "platform/host/console/cp437.h"

namespace pc::host {
namespace {

struct NamedScan {
  std::uint8_t scan;
  const char* name;
};
constexpr std::array<NamedScan, 22> kNamedScans{{
    {kScanF1, "{F1}"},     {kScanF1 + 1, "{F2}"},  {kScanF1 + 2, "{F3}"}, {kScanF1 + 3, "{F4}"},
    {kScanF1 + 4, "{F5}"}, {kScanF1 + 5, "{F6}"},  {kScanF1 + 6, "{F7}"}, {kScanF1 + 7, "{F8}"},
    {kScanF1 + 8, "{F9}"}, {kScanF1 + 9, "{F10}"}, {kScanF11, "{F11}"},   {kScanF12, "{F12}"},
    {kScanUp, "{Up}"},     {kScanDown, "{Down}"},  {kScanLeft, "{Left}"}, {kScanRight, "{Right}"},
    {kScanHome, "{Home}"}, {kScanEnd, "{End}"},    {kScanPgUp, "{PgUp}"}, {kScanPgDn, "{PgDn}"},
    {kScanIns, "{Ins}"},   {kScanDel, "{Del}"},
}};

std::string Byte(std::uint8_t key) {
  char text[8];
  std::snprintf(text, sizeof text, "{0x%02X}", key);
  return text;
}

}  // namespace

std::string KeyNotation(std::uint8_t key, bool extended) {
  if (extended) {
    if (key == 0) return "{Ctrl-Break}";  // the BIOS buffer's 00h 00h
    for (const NamedScan& n : kNamedScans) {
      if (n.scan == key) return n.name;
    }
    return "{0x00}" + Byte(key);
  }
  switch (key) {
    case 0x1B:
      return "{Esc}";
    case 0x0D:
      return "{Enter}";
    case 0x09:
      return "{Tab}";
    case 0x08:
      return "{Backspace}";
    case 0x20:
      return "{Space}";
    case '{':
      return "{{";
    case '}':
      return "}}";
    default:
      break;
  }
  if (key >= 0x01 && key <= 0x1A)
    return std::string("{Ctrl-") + static_cast<char>('A' + key - 1) + "}";
  if (key < 0x20 || key == 0x7F) return Byte(key);
  return std::string(Cp437Glyph(key));
}

void RunRecord::NoteRead(const std::string& request, bool ok) {
  auto it = std::find_if(reads_.begin(), reads_.end(),
                         [&](const ReadResult& r) { return r.request == request; });
  if (it == reads_.end()) {
    reads_.push_back(ReadResult{request, ok});
  } else {
    it->ok = ok;
  }
}

bool RunRecord::AnySectorRead() const {
  return std::any_of(reads_.begin(), reads_.end(), [](const ReadResult& r) { return r.ok; });
}

bool RunRecord::AnyReadFailedLast() const {
  return std::any_of(reads_.begin(), reads_.end(), [](const ReadResult& r) { return !r.ok; });
}

void RunRecord::NoteOutput() {
  output_since_key_ = true;
}

void RunRecord::NoteWait(const std::string& prompt, int row, int column) {
  if (pending_extended_) return;  // the scan code of the key just read: the same question
  const bool same = !questions.empty() && !output_since_key_ && questions.back().prompt == prompt &&
                    questions.back().row == row && questions.back().column == column;
  if (!same) questions.push_back(RecordedQuestion{prompt, row, column, {}});
  output_since_key_ = false;
}

void RunRecord::NoteKey(std::uint8_t key) {
  const bool extended = pending_extended_;
  pending_extended_ = !extended && key == 0;
  if (questions.empty()) questions.push_back(RecordedQuestion{});
  std::vector<std::string>& keys = questions.back().keys;
  if (extended && !keys.empty()) {
    keys.back() = KeyNotation(key, true);  // the scan code completes the key its 00h began
  } else {
    keys.push_back(key == 0 ? "{0x00}" : KeyNotation(key, false));
  }
  output_since_key_ = false;
}

void RunRecord::NoteFile(const std::string& host_name) {
  if (std::find(files.begin(), files.end(), host_name) == files.end()) files.push_back(host_name);
}

}  // namespace pc::host
