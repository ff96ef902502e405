// The console device: the 80x25 screen model, the keyboard buffer, the speaker and its WAV file,
// scripted or drawn live on a terminal.
#include "platform/host/console_device.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <span>
#include <utility>

#include "platform/bios.h"
#include "platform/console.h"
#include "platform/host/console_keys.h"
#include "platform/host/cp437.h"
#include "platform/host/machine_state.h"
#include "platform/host/terminal.h"

namespace pc::host {
namespace {

constexpr int kCells = kScreenColumns * kScreenRows;
constexpr std::uint8_t kBlank = ' ';
constexpr std::uint8_t kDosPromptAttribute = 0x07;  // light grey on black
constexpr std::uint8_t kBlinkBit = 0x80;
constexpr std::uint8_t kForegroundBits = 0x07;
constexpr int kBackgroundShift = 4;

// A lone ESC byte is the Esc key when nothing follows it within this time; the bytes of one key
// sequence arrive together, far quicker.
constexpr int kEscapeWaitMs = 50;

// Any fixed seed makes scripted runs repeat; this one is the golden ratio in 64 bits.
constexpr std::uint64_t kScriptedSeed = 0x9E3779B97F4A7C15ull;

// The speaker file: 8000 16-bit samples a second, one channel, as telephone-grade sound that
// every player opens. A square wave at a quarter of full scale is loud enough without clipping.
constexpr std::uint32_t kWavSampleRate = 8000;
constexpr std::uint16_t kWavChannels = 1;
constexpr std::uint16_t kWavBitsPerSample = 16;
constexpr std::uint16_t kWavBlockAlign = kWavChannels * kWavBitsPerSample / 8;
constexpr std::uint32_t kWavByteRate = kWavSampleRate * kWavBlockAlign;
constexpr std::uint16_t kWavFormatPcm = 1;
constexpr std::int16_t kWavAmplitude = 8192;
constexpr std::uint32_t kSamplesPerMs = kWavSampleRate / 1000;
// A setting of the speaker that is changed again at once sounds for this long in the file, so
// that an alarm made of such settings can be heard.
constexpr std::uint64_t kNominalToneMs = 1;
// One hour of sound is far more than any of the programs makes; the file stops there.
constexpr std::uint64_t kMaxWavMs = 60ull * 60 * 1000;
// RIFF header: "RIFF" size "WAVE", then the "fmt " chunk of 16 bytes, then "data" size.
constexpr std::size_t kWavRiffSize = 4, kWavFmtChunk = 12, kWavFmtLength = 16;
constexpr std::size_t kWavDataChunk = kWavFmtChunk + 8 + kWavFmtLength;
constexpr std::size_t kWavHeaderSize = kWavDataChunk + 8;
static_assert(kWavHeaderSize == 44);
static_assert(kMaxWavMs * kSamplesPerMs * kWavBlockAlign + kWavHeaderSize < 0xFFFFFFFFull);

// CGA colour numbers (blue = 1, red = 4) in the order of the terminal's SGR colours (red = 1).
constexpr std::array<int, 8> kCgaToSgr = {0, 4, 2, 6, 1, 5, 3, 7};

std::string SgrFor(std::uint8_t attribute) {
  std::string s = "\x1b[0";
  if (attribute & kIntensityBit) s += ";1";
  int fg = attribute & kForegroundBits;
  int bg = (attribute >> kBackgroundShift) & kForegroundBits;
  // Grey on black is the terminal's own colours, whatever its theme makes of them.
  if (fg != (kDosPromptAttribute & kForegroundBits) || bg != 0) {
    s += ";3" + std::to_string(kCgaToSgr[fg]) + ";4" + std::to_string(kCgaToSgr[bg]);
  }
  return s + "m";
}

std::string CursorTo(int terminal_row, int terminal_column) {
  return "\x1b[" + std::to_string(terminal_row) + ";" + std::to_string(terminal_column) + "H";
}

class Console final : public ConsoleDevice {
 public:
  Console(const Options& options, std::vector<Key> script, std::unique_ptr<Terminal> terminal,
          std::FILE* wav)
      : options_(options),
        script_(std::move(script)),
        terminal_(std::move(terminal)),
        wav_(wav),
        started_(std::chrono::steady_clock::now()) {
    cells_.fill(Cell{kBlank, kDosPromptAttribute});
    random_state_ =
        terminal_ ? static_cast<std::uint64_t>(started_.time_since_epoch().count()) : kScriptedSeed;
  }

