/*
 * Escapes a text in one left-to-right pass, decoding a character at a time and copying printable
 * ones by their original bytes.
 */
#include "docengine/common/debug_text.h"

#include <fmt/format.h>

#include "platform/text/unicode.h"
#include "platform/text/utf8.h"

namespace velkor::docengine {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    std::size_t n = platform::text::decode_char(text, i, c);
    // Nothing decodes at this byte, so it alone is shown, 0xFF as \x{ff}, and skipped, which keeps
    // the loop advancing.
    if (n == 0) {
      out += fmt::format("\\x{{{:x}}}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (platform::text::is_control_or_format(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace velkor::docengine
