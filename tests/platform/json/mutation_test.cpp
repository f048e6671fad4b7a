/*
 * Stresses the JSON parser with one dense sample text: intact, cut at each length, and with random
 * edits. The sample mixes escapes, raw UTF-8, nesting and unusual numbers, so edits land near many
 * parser branches. For mutated input the outcome is not predicted; the check is that parsing gives
 * an error with a text or a tree that survives writing and reparsing.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/json/reader.h"

namespace velkor::platform::json {
namespace {

constexpr std::string_view kSample =
    R"({"id":"3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b","ttl":16,"ts":-1714566896789,"f":[0.5,1e-7,-0,1E+3],)"
    R"("text":"caf\u00e9 \"q\" \ud83d\ude00 \n","raw":"é😀","nested":{"a":[[],{},[null,true,false]]},"id2":18446744073709551615})";

// Whatever the input, parse either fails with an error or gives a tree whose
// compact text parses back to the same tree.
void check_clean(std::string_view text) {
  auto v = parse(text);
  if (!v) {
    EXPECT_FALSE(v.error().display().empty());
    return;
  }
  const std::string written = v->to_json();
  auto again = parse(written);
  ASSERT_TRUE(again.has_value()) << written;
  EXPECT_EQ(*again, *v) << written;
}

TEST(JsonMutation, SampleRoundTripsThroughTheCompactForm) {
  auto v = parse(kSample);
  ASSERT_TRUE(v.has_value()) << v.error().display();
  check_clean(kSample);
}

TEST(JsonMutation, EveryTruncationFailsCleanly) {
  // The outer brace closes at the very last byte, so each shorter prefix, the empty one included,
  // is incomplete JSON.
  for (std::size_t n = 0; n < kSample.size(); ++n) {
    auto v = parse(kSample.substr(0, n));
    EXPECT_FALSE(v.has_value()) << n;
  }
}

TEST(JsonMutation, MutatedInputsFailCleanlyOrRoundTrip) {
  // The fixed seed gives the same edits on each run, so a failure can be reproduced.
  std::mt19937 rng(20240501);
  constexpr char kAlphabet[] = "{}[],:\"\\ 0123456789-+.eEtrufalsn\x80\xC3\xED\xF0\xFF\x00\x1F";
  const std::string alphabet(kAlphabet, sizeof kAlphabet - 1);  // keeps the NUL
  for (int round = 0; round < 3000; ++round) {
    std::string text(kSample);
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % text.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        // A round makes at most four edits, so erasing cannot empty the text and the modulo by
        // text.size() stays valid.
        default: text.erase(at, 1);
      }
    }
    check_clean(text);
  }
}

}  // namespace
}  // namespace velkor::platform::json