  ~Console() override { Finish(); }

  // Makes room for the screen at the bottom of the terminal and draws it there.
  bool BeginTerminal(std::string& error) {
    // 24 line feeds from the line below the command put that line at the top of the bottom 25
    // rows, scrolling the shell's output up as far as needed and no further.
    area_top_ = terminal_->rows() - kScreenRows + 1;
    terminal_->SetFarewell("\x1b[0m" + CursorTo(terminal_->rows(), 1) + "\r\n");
    return terminal_->Write(std::string(kScreenRows - 1, '\n'), error) && Draw(error);
  }

  void Startup() override {
    Enter();
    // Mode 3 is the only mode there is; the attribute is the prompt's.
    attribute_ = static_cast<std::uint8_t>(cells_[Index(column_, row_)].attribute & ~kBlinkBit);
    Leave();
  }

  void ClearScreen() override {
    Enter();
    cells_.fill(Cell{kBlank, attribute_});
    column_ = row_ = 0;
    Leave();
  }

  void GotoXY(int column, int row) override {
    Enter();
    // A place off the screen is ignored, as the PC's own text window ignores it.
    if (column >= 1 && column <= kScreenColumns && row >= 1 && row <= kScreenRows) {
      column_ = column - 1;
      row_ = row - 1;
    }
    Leave();
  }

  void ClearToEndOfLine() override {
    Enter();
    for (int c = column_; c < kScreenColumns; ++c)
      cells_[Index(c, row_)] = Cell{kBlank, attribute_};
    Leave();
  }

  void WriteChar(std::uint8_t ch) override {
    Enter();
    Put(ch);
    Leave();
  }

  void SetIntensity(bool bright) override {
    Enter();
    attribute_ = bright ? static_cast<std::uint8_t>(attribute_ | kIntensityBit)
                        : static_cast<std::uint8_t>(attribute_ & ~kIntensityBit);
    Leave();
  }

  std::uint8_t ReadKey() override {
    Enter();
    Leave();  // what the program wrote is on the screen before it waits
    while (buffer_.empty()) {
      if (terminal_) {
        ReadTerminal(-1);
      } else {
        if (next_key_ == script_.size()) {
          throw ProgramEnd{kExitKeysUsedUp,
                           "the key script is used up while the program waits for a key"};
        }
        Accept(script_[next_key_++]);
      }
      if (break_pending_) Break();
    }
    std::uint8_t ch = buffer_.front();
    buffer_.pop_front();
    return ch;
  }

  void SpeakerOn(unsigned frequency_hz) override {
    Enter();
    std::uint64_t now = NowMs();
    // Setting the frequency that already sounds, at the same instant, changes nothing that can
    // be heard: one record stands for all such settings.
    if (sounding_ && tones_.back().frequency_hz == frequency_hz && tones_.back().start_ms == now) {
      return;
    }
    EndTone(now);
    tones_.push_back(Tone{frequency_hz, now, 0});
    sounding_ = true;
  }

  void SpeakerOff() override {
    Enter();
    EndTone(NowMs());
  }

  void Wait(unsigned milliseconds) override {
    Enter();
    if (!terminal_) {
      clock_ms_ += milliseconds;
      return;
    }
    std::string error;
    if (!Draw(error)) throw ProgramEnd{kExitConsoleFailed, error};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // Keys typed meanwhile go to the buffer (and a Ctrl-C to the break flag), as on the PC.
    while (true) {
      // Rounded up: the drawing before took part of the first millisecond, and a Wait(1) that
      // rounded that down would not wait at all.
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      ReadTerminal(static_cast<int>(left.count()));
    }
  }

