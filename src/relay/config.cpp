// Configuration: four environment variables, read once at start-up into the
// relay record. Checks run in a fixed order and the first failure is the one
// reported.
#include <cstdlib>

#include "relay/relay.hpp"
#include "util/file.hpp"
#include "util/host_port.hpp"
#include "util/quote.hpp"

namespace korvel {

namespace {

constexpr std::string_view kDefaultListen = "127.0.0.1:3128";

// Many times the largest system bundle; what a path to something else (a
// device, a huge file) is stopped at.
constexpr std::size_t kMaxCaFileBytes = 16 * 1024 * 1024;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// systemRoots: whether an https gateway is checked against the system's
// roots; not when a bundle of our own replaces them, so that the system's
// is not parsed for nothing at start-up.
Result<relay> buildRelay(std::string_view gatewayUrl, std::string_view tokenFile, log::Logger& log,
                         bool systemRoots) {
  auto url = http::parseUrl(gatewayUrl);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
    return Error{"KORVEL_EGRESS_PROXY_URL: invalid gateway URL " + quote(gatewayUrl)};
  }
  if (tokenFile.empty()) return Error{"KORVEL_TOKEN_FILE is required"};
  auto tls = net::newTlsConfig(url->hostname(), systemRoots && url->scheme == "https");
  if (!tls) return tls.error();
  relay r;
  r.gateway = std::move(*url);
  r.tokenFile = std::string(tokenFile);
  r.tlsConfig = std::move(*tls);
  r.log = &log;
  return r;
}

}  // namespace

Result<relay> newRelay(std::string_view gatewayUrl, std::string_view tokenFile, log::Logger& log) {
  return buildRelay(gatewayUrl, tokenFile, log, true);
}

Result<FromEnv> fromEnv(log::Logger& log) {
  std::string listen = env("KORVEL_EGRESS_RELAY_LISTEN");
  std::string gateway = env("KORVEL_EGRESS_PROXY_URL");
  std::string tokenFile = env("KORVEL_TOKEN_FILE");
  std::string caFile = env("KORVEL_EGRESS_CA_FILE");
  auto r = buildRelay(gateway, tokenFile, log, caFile.empty());
  if (!r) return r.error();

  if (!caFile.empty()) {
    // Built and checked whatever the gateway's scheme, so a broken bundle
    // shows at start-up and not on the day the gateway moves to https.
    auto pem = readFile(caFile, kMaxCaFileBytes);
    if (!pem) return pem.error();
    auto added = net::setRootsFromPem(r->tlsConfig, *pem);
    if (!added) return added.error();
    if (*added == 0) return Error{"KORVEL_EGRESS_CA_FILE holds no certificate"};
  }
  if (listen.empty()) listen = std::string(kDefaultListen);
  return FromEnv{std::move(*r), std::move(listen)};
}

std::string gatewayAddress(const http::Url& gateway) {
  std::string name, port;
  splitHostPort(gateway.host, name, port);
  if (!port.empty()) return gateway.host;
  port = gateway.scheme == "https" ? "443" : "80";
  if (name.find(':') != std::string::npos) return "[" + name + "]:" + port;
  return name + ":" + port;
}

}  // namespace korvel
