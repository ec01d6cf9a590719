// URL parsing and printing: URL references (the gateway's URL at start-up),
// request targets and CONNECT authorities. A parsed URL printed and parsed
// again must print the same and keep its parts; printing must never produce
// a control byte; the path as it goes on the wire must not be able to end
// the path early; and a masked password must really be masked.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common.hpp"
#include "util/host_port.hpp"

using namespace korvel;
using namespace korvel::fuzz;

namespace {

enum class Mode { reference, target, authority };

Result<http::Url> parseAs(Mode mode, std::string_view s) {
  switch (mode) {
    case Mode::reference:
      return http::parseUrl(s);
    case Mode::target:
      return http::parseRequestTarget(s);
    case Mode::authority:
      // How the request parser reads a CONNECT authority.
      return http::parseRequestTarget("http://" + std::string(s));
  }
  return Error{"unreachable"};
}

void checkPrinted(const http::Url& u, Mode mode, std::string_view in) {
  const std::string printed = u.toString();
  for (unsigned char c : printed) FUZZ_CHECK(!isCtl(c), in);

  // Printed back in the same setting, the URL reads as the same parts and
  // prints the same text.
  auto again = parseAs(mode == Mode::authority ? Mode::target : mode, printed);
  FUZZ_CHECK(again.ok(), printed);
  FUZZ_CHECK(again->toString() == printed, printed);
  FUZZ_CHECK(again->scheme == u.scheme && again->host == u.host && again->path == u.path, printed);
  FUZZ_CHECK(again->opaque == u.opaque && again->rawQuery == u.rawQuery && again->fragment == u.fragment,
             printed);
  FUZZ_CHECK(again->hasUser == u.hasUser && again->username == u.username, printed);
  FUZZ_CHECK(again->hasPassword == u.hasPassword && again->password == u.password, printed);

  if (u.hasPassword) {
    auto masked = parseAs(mode == Mode::authority ? Mode::target : mode, u.toString(true));
    FUZZ_CHECK(masked.ok() && masked->password == "xxxxx" && masked->host == u.host, printed);
  }

  // On the wire the path may not carry what would end it or the line.
  const std::string path = u.escapedPath();
  if (u.path != "*") {
    for (unsigned char c : path) FUZZ_CHECK(!isCtl(c) && c != ' ' && c != '?' && c != '#', path);
  }

  std::string name, port;
  splitHostPort(u.host, name, port);
  FUZZ_CHECK(port.empty() || isDigits(port), u.host);
  FUZZ_CHECK(name == u.hostname(), u.host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Mode mode = static_cast<Mode>(data[0] % 3);
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto u = parseAs(mode, in);
  if (!u) {
    // A refusal names what was refused, quoted, on one line.
    for (unsigned char c : u.error().text) FUZZ_CHECK(c != '\n' && c != '\r', u.error().text);
    return 0;
  }
  checkPrinted(*u, mode, in);
  return 0;
}