  unsigned Random(unsigned below) override {
    if (below <= 1) return 0;
    // Values under `reject` would make the low results more likely than the rest.
    std::uint32_t reject = static_cast<std::uint32_t>(-below) % below;
    while (true) {
      std::uint32_t r = static_cast<std::uint32_t>(NextRandom() >> 32);
      if (r >= reject) return r % below;
    }
  }

  void Finish() override {
    if (finished_) return;
    finished_ = true;
    EndTone(NowMs());
    if (terminal_) {
      std::string ignored;
      Draw(ignored);
      terminal_->Restore();  // its farewell leaves the cursor under the screen
    }
    if (wav_ != nullptr) {
      std::string error;
      if (!WriteWav(error)) {
        std::fprintf(stderr, "cannot write the speaker file %s: %s\n", options_.speaker_wav.c_str(),
                     error.c_str());
      }
      std::fclose(wav_);
      wav_ = nullptr;
    }
  }

  std::vector<Cell> cells() const override { return {cells_.begin(), cells_.end()}; }
  int cursor_column() const override { return column_ + 1; }
  int cursor_row() const override { return row_ + 1; }
  int bells() const override { return bells_; }

  std::vector<Tone> tones() const override {
    std::vector<Tone> t = tones_;
    if (sounding_) t.back().length_ms = NowMs() - t.back().start_ms;
    return t;
  }

  std::string ScreenText() const override {
    std::string text;
    for (int r = 0; r < kScreenRows; ++r) {
      std::string line;
      for (int c = 0; c < kScreenColumns; ++c) line += Cp437Glyph(cells_[Index(c, r)].ch);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      text += line + "\n";
    }
    return text;
  }

 private:
  static int Index(int column, int row) { return row * kScreenColumns + column; }

  // Every operation starts here: keys typed meanwhile arrive, and a pending break ends the run.
  void Enter() {
    if (terminal_ && !finished_) ReadTerminal(0);
    if (break_pending_) Break();
  }

  // Every operation that changed the screen ends here: a live screen shows it at once.
  void Leave() {
    if (!terminal_ || finished_) return;
    std::string error;
    if (!Draw(error)) throw ProgramEnd{kExitConsoleFailed, error};
  }

  void Break() {
    break_pending_ = false;
    buffer_.clear();
    for (std::uint8_t ch : {std::uint8_t{'^'}, std::uint8_t{'C'}, kCarriageReturn, kLineFeed}) {
      Put(ch);
    }
    std::string ignored;
    if (terminal_) Draw(ignored);
    throw ProgramEnd{kExitCtrlBreak, ""};
  }

  // A key arrives in the keyboard buffer, or raises the break.
  void Accept(const Key& key) {
    if (options_.break_check && (key.ctrl_break || key.ch == kCtrlC)) {
      break_pending_ = true;
      return;
    }
    buffer_.push_back(key.ch);
    if (key.ch == 0) buffer_.push_back(key.scan);
  }

  void ReadTerminal(int timeout_ms) {
    std::array<std::uint8_t, 64> bytes;
    std::string error;
    int n = terminal_->Read(bytes.data(), bytes.size(), timeout_ms, error);
    while (n > 0) {
      for (int i = 0; i < n; ++i) decoder_.Feed(bytes[static_cast<std::size_t>(i)]);
      if (!decoder_.pending()) break;
      n = terminal_->Read(bytes.data(), bytes.size(), kEscapeWaitMs, error);
      if (n == 0) decoder_.TimeOut();
    }
    while (decoder_.has_key()) Accept(decoder_.TakeKey());
    if (n < 0) throw ProgramEnd{kExitConsoleFailed, error};
  }

  // The teletype rules of the PC for one character.
  void Put(std::uint8_t ch) {
    switch (ch) {
      case kBell:
        ++bells_;
        if (terminal_ && !finished_) {
          std::string error;
          if (!Draw(error) || !terminal_->Write("\a", error)) {
            throw ProgramEnd{kExitConsoleFailed, error};
          }
        }
        return;
      case kBackspace:
        if (column_ > 0) --column_;
        return;
      case kLineFeed:
        LineFeed();
        return;
      case kCarriageReturn:
        column_ = 0;
        return;
      default:
        cells_[Index(column_, row_)] = Cell{ch, attribute_};
        if (++column_ == kScreenColumns) {
          column_ = 0;
          LineFeed();
        }
    }
  }

