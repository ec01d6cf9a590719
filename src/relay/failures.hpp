// Every way the relay fails in its own name, in one table: what the client
// is told (status and body of the plain-text response), what is logged
// (level and message), and for start-up what the process exits with. The
// code that meets a failure names its row and takes everything from here, so
// no status, body or log message is written anywhere else.
//
// The one answer not in the table is a gateway's refusal of a tunnel, which
// passes on the gateway's own status and body.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "log/logger.hpp"

namespace korvel {

enum class Failure {
  // One connection: the client gets a response, the process goes on.
  originForm,          // neither CONNECT nor an absolute-form target
  traceRefused,        // TRACE, whose answer would echo the token back
  tokenUnavailable,    // the token file is unreadable or holds only white space
  gatewayUnreachable,  // the dial or the TLS handshake failed
  badResponse,         // the gateway's reply to CONNECT could not be read
  writeFailed,         // a forwarded request could not be written to the gateway
  // The process: logged, and the process exits.
  config,       // the environment or the socket activation was rejected
  listen,       // the listening socket could not be opened
  serve,        // accepting failed
  outOfMemory,  // an allocation failed: the supervisor restarts a fresh process
  // The process: logged, and the relay serves on.
  notifyFailed,  // the service manager could not be told that the relay is ready
};

struct FailureRule {
  Failure failure;
  int status;                       // the response's status; 0 where nobody is answered
  std::string_view body;            // the response's body
  std::optional<log::Level> level;  // none: the failure is not logged
  std::string_view message;         // the log line's "msg", with the error as "err"
  int exitStatus;                   // the process's exit status; 0: it goes on
};

inline constexpr std::array<FailureRule, 11> failureTable = {{
    {Failure::originForm,
     400,
     "korvel-egress-relay is a proxy: origin-form requests are refused\n",
     {},
     {},
     0},
    // TRACE is answered by whoever sees Max-Forwards reach 0 with the request
    // as received, which from the gateway on includes our Proxy-Authorization.
    {Failure::traceRefused,
     405,
     "korvel-egress-relay refuses TRACE: its answer would show the session token\n",
     {},
     {},
     0},
    {Failure::tokenUnavailable, 502, "session token unavailable\n", log::Level::error,
     "session token unavailable", 0},
    {Failure::gatewayUnreachable, 502, "gateway egress proxy unreachable\n", log::Level::warn,
     "gateway unreachable", 0},
    // Neither of these two is logged: the gateway is there, and what went
    // wrong is between it and the client.
    {Failure::badResponse, 502, "gateway egress proxy: bad response\n", {}, {}, 0},
    {Failure::writeFailed, 502, "gateway egress proxy: write failed\n", {}, {}, 0},
    {Failure::config, 0, {}, log::Level::error, "config", 2},
    {Failure::listen, 0, {}, log::Level::error, "listen", 1},
    {Failure::serve, 0, {}, log::Level::error, "serve", 1},
    {Failure::outOfMemory, 0, {}, log::Level::error, "out of memory", 1},
    {Failure::notifyFailed, 0, {}, log::Level::warn, "readiness notification failed", 0},
}};

// The row of f. The rows are in the order of the enumeration, which the
// unit tests check, so this is an index.
constexpr const FailureRule& ruleFor(Failure f) { return failureTable[static_cast<std::size_t>(f)]; }

// The log line of f, when f has one, with err as its "err" attribute.
inline void logFailure(log::Logger& log, Failure f, std::string_view err) {
  const FailureRule& rule = ruleFor(f);
  if (rule.level) log.write(*rule.level, rule.message, {{"err", err}});
}

// The one line the relay logs that is no failure: start-up is done.
inline constexpr std::string_view kListeningMessage = "korvel-egress-relay listening";

}  // namespace korvel
