// The speaker: tone records on the machine clock, the merge of repeated settings, the WAV file,
// and the random numbers.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/console/console_fixture.h"
#include "tests/support/images.h"

namespace pc {

// Where the lookup of gtest finds them.
bool operator==(const Tone& a, const Tone& b) {
  return a.frequency_hz == b.frequency_hz && a.start_ms == b.start_ms && a.length_ms == b.length_ms;
}

std::ostream& operator<<(std::ostream& os, const Tone& t) {
  return os << "{" << t.frequency_hz << " Hz at " << t.start_ms << " for " << t.length_ms << "}";
}

}  // namespace pc

namespace {

using consoletest::Scripted;
using pc::Tone;

TEST(ToneTest, ATonesLastsFromOnToOffOnTheMachineClock) {
  auto console = Scripted();
  console->Wait(30);
  console->SpeakerOn(440);
  console->Wait(100);
  console->Wait(20);
  console->SpeakerOff();
  console->Wait(5);
  console->SpeakerOn(880);
  console->Wait(10);
  console->SpeakerOn(660);  // a new setting ends the tone before it
  console->Wait(7);
  console->SpeakerOff();
  console->SpeakerOff();  // silence twice is still silence
  EXPECT_EQ(console->tones(), (std::vector<Tone>{{440, 30, 120}, {880, 155, 10}, {660, 165, 7}}));
}

TEST(ToneTest, RepeatedSettingsOfOneFrequencyAtOneInstantAreOneRecord) {
  auto console = Scripted();
  console->SpeakerOn(1000);
  console->SpeakerOn(1000);
  console->SpeakerOn(1000);
  console->SpeakerOn(999);
  console->SpeakerOn(1000);  // not a repeat: another frequency came between
  console->Wait(3);
  console->SpeakerOn(1000);  // not a repeat: a later instant
  console->SpeakerOff();
  EXPECT_EQ(console->tones(),
            (std::vector<Tone>{{1000, 0, 0}, {999, 0, 0}, {1000, 0, 3}, {1000, 3, 0}}));
}

TEST(ToneTest, AnAlarmOfTripleSettingsKeepsOneRecordPerFrequency) {
  auto console = Scripted();
  for (int round = 0; round < 5; ++round) {
    for (unsigned f = 2000; f >= 40; --f) {
      for (int i = 0; i < 3; ++i) console->SpeakerOn(f);
    }
  }
  console->SpeakerOff();
  std::vector<Tone> tones = console->tones();
  ASSERT_EQ(tones.size(), 5u * 1961u);
  EXPECT_EQ(tones.front(), (Tone{2000, 0, 0}));
  EXPECT_EQ(tones[1960], (Tone{40, 0, 0}));
  EXPECT_EQ(tones[1961], (Tone{2000, 0, 0}));
}

TEST(ToneTest, ATonesStillSoundingEndsWithTheRun) {
  auto console = Scripted();
  console->SpeakerOn(300);
  console->Wait(40);
  EXPECT_EQ(console->tones(), (std::vector<Tone>{{300, 0, 40}}));
  console->Finish();
  console->Finish();
  EXPECT_EQ(console->tones(), (std::vector<Tone>{{300, 0, 40}}));
}

std::uint32_t Get32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 |
         static_cast<std::uint32_t>(b.at(at + 3)) << 24;
}
std::uint16_t Get16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b.at(at) | b.at(at + 1) << 8);
}
std::int16_t Sample(const std::vector<std::uint8_t>& b, std::size_t i) {
  return static_cast<std::int16_t>(Get16(b, 44 + 2 * i));
}