  void LineFeed() {
    if (row_ + 1 < kScreenRows) {
      ++row_;
      return;
    }
    std::move(cells_.begin() + kScreenColumns, cells_.end(), cells_.begin());
    std::fill(cells_.end() - kScreenColumns, cells_.end(), Cell{kBlank, attribute_});
  }

  std::uint64_t NowMs() const {
    if (!terminal_) return clock_ms_;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - started_)
                                          .count());
  }

  void EndTone(std::uint64_t now) {
    if (!sounding_) return;
    tones_.back().length_ms = now - tones_.back().start_ms;
    sounding_ = false;
  }

  std::uint64_t NextRandom() {
    // splitmix64: small, fast, and every seed gives a full-period, well-mixed sequence.
    std::uint64_t z = (random_state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  // Draws the cells that changed since the last time and puts the cursor where the model has it.
  bool Draw(std::string& error) {
    std::string out;
    int at = terminal_cursor_;  // the cell the terminal's cursor is on, -1 when not known
    for (int i = 0; i < kCells; ++i) {
      const Cell& cell = cells_[static_cast<std::size_t>(i)];
      const Cell& old = drawn_[static_cast<std::size_t>(i)];
      if (drawn_valid_ && cell.ch == old.ch && cell.attribute == old.attribute) continue;
      if (at != i) out += CursorTo(area_top_ + i / kScreenColumns, i % kScreenColumns + 1);
      if (cell.attribute != terminal_attribute_) {
        out += SgrFor(cell.attribute);
        terminal_attribute_ = cell.attribute;
      }
      out += Cp437Glyph(cell.ch);
      // At column 80 the terminal's cursor stays put, waiting to wrap: place it anew.
      at = (i + 1) % kScreenColumns == 0 ? -1 : i + 1;
    }
    drawn_ = cells_;
    drawn_valid_ = true;
    const int cursor = Index(column_, row_);
    if (at != cursor) out += CursorTo(area_top_ + row_, column_ + 1);
    terminal_cursor_ = cursor;
    return out.empty() || terminal_->Write(out, error);
  }

  bool WriteWav(std::string& error) {
    // Tones in the order they were set; one that was changed again at once gets the nominal
    // length and pushes everything after it back by as much.
    struct Span {
      std::uint64_t start_ms, length_ms;
      unsigned frequency_hz;
    };
    std::vector<Span> spans;
    std::uint64_t shift_ms = 0, end_ms = 0;
    for (const Tone& t : tones_) {
      std::uint64_t length = t.length_ms == 0 ? kNominalToneMs : t.length_ms;
      spans.push_back(Span{t.start_ms + shift_ms, length, t.frequency_hz});
      if (t.length_ms == 0) shift_ms += kNominalToneMs;
      end_ms = spans.back().start_ms + length;
    }
    if (end_ms > kMaxWavMs) end_ms = kMaxWavMs;
    const std::uint64_t total_samples = end_ms * kSamplesPerMs;
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(total_samples * kWavBlockAlign);

    std::array<std::uint8_t, kWavHeaderSize> header{};
    std::memcpy(header.data(), "RIFF", 4);
    Put32(header, kWavRiffSize, static_cast<std::uint32_t>(kWavHeaderSize - 8 + data_bytes));
    std::memcpy(header.data() + 8, "WAVE", 4);
    std::memcpy(header.data() + kWavFmtChunk, "fmt ", 4);
    Put32(header, kWavFmtChunk + 4, kWavFmtLength);
    std::span<std::uint8_t> fmt = std::span(header).subspan(kWavFmtChunk + 8, kWavFmtLength);
    Put16(fmt, 0, kWavFormatPcm);
    Put16(fmt, 2, kWavChannels);
    Put32(fmt, 4, kWavSampleRate);
    Put32(fmt, 8, kWavByteRate);
    Put16(fmt, 12, kWavBlockAlign);
    Put16(fmt, 14, kWavBitsPerSample);
    std::memcpy(header.data() + kWavDataChunk, "data", 4);
    Put32(header, kWavDataChunk + 4, data_bytes);
    if (std::fwrite(header.data(), 1, header.size(), wav_) != header.size()) {
      error = std::strerror(errno);
      return false;
    }

    // The phase runs on from tone to tone, so that a sweep sounds as one.
    double phase = 0;
    std::size_t next_span = 0;
    std::vector<std::uint8_t> block;
    for (std::uint64_t s = 0; s < total_samples; ++s) {
      while (next_span < spans.size() &&
             (spans[next_span].start_ms + spans[next_span].length_ms) * kSamplesPerMs <= s) {
        ++next_span;
      }
      std::int16_t value = 0;
      if (next_span < spans.size() && spans[next_span].start_ms * kSamplesPerMs <= s &&
          spans[next_span].frequency_hz != 0) {
        phase += static_cast<double>(spans[next_span].frequency_hz) / kWavSampleRate;
        phase -= static_cast<std::uint64_t>(phase);
        value = phase < 0.5 ? kWavAmplitude : static_cast<std::int16_t>(-kWavAmplitude);
      }
      block.push_back(static_cast<std::uint8_t>(value));
      block.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8));
      if (block.size() >= 8192 || s + 1 == total_samples) {
        if (std::fwrite(block.data(), 1, block.size(), wav_) != block.size()) {
          error = std::strerror(errno);
          return false;
        }
        block.clear();
      }
    }
    if (std::fflush(wav_) != 0) {
      error = std::strerror(errno);
      return false;
    }
    return true;
  }

