// The speaker file writer: a RIFF/WAVE header and square-wave samples, tone after tone.
#include "platform/host/console/speaker_wav.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/api/bios.h"

namespace pc::host {
namespace {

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

}  // namespace

bool WriteSpeakerWav(std::FILE* file, const std::vector<Tone>& tones, HostError& error) {
  // Tones in the order they were set; one that was changed again at once gets the nominal
  // length and pushes everything after it back by as much.
  struct Span {
    std::uint64_t start_ms, length_ms;
    unsigned frequency_hz;
  };
  std::vector<Span> spans;
  std::uint64_t shift_ms = 0, end_ms = 0;
  for (const Tone& t : tones) {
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
  if (std::fwrite(header.data(), 1, header.size(), file) != header.size()) {
    error = {kExitCannotOpen, std::strerror(errno)};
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
      if (std::fwrite(block.data(), 1, block.size(), file) != block.size()) {
        error = {kExitCannotOpen, std::strerror(errno)};
        return false;
      }
      block.clear();
    }
  }
  if (std::fflush(file) != 0) {
    error = {kExitCannotOpen, std::strerror(errno)};
    return false;
  }
  return true;
}

}  // namespace pc::host
