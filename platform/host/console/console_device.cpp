// The console device: the screen model drawn live on a terminal or kept for a scripted run, the
// keyboard buffer fed by the key script or the terminal, the speaker and its WAV file.
#include "platform/host/console/console_device.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <utility>

#include "platform/api/bios.h"
#include "platform/api/console.h"
#include "platform/devices/run_events.h"
#include "platform/host/console/console_keys.h"
#include "platform/host/console/console_screen.h"
#include "platform/host/console/speaker_wav.h"
#include "platform/host/console/terminal.h"
#include "platform/host/console/terminal_screen.h"
#include "platform/host/files/output_file.h"

namespace pc::host {
namespace {

// A lone ESC byte is the Esc key when nothing follows it within this time; the bytes of one key
// sequence arrive together, far quicker.
constexpr int kEscapeWaitMs = 50;

// Any fixed seed makes scripted runs repeat; this one is the golden ratio in 64 bits.
constexpr std::uint64_t kScriptedSeed = 0x9E3779B97F4A7C15ull;

class Console final : public ConsoleDevice {
 public:
  Console(const Options& options, std::vector<Key> script, std::unique_ptr<Terminal> terminal,
          std::unique_ptr<OutputFile> wav)
      : options_(options),
        script_(std::move(script)),
        terminal_(std::move(terminal)),
        wav_(std::move(wav)),
        started_(std::chrono::steady_clock::now()) {
    random_state_ =
        terminal_ ? static_cast<std::uint64_t>(started_.time_since_epoch().count()) : kScriptedSeed;
  }

  ~Console() override { Finish(); }

  // Makes room for the screen at the bottom of the terminal and draws it there.
  bool BeginTerminal(HostError& error) { return drawn_.Begin(*terminal_, screen_, error); }

  void Startup() override {
    Enter();
    screen_.Startup();
    Leave();
  }

  void ClearScreen() override {
    Enter();
    screen_.Clear();
    Leave();
  }

  void GotoXY(int column, int row) override {
    Enter();
    screen_.GotoXY(column, row);
    Leave();
  }

  void ClearToEndOfLine() override {
    Enter();
    screen_.ClearToEndOfLine();
    Leave();
  }

  void WriteChar(std::uint8_t ch) override {
    Enter();
    Put(ch);
    Leave();
  }

  void WriteText(std::string_view text) override {
    Enter();
    for (char c : text) Put(static_cast<std::uint8_t>(c));
    Leave();
  }

  void SetIntensity(bool bright) override {
    Enter();
    screen_.SetIntensity(bright);
    Leave();
  }

