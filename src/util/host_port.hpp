// "host:port" texts, as addresses are written in URLs, in the listen
// setting and in dials. Kept apart from the URL code so that the socket
// code needs nothing of HTTP.
#pragma once

#include <string>
#include <string_view>

namespace korvel {

// Splits "host:port" / "[v6]:port" / "host" into name (brackets removed) and
// port (digits, possibly empty). A trailing colon with no digits gives an
// empty port; a colon followed by anything but digits belongs to the name.
void splitHostPort(std::string_view hostport, std::string& name, std::string& port);

}  // namespace korvel
