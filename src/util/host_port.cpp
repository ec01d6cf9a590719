#include "util/host_port.hpp"

#include <algorithm>

namespace korvel {

void splitHostPort(std::string_view hostport, std::string& name, std::string& port) {
  std::string_view host = hostport;
  port.clear();
  // Only a numeric port counts; otherwise the colon belongs to the name
  // (as in a bracketed IPv6 literal).
  if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view digits = host.substr(colon + 1);
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      port.assign(digits);
      host = host.substr(0, colon);
    }
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  name.assign(host);
}

}  // namespace korvel
