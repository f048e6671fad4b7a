/*
 * Checks JSON number tokens, converts them to binary floats and writes floats back as text.
 * Reading first applies the JSON grammar and then std::from_chars, with a scan of the token's
 * magnitude to settle results that are out of range. Writing takes the shortest round-trip digits
 * from std::to_chars and lays them out again as plain or exponent notation. The double and float
 * versions share the same templates and differ only in type and layout limits.
 */
#include "platform/json/number_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace velkor::platform::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal order of magnitude of a number token (the exponent of its first
// significant digit), saturated far beyond any float range. Only its sign
// matters: it tells an underflow from an overflow.
long long decimal_magnitude(std::string_view token) {
  // For 0.00123 the first significant digit is third after the point, giving -3. For 123e-5 the
  // integer part gives 2 and the exponent brings it to -3. A token of zeros keeps 0 plus its
  // exponent.
  std::size_t i = 0;
  if (i < token.size() && token[i] == '-') ++i;
  long long magnitude = 0;
  bool significant = false;
  long long integer_digits = 0;
  for (; i < token.size() && is_digit(token[i]); ++i) {
    if (significant) {
      ++integer_digits;
    } else if (token[i] != '0') {
      significant = true;
      integer_digits = 1;
    }
  }
  if (significant) magnitude = integer_digits - 1;
  if (i < token.size() && token[i] == '.') {
    long long position = 0;
    for (++i; i < token.size() && is_digit(token[i]); ++i) {
      ++position;
      if (!significant && token[i] != '0') {
        significant = true;
        magnitude = -position;
      }
    }
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
    long long exponent = 0;
    for (; i < token.size() && is_digit(token[i]); ++i) {
      // Digits stop accumulating once the exponent reaches a billion, so it stays below ten
      // billion and cannot overflow, however long the token is.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (token[i] - '0');
    }
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude;
}

template <typename T>
std::optional<T> token_to_float(std::string_view token) {
  // from_chars alone would accept forms that JSON forbids, such as inf, nan, 01 or 1. with no
  // fraction digits.
  if (!is_number_token(token)) return std::nullopt;
  T value{};
  const char* end = token.data() + token.size();
  auto [ptr, ec] = std::from_chars(token.data(), end, value);
  if (ec == std::errc() && ptr == end) return value;
  // from_chars reports overflow and underflow with the same code and leaves value unchanged. A
  // negative magnitude means underflow, so 1e-400 becomes 0 and -1e-400 becomes -0, while 1e400
  // falls through to nullopt.
  if (ec == std::errc::result_out_of_range && decimal_magnitude(token) < 0) {
    return token.front() == '-' ? -T(0) : T(0);
  }
  return std::nullopt;
}

char* write_exponent(int exponent, char* out) {
  if (exponent < 0) {
    *out++ = '-';
    exponent = -exponent;
  }
  // Four characters suffice, as a double's decimal exponent has at most three digits.
  return std::to_chars(out, out + 4, exponent).ptr;
}

// Lays out the shortest round-trip digits: plain decimal while the point
// falls within `plain_limit` digits (integral values get ".0"), small values
// down to `small_limit` leading zeros as 0.000ddd, everything else as
// d.ddde±x with no "+" and no leading exponent zeros (1e16, 1.5e-7).
template <typename T>
std::size_t write_finite(T value, char* buffer, int plain_limit, int small_limit) {
  char* out = buffer;
  if (std::signbit(value)) *out++ = '-';
  if (value == 0) {
    std::memcpy(out, "0.0", 3);
    return static_cast<std::size_t>(out - buffer) + 3;
  }
  char scientific[32];
  auto result = std::to_chars(scientific, scientific + sizeof scientific, std::fabs(value), std::chars_format::scientific);
  char digits[24];
  int length = 0;
  const char* p = scientific;
  for (; p != result.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[length++] = *p;
  }
  int exponent = 0;
  // from_chars rejects a leading plus sign, so it is skipped; a minus is parsed as part of the
  // number.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), result.ptr, exponent);
  const int kk = exponent + 1;  // 10^(kk-1) <= value < 10^kk
  const int k = kk - length;
  // Integral values: 1500 has digits 15, kk 4 and k 2, so two zeros and .0 follow.
  if (k >= 0 && kk <= plain_limit) {
    std::memcpy(out, digits, length);
    out += length;
    std::memset(out, '0', k);
    out += k;
    std::memcpy(out, ".0", 2);
    out += 2;
  } else if (kk > 0 && kk <= plain_limit) {
    // The point falls inside the digits: 12.5 has digits 125 and kk 2.
    std::memcpy(out, digits, kk);
    out += kk;
    *out++ = '.';
    std::memcpy(out, digits + kk, length - kk);
    out += length - kk;
  } else if (kk > small_limit && kk <= 0) {
    *out++ = '0';
    *out++ = '.';
    // 0.00015 has digits 15 and kk -3, so three zeros follow the point.
    std::memset(out, '0', -kk);
    out += -kk;
    std::memcpy(out, digits, length);
    out += length;
  } else {
    *out++ = digits[0];
    if (length > 1) {
      *out++ = '.';
      std::memcpy(out, digits + 1, length - 1);
      out += length - 1;
    }
    *out++ = 'e';
    out = write_exponent(kk - 1, out);
  }
  return static_cast<std::size_t>(out - buffer);
}

}  // namespace

bool is_number_token(std::string_view token) {
  std::size_t i = 0;
  const std::size_t n = token.size();
  if (i < n && token[i] == '-') ++i;
  if (i >= n) return false;
  // A leading zero must stand alone: for 01 the scan stops at index 1 and the final length
  // comparison fails.
  if (token[i] == '0') {
    ++i;
  } else if (is_digit(token[i])) {
    while (i < n && is_digit(token[i])) ++i;
  } else {
    return false;
  }
  if (i < n && token[i] == '.') {
    ++i;
    if (i >= n || !is_digit(token[i])) return false;
    while (i < n && is_digit(token[i])) ++i;
  }
  if (i < n && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < n && (token[i] == '+' || token[i] == '-')) ++i;
    if (i >= n || !is_digit(token[i])) return false;
    while (i < n && is_digit(token[i])) ++i;
  }
  return i == n;
}

std::optional<double> token_to_f64(std::string_view token) { return token_to_float<double>(token); }
std::optional<float> token_to_f32(std::string_view token) { return token_to_float<float>(token); }

// With these limits 1e15 is written out in full and 1e16 as 1e16; 0.00001 stays plain and 1e-6
// does not.
std::size_t write_finite_f64(double value, char* buffer) { return write_finite(value, buffer, 16, -5); }
// For floats the switch comes at 1e13 upwards and at 1e-7 downwards.
std::size_t write_finite_f32(float value, char* buffer) { return write_finite(value, buffer, 13, -6); }

}  // namespace velkor::platform::json
