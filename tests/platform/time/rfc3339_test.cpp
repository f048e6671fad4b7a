/*
 * Checks the conversion between signed Unix nanoseconds and RFC 3339 text in both directions, a
 * writer that starts from milliseconds, and a reader that turns HTTP dates into whole Unix
 * seconds. Both readers return an empty optional for text they refuse. Accepted and refused
 * spellings are kept in tables, and a seeded random round trip ties the RFC 3339 writer to its
 * reader.
 */
#include "platform/time/rfc3339.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace velkor::platform::time {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t k20240102T030405 = 1'704'164'645;

TEST(Rfc3339, WritesFractionOnlyWhenPresentWithFewestDigits) {
  // Fractions come in groups of three digits: 789,100,000 ns would fit in four digits but is
  // written as six, .789100.
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {k20240102T030405 * kSecond, "2024-01-02T03:04:05Z"},
      {k20240102T030405 * kSecond + 789'000'000, "2024-01-02T03:04:05.789Z"},
      {k20240102T030405 * kSecond + 1'000'000, "2024-01-02T03:04:05.001Z"},
      {k20240102T030405 * kSecond + 789'100'000, "2024-01-02T03:04:05.789100Z"},
      {k20240102T030405 * kSecond + 1'000, "2024-01-02T03:04:05.000001Z"},
      {k20240102T030405 * kSecond + 1, "2024-01-02T03:04:05.000000001Z"},
      {k20240102T030405 * kSecond + 999'999'999, "2024-01-02T03:04:05.999999999Z"},
      {1'714'566'896 * kSecond + 789'000'000, "2024-05-01T12:34:56.789Z"},
      {951'782'400 * kSecond, "2000-02-29T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {-kSecond, "1969-12-31T23:59:59Z"},
      {std::numeric_limits<std::int64_t>::max(), "2262-04-11T23:47:16.854775807Z"},
      {std::numeric_limits<std::int64_t>::min(), "1677-09-21T00:12:43.145224192Z"},
  };
  // Each pair is checked both ways. -1 has to floor to the previous second with a fraction of
  // 999,999,999. The smallest value floors to second -9,223,372,037, which times 10^9 is already
  // below the int64 range before the fraction 145,224,192 brings it back, so the reader cannot
  // simply multiply and then add.
  for (auto [nanos, text] : cases) {
    EXPECT_EQ(format_rfc3339(nanos), text) << nanos;
    EXPECT_EQ(parse_rfc3339(text), nanos) << text;
  }
}

TEST(Rfc3339, NumericOffsetSuffix) {
  EXPECT_EQ(format_rfc3339(k20240102T030405 * kSecond, UtcSuffix::PlusZero), "2024-01-02T03:04:05+00:00");
  EXPECT_EQ(format_rfc3339(k20240102T030405 * kSecond + 120'000'000, UtcSuffix::PlusZero),
            "2024-01-02T03:04:05.120+00:00");
  EXPECT_EQ(format_rfc3339_millis(1'704'164'645'120, UtcSuffix::PlusZero), "2024-01-02T03:04:05.120+00:00");
}

TEST(Rfc3339, MillisecondWriter) {
  EXPECT_EQ(format_rfc3339_millis(1'704'164'645'000), "2024-01-02T03:04:05Z");
  EXPECT_EQ(format_rfc3339_millis(1'704'164'645'007), "2024-01-02T03:04:05.007Z");
  EXPECT_EQ(format_rfc3339_millis(-1), "1969-12-31T23:59:59.999Z");
  // Beyond the nanosecond range the millisecond writer still works.
  EXPECT_EQ(format_rfc3339_millis(253'402'300'799'999), "9999-12-31T23:59:59.999Z");
}

TEST(Rfc3339, ReadsOtherSpellingsOfTheSameInstant) {
  const std::int64_t expected = k20240102T030405 * kSecond + 500'000'000;
  // The offset is subtracted to reach UTC: 22:34:05.5-04:30 on 1 January crosses midnight and
  // becomes 03:04:05.5 on 2 January. Digits past the ninth are dropped, so the 1 in the thirteenth
  // place has no effect.
  for (std::string_view text : {"2024-01-02T03:04:05.5Z", "2024-01-02t03:04:05.500z", "2024-01-02T04:04:05.5+01:00",
                                "2024-01-01T22:34:05.500-04:30", "2024-01-02T03:04:05.5000000000001Z",
                                "2024-01-02T03:04:05.5-00:00"}) {
    EXPECT_EQ(parse_rfc3339(text), expected) << text;
  }
}

TEST(Rfc3339, RefusesMalformedText) {
  // The last three entries are well formed but lie outside the int64 nanosecond range, two of them
  // by a single nanosecond; they must be refused, not wrapped.
  for (std::string_view text : {
           "", "2024-01-02", "2024-01-02T03:04:05", "2024-01-02 03:04:05Z", "2024-1-02T03:04:05Z",
           "2024-01-02T03:04:05.Z", "2024-01-02T03:04:05ZZ", "2024-01-02T03:04:05+0100", "2024-01-02T03:04:05+24:00",
           "2024-01-02T03:04:05+01:60", "2024-13-02T03:04:05Z", "2024-00-02T03:04:05Z", "2023-02-29T03:04:05Z",
           "2024-04-31T03:04:05Z", "2024-01-02T24:00:00Z", "2024-01-02T03:60:05Z", "2024-01-02T03:04:60Z",
           " 2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z ", "+024-01-02T03:04:05Z", "2024-01-02T03:04:05.１Z",
           "2262-04-11T23:47:16.854775808Z", "1677-09-21T00:12:43.145224191Z", "0001-01-01T00:00:00Z",
       }) {
    EXPECT_EQ(parse_rfc3339(text), std::nullopt) << text;
  }
  EXPECT_EQ(parse_rfc3339("2024-02-29T00:00:00Z"), 1'709'164'800 * kSecond);
}

TEST(Rfc3339, RandomInstantsRoundTrip) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 rng(3339);
  for (int i = 0; i < 5000; ++i) {
    std::int64_t nanos = static_cast<std::int64_t>(rng());
    // A random value hardly ever ends in six zeros, so every third one is cut to whole
    // milliseconds to reach the short fraction. The remainder has the sign of nanos, so this moves
    // toward zero and cannot overflow.
    if (i % 3 == 0) nanos -= nanos % 1'000'000;
    const std::string text = format_rfc3339(nanos, i % 2 == 0 ? UtcSuffix::Z : UtcSuffix::PlusZero);
    ASSERT_EQ(parse_rfc3339(text), nanos) << text;
  }
}

// RFC 9110 section 5.6.7: the same instant in the three forms.
TEST(HttpDate, ReadsTheThreeForms) {
  constexpr std::int64_t k19941106T084937 = 784'111'777;
  // The third form pads a one-digit day with a space, hence the two spaces after Nov; the
  // single-space spelling is refused in the next test.
  for (std::string_view text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                                "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(parse_http_date(text), k19941106T084937) << text;
  }
  EXPECT_EQ(parse_http_date("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
  EXPECT_EQ(parse_http_date("Wed, 31 Dec 1969 23:59:59 GMT"), -1);
  EXPECT_EQ(parse_http_date("Thu Feb 29 12:00:00 2024"), 1'709'208'000);
  // 16 November 1994 was a Wednesday, so this also pins that the weekday name is not compared with
  // the date.
  EXPECT_EQ(parse_http_date("Tue Nov 16 08:49:37 1994"), k19941106T084937 + 10 * 86'400);
  // Two-digit years fall in either century: 01 is 2001, while 70 and 94 are 1970 and 1994.
  EXPECT_EQ(parse_http_date("Monday, 01-Jan-01 00:00:00 GMT"), 978'307'200);  // 2001
  EXPECT_EQ(parse_http_date("Thursday, 01-Jan-70 00:00:00 GMT"), 0);
  // Second 60 is accepted here, unlike in RFC 3339 text above, and counts as the first second of
  // the next minute, 2026-01-01T00:00:00Z. Second 61 is refused.
  EXPECT_EQ(parse_http_date("Wed, 31 Dec 2025 23:59:60 GMT"), 1'767'225'600);  // leap second
}

TEST(HttpDate, RefusesOtherText) {
  // Letter case, digit counts and separators must all fit one form. "Sun, 06-Nov-94" joins the
  // short day name of the first form to the date of the second and matches neither.
  for (std::string_view text : {
           "", "120", "-5", "Sun, 06 Nov 1994 08:49:37 UTC", "sun, 06 Nov 1994 08:49:37 GMT",
           "Sun, 06 nov 1994 08:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 94 08:49:37 GMT",
           "Sun, 06 Nov 1994 08:49:37 GMT ", " Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 8:49:37 GMT",
           "Sun, 31 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nov 1994 08:49:61 GMT",
           "Sun, 00 Nov 1994 08:49:37 GMT", "Sun, 29 Feb 2023 08:49:37 GMT", "Sunday, 06-Nov-1994 08:49:37 GMT",
           "Sun, 06-Nov-94 08:49:37 GMT", "Sunday, 06 Nov 1994 08:49:37 GMT", "Sun Nov 6 08:49:37 1994",
           "Sun Nov  6 08:49:37 94", "Sun Nov 06 08:49:37 1994 GMT", "1994-11-06T08:49:37Z",
       }) {
    EXPECT_EQ(parse_http_date(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace velkor::platform::time