TEST(WavTest, HoldsTheTonesAsAPcmSquareWave) {
  testsupport::TempDir dir;
  std::string path = dir.File("speaker.wav");
  auto console = Scripted("", true, path);
  console->SpeakerOn(1000);
  console->Wait(250);
  console->SpeakerOff();
  console->Wait(50);
  console->SpeakerOn(500);  // changed at once: sounds for a nominal millisecond
  console->SpeakerOn(2000);
  console->SpeakerOff();
  console->Finish();

  std::vector<std::uint8_t> wav = testsupport::ReadFile(path);
  ASSERT_GE(wav.size(), 44u);
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  EXPECT_EQ(Get32(wav, 4), wav.size() - 8);
  EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(Get32(wav, 16), 16u);     // the fmt chunk's length
  EXPECT_EQ(Get16(wav, 20), 1);       // PCM
  EXPECT_EQ(Get16(wav, 22), 1);       // mono
  EXPECT_EQ(Get32(wav, 24), 8000u);   // samples a second
  EXPECT_EQ(Get32(wav, 28), 16000u);  // bytes a second
  EXPECT_EQ(Get16(wav, 32), 2);       // bytes a sample
  EXPECT_EQ(Get16(wav, 34), 16);      // bits a sample
  EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
  // 250 ms of 1000 Hz, 50 ms of silence, 1 ms each of 500 Hz and 2000 Hz.
  const std::size_t samples = (250 + 50 + 1 + 1) * 8;
  ASSERT_EQ(Get32(wav, 40), samples * 2);
  ASSERT_EQ(wav.size(), 44 + samples * 2);

  // 1000 Hz at 8000 samples a second: four samples up, four down.
  int changes = 0;
  for (std::size_t i = 1; i < 2000; ++i) {
    ASSERT_NE(Sample(wav, i), 0) << i;
    if (Sample(wav, i) != Sample(wav, i - 1)) ++changes;
  }
  EXPECT_NEAR(changes, 2000 / 4, 2);
  for (std::size_t i = 2000; i < 2400; ++i) ASSERT_EQ(Sample(wav, i), 0) << i;
  for (std::size_t i = 2400; i < samples; ++i) ASSERT_NE(Sample(wav, i), 0) << i;
}

TEST(WavTest, NoTonesGiveAnEmptyButValidFile) {
  testsupport::TempDir dir;
  std::string path = dir.File("quiet.wav");
  Scripted("", true, path)->Finish();
  std::vector<std::uint8_t> wav = testsupport::ReadFile(path);
  ASSERT_EQ(wav.size(), 44u);
  EXPECT_EQ(Get32(wav, 4), 36u);
  EXPECT_EQ(Get32(wav, 40), 0u);
}

TEST(WavTest, AFileThatCannotBeMadeStopsTheRunBeforeItStarts) {
  pc::host::ConsoleDevice::Options options;
  options.speaker_wav = "/nonexistent-folder/speaker.wav";
  pc::HostError error;
  EXPECT_EQ(pc::host::CreateConsole(options, error), nullptr);
  EXPECT_EQ(error.exit_code, pc::kExitCannotOpen);
  EXPECT_EQ(error.text,
            "cannot create the speaker file /nonexistent-folder/speaker.wav: No such file or "
            "directory");
}

TEST(RandomTest, ScriptedRunsRepeatAndStayInRange) {
  auto a = Scripted();
  auto b = Scripted();
  for (int i = 0; i < 100; ++i) {
    unsigned x = a->Random(1000);
    EXPECT_LT(x, 1000u);
    EXPECT_EQ(x, b->Random(1000));
  }
  EXPECT_EQ(a->Random(1), 0u);
  EXPECT_EQ(a->Random(0), 0u);
  EXPECT_LT(a->Random(0xFFFFFFFFu), 0xFFFFFFFFu);
}

TEST(RandomTest, IsEvenlySpread) {
  auto console = Scripted();
  // 3 does not divide 2^32: a plain remainder would favour the low values.
  std::array<int, 3> counts{};
  const int draws = 30000;
  for (int i = 0; i < draws; ++i) ++counts[console->Random(3)];
  for (int c : counts) EXPECT_NEAR(c, draws / 3, draws / 3 / 20);
}

}  // namespace
