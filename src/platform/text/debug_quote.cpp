/*
 * Escapes text in one pass over its bytes, so that quotes, backslashes and ASCII control
 * characters cannot break up the quoted result.
 */
#include "platform/text/debug_quote.h"

#include <fmt/format.h>

namespace velkor::platform::text {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        // Without the cast, a signed char would make bytes from 0x80 up negative and escape them;
        // with it, UTF-8 sequences pass unchanged.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string debug_quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quoted(items[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace velkor::platform::text
