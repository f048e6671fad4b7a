// The inputs on which a reader of a JSON text is held to the record walker
// over the parsed tree: each cut and byte flip of a sample text, and every
// fuzz corpus and reproducer file. Header-only test helper.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace velkor::test_support {

// `text` cut at every length short of its own, then with each byte in
// turn replaced by a quote, a bracket, a digit and a UTF-8 lead byte.
template <typename Check>
void for_each_cut_and_flip(std::string_view text, Check check) {
  for (std::size_t length = 0; length < text.size(); ++length) check(std::string(text.substr(0, length)));
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (char replacement : {'"', ']', '0', '\xc3'}) {
      std::string flipped(text);
      flipped[at] = replacement;
      check(flipped);
    }
  }
}

// Every file under fuzz/corpus and fuzz/reproducers, with its path; fails
// the test when there is none.
template <typename Check>
void for_each_fuzz_input(Check check) {
  const std::filesystem::path fuzz_dir = std::filesystem::path(VELKOR_VECTORS_DIR).parent_path().parent_path() / "fuzz";
  std::size_t inputs = 0;
  for (const char* part : {"corpus", "reproducers"}) {
    if (!std::filesystem::exists(fuzz_dir / part)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(fuzz_dir / part)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      check(entry.path(), bytes);
      ++inputs;
    }
  }
  EXPECT_GT(inputs, 0u);
}

}  // namespace velkor::test_support
