// Conversions between JSON number tokens and binary numbers, shared by the
// reader, the writer and Value. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace velkor::platform::json {

// True when `token` is one whole number in JSON's grammar.
bool is_number_token(std::string_view token);

// The nearest double / float to a number token. Values too small for the
// type read as zero of the token's sign; values too large give nullopt.
std::optional<double> token_to_f64(std::string_view token);
std::optional<float> token_to_f32(std::string_view token);

// Writes the float rule's text for a finite value into `buffer` (at least
// kFloatTextCapacity bytes) and returns its length.
inline constexpr std::size_t kFloatTextCapacity = 40;
std::size_t write_finite_f64(double value, char* buffer);
std::size_t write_finite_f32(float value, char* buffer);

}  // namespace velkor::platform::json
