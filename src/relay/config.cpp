// Configuration: the environment variables, read once at start-up into the
// relay record. Checks run in a fixed order and the first failure is the one
// reported.
#include <charconv>
#include <cstdlib>
#include <optional>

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

// A count of decimal digits only, within max; nothing else (no sign, no
// space, no fraction) passes.
std::optional<unsigned> parseCount(std::string_view text, unsigned max) {
  unsigned value = 0;
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// The bounds of the ready connections' life, shortened only by the tests,
// which cannot wait a minute for a pool to empty. Not documented: a setting
// for them would be one more way to cost the gateway idle connections.
net::Clock::duration testMillis(const char* name, net::Clock::duration otherwise) {
  auto v = parseCount(env(name), 99'999);
  return v && *v > 0 ? std::chrono::milliseconds(*v) : otherwise;
}

// KORVEL_EGRESS_THREADS: a count of event loops, "auto" for one per usable
// CPU, or unset for the default.
Result<unsigned> eventLoops(const std::string& setting) {
  if (setting.empty()) return net::defaultLoopCount();
  if (setting == "auto") return net::usableCpus();
  auto count = parseCount(setting, kMaxThreads);
  if (!count || *count == 0) {
    return Error{"KORVEL_EGRESS_THREADS: invalid count of event loops " + quote(setting) + " (1 to " +
                 std::to_string(kMaxThreads) + ", or auto)"};
  }
  return *count;
}

// KORVEL_EGRESS_METRICS_LISTEN: "host:port" with a port of 1 to 65535, or
// unset for no metrics endpoint. Whether the host can be listened on shows
// when it is, as for the proxy's own address.
Result<std::string> metricsListen(const std::string& setting) {
  if (setting.empty()) return setting;
  std::string name, port;
  splitHostPort(setting, name, port);
  unsigned number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  const bool bareV6 = name.find(':') != std::string::npos && setting.front() != '[';
  if (name.empty() || bareV6 || port.empty() || ec != std::errc() || end != port.data() + port.size() ||
      number == 0 || number > 65535 || port.size() > 5) {
    return Error{"KORVEL_EGRESS_METRICS_LISTEN: invalid listen address " + quote(setting) + " (host:port)"};
  }
  return setting;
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
  std::string preconnect = env("KORVEL_EGRESS_PRECONNECT");
  if (!preconnect.empty()) {
    auto count = parseCount(preconnect, kMaxPreconnect);
    if (!count) {
      return Error{"KORVEL_EGRESS_PRECONNECT: invalid count of ready connections " + quote(preconnect) +
                   " (0 to " + std::to_string(kMaxPreconnect) + ")"};
    }
    if (*count > 0) {
      ReadyTimes times;
      times.maxAge = testMillis("KORVEL_TEST_PRECONNECT_AGE_MS", times.maxAge);
      times.unused = testMillis("KORVEL_TEST_PRECONNECT_IDLE_MS", times.unused);
      r->readyPools = std::make_shared<ReadyPools>(*count, times);
    }
  }
  std::string http2 = env("KORVEL_EGRESS_HTTP2");
  if (!http2.empty() && http2 != "0" && http2 != "1") {
    return Error{"KORVEL_EGRESS_HTTP2: invalid value " + quote(http2) + " (0 or 1)"};
  }
  r->http2 = http2 == "1";
  r->h2IdleTime = std::chrono::duration_cast<std::chrono::milliseconds>(
      testMillis("KORVEL_TEST_H2_IDLE_MS", r->h2IdleTime));
  auto loops = eventLoops(env("KORVEL_EGRESS_THREADS"));
  if (!loops) return loops.error();
  auto metrics = metricsListen(env("KORVEL_EGRESS_METRICS_LISTEN"));
  if (!metrics) return metrics.error();
  if (listen.empty()) listen = std::string(kDefaultListen);
  return FromEnv{std::move(*r), std::move(listen), *loops, std::move(*metrics)};
}

}  // namespace korvel
