// Quoted, escaped text for error, report and diagnostic texts: "a\"b" with
// \n, \r, \t, \0 and \u{hex} for other control bytes; lists as ["a", "b"].
// Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velkor::platform::text {

std::string debug_quoted(std::string_view text);
std::string debug_quoted_list(const std::vector<std::string>& items);

}  // namespace velkor::platform::text