  Options options_;
  std::vector<Key> script_;
  std::size_t next_key_ = 0;
  std::unique_ptr<Terminal> terminal_;
  TerminalKeyDecoder decoder_;
  std::deque<std::uint8_t> buffer_;  // the BIOS keyboard buffer: characters and scan codes
  bool break_pending_ = false;

  std::array<Cell, kCells> cells_;
  int column_ = 0;  // 0-based
  int row_ = 0;
  std::uint8_t attribute_ = kDosPromptAttribute;
  int bells_ = 0;

  std::vector<Tone> tones_;
  bool sounding_ = false;  // the last tone lasts until now
  std::uint64_t clock_ms_ = 0;
  std::FILE* wav_;
  std::chrono::steady_clock::time_point started_;
  std::uint64_t random_state_ = 0;
  bool finished_ = false;

  // What the terminal shows: its first row of the screen, the cells drawn and the last move.
  int area_top_ = 1;
  std::array<Cell, kCells> drawn_{};
  bool drawn_valid_ = false;
  int terminal_cursor_ = -1;
  int terminal_attribute_ = -1;  // the colours the terminal draws in, -1 when not known
};

}  // namespace

std::unique_ptr<ConsoleDevice> ConsoleDevice::Create(const Options& options, std::string& error) {
  std::vector<Key> script;
  if (!ParseKeyScript(options.keys, script, error)) return nullptr;
  std::unique_ptr<Terminal> terminal;
  if (!options.scripted) {
    terminal = Terminal::Take(kScreenColumns, kScreenRows, error);
    if (!terminal) return nullptr;
  }
  std::FILE* wav = nullptr;
  if (!options.speaker_wav.empty()) {
    // Made now, so that a speaker file that cannot be written stops the run before it starts.
    wav = std::fopen(options.speaker_wav.c_str(), "wb");
    if (wav == nullptr) {
      error = "cannot create the speaker file " + options.speaker_wav + ": " + std::strerror(errno);
      return nullptr;
    }
  }
  auto console = std::make_unique<Console>(options, std::move(script), std::move(terminal), wav);
  if (!options.scripted && !console->BeginTerminal(error)) return nullptr;
  return console;
}

}  // namespace pc::host
