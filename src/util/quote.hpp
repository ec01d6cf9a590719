#pragma once

#include <string>
#include <string_view>

namespace korvel {

// s in double quotes, the way error messages show a raw value: backslash
// escapes for '"', '\\' and control characters (\a \b \f \n \r \t \v, else
// \xNN), \xNN for each byte of invalid UTF-8, \uNNNN or \UNNNNNNNN for other
// non-printable characters; printable characters, non-ASCII included, as they are.
std::string quote(std::string_view s);

}  // namespace korvel
