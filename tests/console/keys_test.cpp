// Keys: the --keys script, the scripted keyboard, Ctrl-Break, and the terminal byte decoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/console/console_keys.h"
#include "platform/pc/machine.h"
#include "tests/console/console_fixture.h"

namespace {

using consoletest::RowBytes;
using consoletest::Scripted;
using consoletest::Write;
using pc::host::Key;

// A key that has a character, with no scan code and no break flag.
Key Ch(std::uint8_t c) {
  return Key{c, 0, false};
}
// A key without a character. The program receives it as 00h followed by the scan code.
Key Sc(std::uint8_t s) {
  return Key{0, s, false};
}
// Differs from a key of two zeros in its flag alone, so a comparison of keys has to include the
// flag.
const Key kBreak{0, 0, true};

// A script and the keys it must parse to, in order.
struct ScriptCase {
  const char* name;
  std::string script;
  std::vector<Key> keys;
};

class KeyScriptTest : public testing::TestWithParam<ScriptCase> {};

TEST_P(KeyScriptTest, Parses) {
  std::vector<Key> keys;
  std::string error;
  ASSERT_TRUE(pc::host::ParseKeyScript(GetParam().script, keys, error)) << error;
  EXPECT_EQ(keys, GetParam().keys);
}

// Names in braces are matched without regard to case. A control letter gives its place in the
// alphabet, so Ctrl-Z is 1Ah. F11 and F12 are 85h and 86h and do not continue the run that ends
// with 44h for F10, so they cannot be computed from F1. A doubled brace stands for the brace
// itself, and UTF-8 text becomes code page 437 bytes, as with ç to 87h.
INSTANTIATE_TEST_SUITE_P(
    Scripts, KeyScriptTest,
    testing::Values(
        ScriptCase{"Empty", "", {}},
        ScriptCase{"Plain", "aZ 9", {Ch('a'), Ch('Z'), Ch(' '), Ch('9')}},
        ScriptCase{"CharacterNames",
                   "{Esc}{enter}{TAB}{Backspace}{space}",
                   {Ch(0x1B), Ch(0x0D), Ch(0x09), Ch(0x08), Ch(0x20)}},
        ScriptCase{"FunctionKeys",
                   "{F1}{f2}{F9}{F10}{F11}{F12}",
                   {Sc(0x3B), Sc(0x3C), Sc(0x43), Sc(0x44), Sc(0x85), Sc(0x86)}},
        ScriptCase{"CursorKeys",
                   "{Up}{Down}{Left}{Right}{Home}{End}{PgUp}{PgDn}{Ins}{Del}",
                   {Sc(0x48), Sc(0x50), Sc(0x4B), Sc(0x4D), Sc(0x47), Sc(0x4F), Sc(0x49), Sc(0x51),
                    Sc(0x52), Sc(0x53)}},
        ScriptCase{"ControlLetters", "{Ctrl-A}{ctrl-c}{CTRL-Z}", {Ch(0x01), Ch(0x03), Ch(0x1A)}},
        ScriptCase{"Break", "y{Ctrl-Break}", {Ch('y'), kBreak}},
        ScriptCase{"DoubledBraces", "{{x}}", {Ch('{'), Ch('x'), Ch('}')}},
        ScriptCase{"HexBytes", "{0x87}{0X1b}{0x00}", {Ch(0x87), Ch(0x1B), Ch(0x00)}},
        ScriptCase{"Utf8", "ç│é", {Ch(0x87), Ch(0xB3), Ch(0x82)}},
        ScriptCase{"Mixed", "c{Enter}Y", {Ch('c'), Ch(0x0D), Ch('Y')}}),
    [](const testing::TestParamInfo<ScriptCase>& info) { return info.param.name; });

struct BadScript {
  const char* name;
  std::string script;
  std::string error;  // a part of the message
};

class BadKeyScriptTest : public testing::TestWithParam<BadScript> {};

TEST_P(BadKeyScriptTest, IsRefusedByCreate) {
  pc::host::ConsoleDevice::Options options;
  options.keys = GetParam().script;
  pc::HostError error;
  EXPECT_EQ(pc::host::CreateConsole(options, error), nullptr);
  EXPECT_NE(error.text.find(GetParam().error), std::string::npos) << error.text;
  // A key script is an option's value, whatever words its mistake holds.
  EXPECT_EQ(error.exit_code, pc::kExitBadUsage) << error.text;
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, BadKeyScriptTest,
    testing::Values(
        BadScript{"UnknownName", "ab{Foo}", "unknown key name {Foo} in --keys"},
        BadScript{"NoF13", "{F13}", "unknown key name {F13} in --keys"},
        BadScript{"NoF0", "{F0}", "unknown key name {F0} in --keys"},
        // Words of other failures in a key name change nothing.
        BadScript{"NamedLikeTheScreen", "{80x25}", "unknown key name {80x25}"},
        BadScript{"NamedLikeTheSpeaker", "{speaker file}", "unknown key name {speaker file}"},
        BadScript{"Empty", "{}", "unknown key name {} in --keys"},
        BadScript{"HexTooLong", "{0x123}", "unknown key name {0x123} in --keys"},
        BadScript{"HexSigned", "{0x-1}", "unknown key name {0x-1} in --keys"},
        // A control byte in the name would break the one line of the message.
        BadScript{"ControlInName", "{0x1\n{}", "unknown key name {0x1<0Ah>{} in --keys"},
        BadScript{"Unclosed", "a{Esc", "a { without its } in --keys"},
        BadScript{"LoneClose", "a}b", "a } without its { in --keys"},
        BadScript{"NotInCodePage", "a€",
                  "--keys: the character € (U+20AC) is not in code page 437"},
        BadScript{"NotUtf8", "a\xff", "--keys: the text is not UTF-8"}),
    [](const testing::TestParamInfo<BadScript>& info) { return info.param.name; });

TEST(ScriptedKeyboardTest, GivesCharactersThenZeroAndScanCodes) {
  auto console = Scripted("a{F1}{Up}ç");
  std::vector<std::uint8_t> got;
  // Four keys take six reads: one each for 'a' and ç, two each for F1 and Up.
  for (int i = 0; i < 6; ++i) got.push_back(console->ReadKey());
  EXPECT_EQ(got, (std::vector<std::uint8_t>{'a', 0x00, 0x3B, 0x00, 0x48, 0x87}));
}

// Running out of keys is reported by an exception, since ReadKey has no value to return for it.
// The first read shows that the end comes after the last key and not along with it.
TEST(ScriptedKeyboardTest, AUsedUpScriptEndsTheRun) {
  auto console = Scripted("x");
  EXPECT_EQ(console->ReadKey(), 'x');
  try {
    console->ReadKey();
    FAIL() << "no end";
  } catch (const pc::ProgramEnd& end) {
    EXPECT_EQ(end.exit_code, pc::kExitKeysUsedUp);
    EXPECT_EQ(end.message, "the key script is used up while the program waits for a key");
  }
}

// For a case that ends, bytes holds what is read before the break; for the others it is the full
// result.
struct BreakCase {
  const char* name;
  std::string keys;
  bool break_check;
  bool ends;                        // with 255
  std::vector<std::uint8_t> bytes;  // what ReadKey gives otherwise
};

class BreakTest : public testing::TestWithParam<BreakCase> {};

TEST_P(BreakTest, EndsOrDelivers) {
  const BreakCase& c = GetParam();
  auto console = Scripted(c.keys, c.break_check);
  // Text on the row first, so that the check below can tell that ^C is added at the cursor and
  // does not replace the line.
  Write(*console, "Go on (Y/N) ? ");
  std::vector<std::uint8_t> got;
  try {
    // A case that ends needs one read more than it has bytes, because the break throws in place of
    // a byte: AfterKeys reads 'Y', 00h and 3Ch, and the fourth read throws, leaving N unread. The
    // other cases stop exactly at their last byte; another read would find the script used up and
    // throw as well.
    for (std::size_t i = 0; i < c.bytes.size() + (c.ends ? 1 : 0); ++i) {
      got.push_back(console->ReadKey());
    }
    // Reached when no read has thrown, which is right just for the cases that must not end.
    EXPECT_FALSE(c.ends) << "no break";
  } catch (const pc::ProgramEnd& end) {
    // Also catches a ProgramEnd that a delivering case did not expect, such as a used-up script.
    EXPECT_TRUE(c.ends);
    EXPECT_EQ(end.exit_code, 255);
    EXPECT_EQ(end.message, "");
    EXPECT_EQ(RowBytes(*console, 1), "Go on (Y/N) ? ^C");
    EXPECT_EQ(console->cursor_column(), 1);
    EXPECT_EQ(console->cursor_row(), 2);
  }
  // Checked on both paths. The list is declared outside the try block, so the bytes read before
  // the exception are still there.
  EXPECT_EQ(got, c.bytes);
}

// With checking on, Ctrl-Break and the character 03h end the program alike, whether the latter is
// written as a name or in hex. With checking off they differ: Ctrl-Break arrives as two zero bytes
// and Ctrl-C as a plain 03h.
INSTANTIATE_TEST_SUITE_P(
    Keys, BreakTest,
    testing::Values(BreakCase{"CtrlBreakChecked", "{Ctrl-Break}", true, true, {}},
                    BreakCase{"CtrlCChecked", "{Ctrl-C}", true, true, {}},
                    BreakCase{"HexCtrlCChecked", "{0x03}", true, true, {}},
                    BreakCase{"AfterKeys", "Y{F2}{Ctrl-Break}N", true, true, {'Y', 0x00, 0x3C}},
                    BreakCase{"CtrlBreakUnchecked", "{Ctrl-Break}", false, false, {0x00, 0x00}},
                    BreakCase{"CtrlCUnchecked", "{Ctrl-C}x", false, false, {0x03, 'x'}}),
    [](const testing::TestParamInfo<BreakCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------

struct DecoderCase {
  // Bytes as a terminal sends them and the keys they must become.
  const char* name;
  std::string bytes;
  bool time_out;  // the caller waited in vain for more after the bytes
  std::vector<Key> keys;
};

class TerminalKeyDecoderTest : public testing::TestWithParam<DecoderCase> {};

// TimeOut stands in for the wait that a real caller does, so the test needs no clock. Without it,
// a trailing Esc would stay undecided.
TEST_P(TerminalKeyDecoderTest, Decodes) {
  pc::host::TerminalKeyDecoder decoder;
  // The cast keeps bytes from 80h up in range where char is signed, which the UTF-8 cases depend
  // on.
  for (char c : GetParam().bytes) decoder.Feed(static_cast<std::uint8_t>(c));
  if (GetParam().time_out) decoder.TimeOut();
  std::vector<Key> keys;
  while (decoder.has_key()) keys.push_back(decoder.TakeKey());
  EXPECT_EQ(keys, GetParam().keys);
  // Nothing may be left half decoded, or the next byte typed would be taken as the rest of an old
  // sequence.
  EXPECT_FALSE(decoder.pending());
}

// Terminals send several sequences for one key, and each has to give the same scan code: Home
// comes as ESC [ H, ESC O H or ESC [ 1 ~. A modifier is ignored, so Ctrl-Up counts as Up. An Esc
// that starts no sequence is a key of its own, and what follows it is kept. An unknown sequence is
// dropped as a whole, up to its tilde, so that its digits are not taken for typing. A broken UTF-8
// byte is lost alone: after C3h the x still arrives.
INSTANTIATE_TEST_SUITE_P(
    Bytes, TerminalKeyDecoderTest,
    testing::Values(DecoderCase{"Plain", "aB1", false, {Ch('a'), Ch('B'), Ch('1')}},
                    DecoderCase{"EnterIsCarriageReturn", "\r", false, {Ch(0x0D)}},
                    DecoderCase{"DelIsBackspace", "\x7f\b", false, {Ch(0x08), Ch(0x08)}},
                    DecoderCase{"CtrlC", "\x03", false, {Ch(0x03)}},
                    DecoderCase{"CsiArrows",
                                "\x1b[A\x1b[B\x1b[C\x1b[D",
                                false,
                                {Sc(0x48), Sc(0x50), Sc(0x4D), Sc(0x4B)}},
                    DecoderCase{"Ss3Arrows", "\x1bOA\x1bOD", false, {Sc(0x48), Sc(0x4B)}},
                    DecoderCase{"ModifiedArrow", "\x1b[1;5A", false, {Sc(0x48)}},
                    DecoderCase{"HomeEnd",
                                "\x1b[H\x1b[F\x1bOH\x1bOF\x1b[1~\x1b[4~",
                                false,
                                {Sc(0x47), Sc(0x4F), Sc(0x47), Sc(0x4F), Sc(0x47), Sc(0x4F)}},
                    DecoderCase{"EditKeys",
                                "\x1b[2~\x1b[3~\x1b[5~\x1b[6~",
                                false,
                                {Sc(0x52), Sc(0x53), Sc(0x49), Sc(0x51)}},
                    DecoderCase{
                        "FunctionKeys",
                        "\x1bOP\x1bOS\x1b[15~\x1b[17~\x1b[21~\x1b[23~\x1b[24~",
                        false,
                        {Sc(0x3B), Sc(0x3E), Sc(0x3F), Sc(0x40), Sc(0x44), Sc(0x85), Sc(0x86)}},
                    DecoderCase{"LinuxConsoleF1", "\x1b[[A\x1b[[E", false, {Sc(0x3B), Sc(0x3F)}},
                    DecoderCase{"LoneEscAfterWaiting", "\x1b", true, {Ch(0x1B)}},
                    DecoderCase{"EscThenArrow", "\x1b\x1b[A", false, {Ch(0x1B), Sc(0x48)}},
                    DecoderCase{"EscThenLetter", "\x1bx", false, {Ch(0x1B), Ch('x')}},
                    DecoderCase{"EscAndBracketTyped", "\x1b[", true, {Ch(0x1B), Ch('[')}},
                    DecoderCase{"UnknownSequenceDropped", "\x1b[99~z", false, {Ch('z')}},
                    DecoderCase{"Utf8", "\xc3\xa7\xe2\x94\x82", false, {Ch(0x87), Ch(0xB3)}},
                    DecoderCase{"Utf8NotInCodePageDropped", "\xe2\x82\xac!", false, {Ch('!')}},
                    DecoderCase{"BrokenUtf8Dropped", "\xc3x\xa7y", false, {Ch('x'), Ch('y')}}),
    [](const testing::TestParamInfo<DecoderCase>& info) { return info.param.name; });

// Feeds one sequence byte by byte, because a terminal may deliver it in pieces. After ESC, and
// again after the bracket, the input could still be separate keystrokes, so no key may be offered
// yet; the B settles it as the Down arrow.
TEST(TerminalKeyDecoderTest, HoldsAnEscapeUntilItIsDecided) {
  pc::host::TerminalKeyDecoder decoder;
  decoder.Feed(0x1B);
  EXPECT_TRUE(decoder.pending());
  EXPECT_FALSE(decoder.has_key());
  decoder.Feed('[');
  EXPECT_TRUE(decoder.pending());
  decoder.Feed('B');
  EXPECT_FALSE(decoder.pending());
  ASSERT_TRUE(decoder.has_key());
  EXPECT_EQ(decoder.TakeKey(), Sc(0x50));
}

}  // namespace
