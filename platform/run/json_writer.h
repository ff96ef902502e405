// A small writer of compact JSON text: objects, arrays, strings, integers, booleans and null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/internal_only.h"

namespace pc::host {

class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The name of the next member of the current object.
  void Key(std::string_view name);

  // Host text (paths, messages): valid UTF-8 goes through; each byte of an invalid sequence
  // becomes \u00XX (the byte as a Latin-1 character), so every input gives valid JSON.
  void String(std::string_view bytes);
  // Code page 437 text (the screen, the DOS command tail), as the glyphs the screen shows.
  void Cp437(std::string_view bytes);
  void Number(std::int64_t value);
  void Unsigned(std::uint64_t value);
  void Bool(bool value);
  void Null();

  // Shorthands for a member.
  void Member(std::string_view name, std::string_view text) { Key(name), String(text); }
  void MemberNumber(std::string_view name, std::int64_t value) { Key(name), Number(value); }

  const std::string& text() const { return out_; }
  // True when every object and array was closed.
  bool complete() const { return open_.empty() && !out_.empty(); }

 private:
  void BeforeValue();
  void Quoted(std::string_view utf8);

  std::string out_;
  std::vector<bool> open_;  // per open container: has it a first element yet
  bool after_key_ = false;
};

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool IsUtf8(std::string_view bytes);

}  // namespace pc::host