  std::uint8_t ReadKey() override {
    Enter();
    Leave();  // what the program wrote is on the screen before it waits
    // A window under 80x25 takes no answer: the program waits until it can be seen again.
    while (buffer_.empty() || (terminal_ && drawn_.too_small())) {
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
    HostError error;
    if (!Draw(error)) throw ProgramEnd{error.exit_code, error.text};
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

  std::optional<HostError> Finish() override {
    if (finished_) return std::nullopt;
    finished_ = true;
    EndTone(NowMs());
    if (terminal_) {
      HostError ignored;
      Draw(ignored);
      terminal_->Restore();  // its farewell leaves the cursor under the screen
    }
    std::optional<HostError> failed;
    if (wav_ != nullptr) {
      HostError error;
      if (!WriteSpeakerWav(wav_->stream(), tones_, error)) {
        wav_->Discard();
        failed = HostError{kExitCannotOpen, options_.speaker_wav + ": " + error.text};
      } else {
        failed = wav_->Commit();
      }
      if (failed) failed->text = "cannot write the speaker file " + failed->text;
      wav_.reset();
    }
    return failed;
  }

  std::vector<Cell> cells() const override {
    return {screen_.cells().begin(), screen_.cells().end()};
  }
  int cursor_column() const override { return screen_.column() + 1; }
  int cursor_row() const override { return screen_.row() + 1; }
  int bells() const override { return screen_.bells(); }

  std::vector<Tone> tones() const override {
    std::vector<Tone> t = tones_;
    if (sounding_) t.back().length_ms = NowMs() - t.back().start_ms;
    return t;
  }

  std::string ScreenText() const override { return screen_.Text(); }

 private:
  // Every operation starts here: keys typed meanwhile arrive, and a pending break ends the run.
  void Enter() {
    if (terminal_ && !finished_) ReadTerminal(0);
    if (break_pending_) Break();
  }

  // Every operation that changed the screen ends here: a live screen shows it at once.
  void Leave() {
    if (!terminal_ || finished_) return;
    HostError error;
    if (!Draw(error)) throw ProgramEnd{error.exit_code, error.text};
  }

  void Break() {
    break_pending_ = false;
    buffer_.clear();
    for (std::uint8_t ch : {std::uint8_t{'^'}, std::uint8_t{'C'}, kCarriageReturn, kLineFeed}) {
      Put(ch);
    }
    HostError ignored;
    if (terminal_) Draw(ignored);
    throw ProgramEnd{kExitCtrlBreak, ""};
  }

  // A key arrives in the keyboard buffer, or raises the break; true when it went to the buffer.
  // While the window is too small to show the screen, a key is discarded, not kept for the
  // program: typed at a screen the user cannot see, it would answer a question not yet read. The
  // break still ends the run.
  bool Accept(const Key& key) {
    if (options_.break_check && (key.ctrl_break || key.ch == kCtrlC)) {
      break_pending_ = true;
      return false;
    }
    if (terminal_ && drawn_.too_small()) {
      ++discarded_keys_;
      return false;
    }
    buffer_.push_back(key.ch);
    if (key.ch == 0) buffer_.push_back(key.scan);
    return true;
  }

  void ReadTerminal(int timeout_ms) {
    std::array<std::uint8_t, 64> bytes;
    HostError error;
    int n = terminal_->Read(bytes.data(), bytes.size(), timeout_ms, error);
    while (n > 0) {
      for (int i = 0; i < n; ++i) decoder_.Feed(bytes[static_cast<std::size_t>(i)]);
      if (!decoder_.pending()) break;
      n = terminal_->Read(bytes.data(), bytes.size(), kEscapeWaitMs, error);
      if (n == 0) decoder_.TimeOut();
    }
    bool typed = false;
    while (decoder_.has_key()) typed = Accept(decoder_.TakeKey()) || typed;
    if (n < 0) throw ProgramEnd{error.exit_code, error.text};
    if (typed && !drawn_.DismissNotice(*terminal_, screen_, error)) {
      throw ProgramEnd{error.exit_code, error.text};
    }
    if (terminal_->TakeResize()) {
      if (!drawn_.Resize(*terminal_, screen_, discarded_keys_, error)) {
        throw ProgramEnd{error.exit_code, error.text};
      }
      // Told of by the grown window's line; the count starts again at the next shrink.
      if (!drawn_.too_small()) discarded_keys_ = 0;
    }
  }

  // One character by the teletype rules; the bell also rings a live terminal at once.
  void Put(std::uint8_t ch) {
    if (!screen_.Put(ch) || !terminal_ || finished_) return;
    HostError error;
    if (!Draw(error) || !terminal_->Write("\a", error))
      throw ProgramEnd{error.exit_code, error.text};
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

  bool Draw(HostError& error) { return drawn_.Draw(*terminal_, screen_, error); }

  Options options_;
  std::vector<Key> script_;
  std::size_t next_key_ = 0;
  std::unique_ptr<Terminal> terminal_;
  TerminalKeyDecoder decoder_;
  std::deque<std::uint8_t> buffer_;  // the BIOS keyboard buffer: characters and scan codes
  bool break_pending_ = false;
  std::size_t discarded_keys_ = 0;  // typed while the window was too small, since it shrank

  ConsoleScreen screen_;

  std::vector<Tone> tones_;
  bool sounding_ = false;  // the last tone lasts until now
  std::uint64_t clock_ms_ = 0;
  std::unique_ptr<OutputFile> wav_;
  std::chrono::steady_clock::time_point started_;
  std::uint64_t random_state_ = 0;
  bool finished_ = false;

  TerminalScreen drawn_;  // what a live terminal shows of the screen
};

}  // namespace

std::unique_ptr<ConsoleDevice> CreateConsole(const ConsoleDevice::Options& options,
                                             HostError& error) {
  std::vector<Key> script;
  if (std::string text; !ParseKeyScript(options.keys, script, text)) {
    error = {kExitBadUsage, text};  // the key script is an option's value
    return nullptr;
  }
  std::unique_ptr<Terminal> terminal;
  if (!options.scripted) {
    terminal = Terminal::Take(kScreenColumns, kScreenRows, error);
    if (!terminal) return nullptr;
  }
  std::unique_ptr<OutputFile> wav;
  if (!options.speaker_wav.empty()) {
    // Made now, so that a speaker file that cannot be written stops the run before it starts.
    wav = OutputFile::Create(options.speaker_wav, error);
    if (wav == nullptr) {
      error.text = "cannot create the speaker file " + error.text;
      return nullptr;
    }
  }
  auto console =
      std::make_unique<Console>(options, std::move(script), std::move(terminal), std::move(wav));
  if (!options.scripted && !console->BeginTerminal(error)) return nullptr;
  return console;
}

}  // namespace pc::host
