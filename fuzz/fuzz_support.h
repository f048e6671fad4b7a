// What every fuzz target shares: the input as bytes or text, and the check
// that stops the run when a property of a decoder fails (a round trip that
// does not return what was decoded), which libFuzzer then records as a crash.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/base/bytes.h"

namespace velkor::fuzz {

inline ByteView input_bytes(const std::uint8_t* data, std::size_t size) { return ByteView(data, size); }
inline std::string_view input_text(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// An input whose first byte picks one of `readers` readers for the rest;
// none for an empty input.
struct PickedInput {
  std::size_t reader;
  ByteView bytes;
  std::string_view text;
};
inline std::optional<PickedInput> pick_reader(const std::uint8_t* data, std::size_t size, std::size_t readers) {
  if (size == 0) return std::nullopt;
  return PickedInput{data[0] % readers, input_bytes(data + 1, size - 1), input_text(data + 1, size - 1)};
}

// A harness check, not library code: a failed property ends the process so
// the fuzzer keeps the input.
inline void require(bool holds, const char* property) {
  if (!holds) {
    std::fprintf(stderr, "fuzz property failed: %s\n", property);
    std::abort();
  }
}

}  // namespace velkor::fuzz
