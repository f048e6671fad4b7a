/*
 * Offers normalisation, lower-casing and a category test on top of ICU. The converting functions
 * hand ICU a length-checked view of the text and collect the output in a std::string through a
 * byte sink. An ICU error status becomes an internal fault, so callers get no error value to
 * handle.
 */
#include "platform/text/unicode.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include "platform/base/internal_fault.h"

namespace velkor::platform::text {
namespace {

// ICU's built-in data is part of the library; failing to load it is a
// broken installation, not bad input.
void check(UErrorCode status, const char* what) { fault_unless(U_SUCCESS(status), what); }

// ICU owns this shared instance, so it is returned by reference and must not be deleted.
const icu::Normalizer2& nfc() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  check(status, "ICU NFC data unavailable");
  return *n;
}

const icu::Normalizer2& nfkc() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
  check(status, "ICU NFKC data unavailable");
  return *n;
}

icu::StringPiece string_piece(std::string_view text) {
  // ICU takes lengths as int32_t, and a larger size would be changed by the cast below.
  fault_unless(text.size() <= static_cast<std::size_t>(INT32_MAX), "text too long for ICU");
  return {text.data(), static_cast<int32_t>(text.size())};
}

std::string normalize(const icu::Normalizer2& normalizer, std::string_view text) {
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  normalizer.normalizeUTF8(0, string_piece(text), sink, nullptr, status);
  check(status, "ICU normalisation failed");
  return out;
}

}  // namespace

std::string to_nfc(std::string_view text) { return normalize(nfc(), text); }

std::string to_nfkc(std::string_view text) { return normalize(nfkc(), text); }

bool is_nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const bool result =
      nfc().isNormalizedUTF8(string_piece(text), status);
  check(status, "ICU normalisation check failed");
  return result;
}

std::string to_lower_full(std::string_view text) {
  std::string out;
  // The input size is only a first guess, and the sink may grow the string: U+0130 takes two
  // bytes, but its lower-case form, i with U+0307, takes three.
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // The root locale "" gives the language-independent mappings of
  // SpecialCasing, final sigma included.
  icu::CaseMap::utf8ToLower("", 0, string_piece(text), sink, nullptr,
                            status);
  check(status, "ICU lower-case mapping failed");
  return out;
}

bool is_control_or_format(char32_t c) {
  // For example, the line feed U+000A is a control character and U+200B a format character, while
  // a plain space is neither.
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

}  // namespace velkor::platform::text
