/*
 * Validates, repairs, cuts, trims and encodes UTF-8. The decoding rules live in scan(), which
 * validation, lossy conversion and decode_char() share, so they accept exactly the same sequences.
 * Counting and cutting only tell continuation bytes from others, which gives whole characters if
 * the text is well formed. Trimming decodes from both ends and stops at the first sequence that is
 * malformed or not whitespace.
 */
#include "platform/text/utf8.h"

#include <cstdint>
#include <cstring>

namespace velkor::platform::text {
namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Validates one sequence at `index` by the ranges of Unicode Table 3-7.
// Returns its length when well-formed; otherwise returns 0 and sets
// `subpart` to the length of the maximal subpart (at least 1), the unit
// that lossy decoding replaces by one U+FFFD.
std::size_t scan(std::string_view text, std::size_t index, char32_t& out, std::size_t& subpart) {
  // The index must be below text.size(); the callers check this before the call.
  const auto lead = static_cast<unsigned char>(text[index]);
  subpart = 1;
  if (lead < 0x80) {
    out = lead;
    return 1;
  }
  std::size_t length = 0;
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xBF;
  char32_t value = 0;
  // Leads 0xC0 and 0xC1 are left out, as they could only encode values below 0x80 in overlong
  // form.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) second_min = 0xA0;  // no overlong forms
    if (lead == 0xED) second_max = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) second_min = 0x90;  // no overlong forms
    if (lead == 0xF4) second_max = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    // A sequence cut off by the end of the text keeps the subpart reached so far: a final E2 82
    // gives subpart 2 and thus a single replacement.
    if (index + i >= text.size()) return 0;
    const auto b = static_cast<unsigned char>(text[index + i]);
    const unsigned char lo = i == 1 ? second_min : 0x80;
    const unsigned char hi = i == 1 ? second_max : 0xBF;
    if (b < lo || b > hi) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 through 0x82 to 0x20AC.
    value = value << 6 | (b & 0x3F);
    subpart = i + 1;
  }
  out = value;
  return length;
}

void append_replacement(std::string& out) { out.append("\xEF\xBF\xBD"); }

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII, most text, are checked eight bytes at a time.
    std::uint64_t word = 0;
    while (i + sizeof word <= bytes.size()) {
      // memcpy allows any alignment, and as the mask tests the top bit of all eight bytes, byte
      // order does not matter.
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080) != 0) break;
      i += sizeof word;
    }
    if (i == bytes.size()) break;
    // Reached with fewer than eight bytes left or a non-ASCII byte somewhere in the word, so
    // single steps lead up to that byte.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t c;
    std::size_t subpart;
    const std::size_t n = scan(bytes, i, c, subpart);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(ByteView bytes) {
  const std::string_view text = as_text(bytes);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c;
    std::size_t subpart;
    const std::size_t n = scan(text, i, c, subpart);
    if (n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      append_replacement(out);
      // The subpart is at least 1, so the loop always advances. ED A0 80, a surrogate, fails at
      // its second byte and yields three replacements.
      i += subpart;
    }
  }
  return out;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte to be dropped, and if it is a continuation byte, the cut would
  // split a character. For a letter followed by E2 82 AC and a limit of 3, end moves back to 1.
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(static_cast<unsigned char>(text[end]))) --end;
  return text.substr(0, end);
}

bool is_char_boundary(std::string_view text, std::size_t index) {
  if (index == 0 || index == text.size()) return true;
  if (index > text.size()) return false;
  return !is_continuation(static_cast<unsigned char>(text[index]));
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += is_continuation(static_cast<unsigned char>(c)) ? 0 : 1;
  return n;
}

std::string_view first_chars(std::string_view text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
    // The cut falls at the start of the first character beyond the limit, so a limit of 0 gives an
    // empty view and a shorter text is returned whole.
    if (seen++ == chars) return text.substr(0, i);
  }
  return text;
}

bool is_unicode_whitespace(char32_t c) {
  // The zero-width space U+200B is not in this set, so trimming keeps it.
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
    case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    const std::size_t n = decode_char(text, begin, c);
    if (n == 0 || !is_unicode_whitespace(c)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    char32_t c;
    const std::size_t n = decode_char(text, start, c);
    // The decoded length must reach exactly to the end. A space followed by a stray 0x80 decodes
    // as one byte out of two, and trimming stops there.
    if (n != end - start || !is_unicode_whitespace(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::size_t decode_char(std::string_view text, std::size_t index, char32_t& out) {
  // A result of 0 stands both for the end of the text and for a malformed sequence; out is left
  // unset in either case.
  if (index >= text.size()) return 0;
  std::size_t subpart;
  return scan(text, index, out, subpart);
}

void append_char(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // The shift binds tighter than the or, so 0xE9 becomes C3 A9.
    out.push_back(static_cast<char>(0xC0 | c >> 6));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
    // Surrogates are caught before the three-byte branch, which would otherwise encode them as
    // invalid UTF-8.
    append_replacement(out);
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | c >> 12));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | c >> 18));
    out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace velkor::platform::text
