// The console-reader fuzz checks on generated inputs, so they run on every
// build even where no libFuzzer is at hand: the seed captures as they are,
// cut at every byte (an answer seen datagram by datagram), and mutated with
// the pieces a console sends (escape sequences, line breaks, prompts and
// questions); then random bytes.
#include <gtest/gtest.h>

#include <string>

#include "fuzz/console_parse_entry.h"
#include "support/fuzz_property.h"

namespace {

std::string check(const std::string& input) {
  return fuzzcheck::check_input(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

}  // namespace

TEST(ConsoleParseFuzz, SeedsHoldWholeAndCutAtEveryByte) {
  const auto all = testsupport::fuzz_seeds("console_parse_fuzz");
  ASSERT_GE(all.size(), 5u);
  for (const auto& s : all)
    for (std::size_t cut = 0; cut <= s.size(); ++cut)
      ASSERT_EQ(check(s.substr(0, cut)), "") << s.substr(0, cut);
}

TEST(ConsoleParseFuzz, PropertiesHoldOnMutatedAndRandomInputs) {
  // The pieces a console sends: escape sequences, line breaks, prompts and questions.
  testsupport::run_property(
      "console_parse_fuzz",
      {"\x1b[", "\x1b[?25l", "\x1b[9999B", "\x1b[m", "\x1b", "\r\n", "\n", "\r", "[admin@MikroTik] > ", "> ",
       "[Y/n]: ", "new password> ", "repeat new password> ", "=", ": ", " ", std::string(1, '\0')},
      check, 20561, 20000, 120);
}
