#pragma once

#include <string_view>

namespace korvel {

// s without leading and trailing white space: ASCII space, tab, line feed,
// vertical tab, form feed and carriage return, and the other Unicode white
// space characters (U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000) in UTF-8.
std::string_view trimSpace(std::string_view s);

}  // namespace korvel
