// A console for machines built by hand in tests: it passes everything to a real console and keeps
// the screen as it stood at each wait, which a scripted run's final screen cannot show (a status
// message is cleared again after its wait).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/api/console.h"
#include "platform/host/console/console_device.h"
#include "tests/support/screen.h"

namespace testsupport {

class WaitWatchingConsole : public pc::host::ConsoleDevice {
 public:
  struct WaitSeen {
    unsigned ms = 0;
    std::array<std::string, pc::kScreenRows + 1> rows;  // 1-based, as Row() gives them
    const std::string& Row(int row) const { return rows[static_cast<std::size_t>(row)]; }
  };

  // Waits shorter than `min_ms` (the pacing of a speaker sweep, say) are not kept.
  explicit WaitWatchingConsole(std::unique_ptr<pc::host::ConsoleDevice> inner, unsigned min_ms = 0)
      : inner_(std::move(inner)), min_ms_(min_ms) {}

  void Startup() override { inner_->Startup(); }
  void ClearScreen() override { inner_->ClearScreen(); }
  void GotoXY(int column, int row) override { inner_->GotoXY(column, row); }
  void ClearToEndOfLine() override { inner_->ClearToEndOfLine(); }
  void WriteChar(std::uint8_t ch) override { inner_->WriteChar(ch); }
  void SetIntensity(bool bright) override { inner_->SetIntensity(bright); }
  std::uint8_t ReadKey() override { return inner_->ReadKey(); }
  void SpeakerOn(unsigned frequency_hz) override { inner_->SpeakerOn(frequency_hz); }
  void SpeakerOff() override { inner_->SpeakerOff(); }
  void Wait(unsigned milliseconds) override {
    if (milliseconds >= min_ms_) {
      WaitSeen seen;
      seen.ms = milliseconds;
      for (int row = 1; row <= pc::kScreenRows; ++row) seen.rows[row] = Row(row);
      waits.push_back(std::move(seen));
    }
    inner_->Wait(milliseconds);
  }
  unsigned Random(unsigned below) override { return inner_->Random(below); }
  std::optional<pc::HostError> Finish() override { return inner_->Finish(); }
  std::vector<pc::Cell> cells() const override { return inner_->cells(); }
  int cursor_column() const override { return inner_->cursor_column(); }
  int cursor_row() const override { return inner_->cursor_row(); }
  std::vector<pc::Tone> tones() const override { return inner_->tones(); }
  int bells() const override { return inner_->bells(); }
  std::string ScreenText() const override { return inner_->ScreenText(); }

  // Row `row` (1-based) now, as code page bytes, trailing blanks removed.
  std::string Row(int row) const { return RowBytes(inner_->cells(), row); }

  std::vector<WaitSeen> waits;

 private:
  std::unique_ptr<pc::host::ConsoleDevice> inner_;
  unsigned min_ms_;
};

}  // namespace testsupport
