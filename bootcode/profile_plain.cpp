// A Behaviour as plain fields: the words of its enumerations and its addresses as text.
#include "bootcode/profile_plain.h"

#include <cstdio>

namespace bootcode {
namespace {

std::string Hex(unsigned value, int digits) {
  char text[12];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

PlainDiskAddress PlainAddress(const DiskAddress& a) {
  return PlainDiskAddress{a.drive,   a.extended, a.cylinder, a.head,          a.sector,
                          a.on_disk, a.lba,      a.count,    Format(a.buffer)};
}

const char* DiskVerb(std::uint8_t function) {
  switch (function) {
    case 0x02:
    case 0x42:
      return "read";
    case 0x03:
    case 0x0B:
    case 0x43:
      return "write";
    case 0x04:
    case 0x44:
      return "verify";
    default:
      return "format";
  }
}

}  // namespace

const char* EndName(End end) {
  switch (end) {
    case End::kHandOver:
      return "hand-over";
    case End::kLoadedCode:
      return "loaded-code";
    case End::kInt18:
      return "int18";
    case End::kInt19:
      return "int19";
    case End::kReboot:
      return "reboot";
    case End::kHalt:
      return "halt";
    case End::kKeyWait:
      return "key-wait";
    case End::kRepeatedState:
      return "repeated-state";
    case End::kZeroCode:
      return "zero-code";
    case End::kInvalidInstruction:
      return "invalid-instruction";
    case End::kBudget:
      return "budget";
    case End::kEmulatorError:
      return "emulator-error";
    case End::kNotRun:
      return "not-run";
  }
  return "?";
}

const char* WriteKindName(WriteKind kind) {
  switch (kind) {
    case WriteKind::kWrite:
      return "write";
    case WriteKind::kWriteLong:
      return "write-long";
    case WriteKind::kFormat:
      return "format";
    case WriteKind::kExtendedWrite:
      return "extended-write";
  }
  return "?";
}

const char* VectorKindName(VectorKind kind) {
  switch (kind) {
    case VectorKind::kCode:
      return "code";
    case VectorKind::kData:
      return "data";
    case VectorKind::kOther:
      return "other";
  }
  return "?";
}

const char* TargetName(Target target) {
  switch (target) {
    case Target::kTakenMemory:
      return "taken-memory";
    case Target::kCopy:
      return "copy";
    case Target::kRecord:
      return "record";
    case Target::kLoaded:
      return "loaded";
    case Target::kBios:
      return "bios";
    case Target::kMemory:
      return "memory";
  }
  return "?";
}

std::string Describe(const BiosCall& call) {
  if (call.cpu_exception)
    return "CPU exception " + Hex(call.interrupt, 2) + "h at " + Format(call.caller);
  std::string line = "INT " + Hex(call.interrupt, 2) + "h AH=" + Hex(call.function(), 2) + "h";
  if (call.disk) {
    const DiskAddress& a = call.address;
    line += std::string(": ") + DiskVerb(call.function()) + " " + std::to_string(a.count) +
            (a.count == 1 ? " sector" : " sectors") + " at ";
    if (!a.extended) {
      line += "C/H/S " + std::to_string(a.cylinder) + "/" + std::to_string(a.head) + "/" +
              std::to_string(a.sector) + " ";
      line += a.on_disk ? "(LBA " + std::to_string(a.lba) + ")" : std::string("(off the disk)");
    } else {
      line += "LBA " + std::to_string(a.lba);
    }
    line += " of drive " + Hex(a.drive, 2) + "h, buffer " + Format(a.buffer);
  } else {
    line += " AL=" + Hex(call.ax & 0xFF, 2) + "h BX=" + Hex(call.bx, 4) +
            "h CX=" + Hex(call.cx, 4) + "h DX=" + Hex(call.dx, 4) + "h";
  }
  line += ", from " + Format(call.caller);
  if (call.interrupt == 0x13)
    line += call.status == 0 ? ": done" : ": status " + Hex(call.status, 2) + "h";
  return line;
}

std::string EscapedText(std::string_view cp437) {
  std::string out;
  for (char c : cp437) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '\\') {
      out += "\\\\";
    } else if ((b >= 0x20 && b < 0x7F) || b == '\r' || b == '\n' || b == '\t') {
      out += c;
    } else {
      out += "\\x" + Hex(b, 2);
    }
  }
  return out;
}

PlainBehaviour ToPlain(const Behaviour& b) {
  PlainBehaviour p;
  p.end = EndName(b.end);
  p.end_text = b.end_text;
  p.end_at = Format(b.end_at);
  p.instructions = b.instructions;
  for (const BiosCall& call : b.bios_calls) {
    p.bios_calls.push_back(PlainBiosCall{call.interrupt, call.function(), Format(call.caller),
                                         call.cpu_exception, call.disk, PlainAddress(call.address),
                                         call.status, Describe(call)});
  }
  p.bios_call_count = b.bios_call_count;
  for (const DiskWrite& w : b.disk_writes) {
    p.disk_writes.push_back(PlainDiskWrite{WriteKindName(w.kind), PlainAddress(w.address),
                                           w.copies_record, w.same_as_disk});
  }
  p.disk_write_count = b.disk_write_count;
  p.text = EscapedText(b.text);
  p.base_memory_start_kb = b.base_memory_start_kb;
  p.base_memory_end_kb = b.base_memory_end_kb;
  for (const VectorChange& v : b.vectors) {
    p.vectors.push_back(PlainVector{v.number, VectorKindName(v.kind), Format(v.before),
                                    Format(v.after), TargetName(v.target)});
  }
  for (const SelfCopy& c : b.copies)
    p.copies.push_back(
        PlainCopy{Format(PointerTo(c.linear)), c.linear, c.differing_bytes, c.from_disk});
  p.resident = b.resident;
  return p;
}

}  // namespace bootcode
