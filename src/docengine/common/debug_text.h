// Developer-facing debug texts shared by engine types: texts as quoted,
// escaped literals. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace velkor::docengine {

// `text` between double quotes, with a backslash before '"' and '\\',
// \t \r \n \0 for those characters and \u{hex} for other control and
// format characters; everything else verbatim. Invalid UTF-8 bytes are
// shown as \x{hex}.
std::string debug_quoted(std::string_view text);

}  // namespace velkor::docengine
