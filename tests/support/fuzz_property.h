#pragma once
// The fuzz targets' properties on generated inputs, for GoogleTest, so they
// run on every build even where no libFuzzer is at hand: every seed capture
// of a target, then mutations of them with the reader's own tokens spliced in
// (the inputs random bytes almost never reach), and one input in five random
// bytes. `check` returns "" when the property holds, else what broke.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/paths.h"

namespace testsupport {

inline void mutate(std::string& s, std::mt19937& rng, const std::vector<std::string>& tokens) {
  std::uniform_int_distribution<int> byte(0, 255), what(0, 5);
  for (int n = 1 + what(rng); n > 0; --n) {
    const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (what(rng)) {
      case 0:
        if (at < s.size()) s[at] = static_cast<char>(byte(rng));
        break;
      case 1: s.resize(at); break;
      case 2:
      case 3: s.insert(at, tokens[rng() % tokens.size()]); break;
      case 4:
        if (at < s.size()) s.erase(at, 1 + rng() % 8);
        break;
      default:
        if (!s.empty()) s.insert(at, s.substr(rng() % s.size(), 1 + rng() % 24));
        break;
    }
  }
}

template <class Check>
void run_property(const std::string& target, const std::vector<std::string>& tokens, Check check,
                  unsigned seed, int inputs = 3000, int random_length = 200) {
  const std::vector<std::string> seeds = testsupport::fuzz_seeds(target);
  ASSERT_FALSE(seeds.empty()) << target;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255), len(0, random_length);
  for (const auto& s : seeds) ASSERT_EQ(check(s), "") << target << " seed:\n" << s;
  for (int i = 0; i < inputs; ++i) {
    std::string input;
    if (i % 5 == 0) {
      for (int j = len(rng); j > 0; --j) input.push_back(static_cast<char>(byte(rng)));
    } else {
      input = seeds[rng() % seeds.size()];
      mutate(input, rng, tokens);
    }
    ASSERT_EQ(check(input), "") << target << " input #" << i << ":\n" << ::testing::PrintToString(input);
  }
}

}  // namespace testsupport
