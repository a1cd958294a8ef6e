// The base's text helpers: UTF-8 reading and character-safe cuts, which every
// text from a unit, a tool or the network passes through.
#include <gtest/gtest.h>

#include <string>

#include "core/address.h"
#include "core/text.h"

using namespace ombrix;

TEST(Text, Utf8LossyTable) {
  struct Case {
    std::string in, out;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"k\xC3\xB6nig", "k\xC3\xB6nig"},
      {std::string("a\xFF") + "b", "a" + R + "b"},
      {"\xC3", R},                       // cut two-byte sequence
      {"\xE2\x82", R},                   // cut three-byte sequence: one replacement
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},  // euro sign
      {"\xC0\xAF", R + R},               // overlong form: each byte on its own
      {"\xED\xA0\x80", R + R + R},       // a surrogate is not text
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

TEST(Text, CutCountsCharactersNotBytes) {
  const std::string dash = "\xE2\x80\x94";  // one character, three bytes
  std::string text;
  for (int i = 0; i < 160; ++i) text += dash;
  std::string cut = cut_chars(text, 150);
  EXPECT_EQ(cut.size(), 150u * 3);
  EXPECT_EQ(cut_chars("short", 150), "short");
  EXPECT_EQ(cut_chars("a" + dash + "b", 2), "a" + dash);
  EXPECT_EQ(cut_chars("abc", 0), "");
}

TEST(Address, DottedQuadsReadAndWritten) {
  struct Case {
    const char* text;
    bool read, plain;  // by parse_ipv4; by parse_plain_ipv4
    unsigned value;
  } cases[] = {
      {"192.168.88.1", true, true, 0xC0A85801},
      {"0.0.0.0", true, true, 0},
      {"255.255.255.255", true, true, 0xFFFFFFFF},
      {"010.1.1.1", true, false, 0x0A010101},  // read, but not what a person types to reach 10.1.1.1
      {"10.1.1.01", true, false, 0x0A010101},
      {"256.1.1.1", false, false, 0},
      {"1.2.3", false, false, 0},
      {"1.2.3.4.5", false, false, 0},
      {"1.2.3.4 ", false, false, 0},
      {"1..2.3", false, false, 0},
      {"0001.2.3.4", false, false, 0},
      {"", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    unsigned v = 7;
    EXPECT_EQ(parse_ipv4(c.text, v), c.read);
    if (c.read) {
      EXPECT_EQ(v, c.value);
      EXPECT_EQ(format_ipv4(v) == c.text, c.plain);
    }
    unsigned p = 7;
    EXPECT_EQ(parse_plain_ipv4(c.text, p), c.plain);
    EXPECT_EQ(p, c.plain ? c.value : 7u);  // left alone when refused
  }
}
