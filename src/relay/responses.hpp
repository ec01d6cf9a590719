// Every response body the relay writes itself, in one place.
#pragma once

#include <string_view>

namespace korvel::responses {

inline constexpr std::string_view kOriginForm =
    "korvel-egress-relay is a proxy: origin-form requests are refused\n";
// TRACE is answered by whoever sees Max-Forwards reach 0 with the request as
// received, which from the gateway on includes our Proxy-Authorization.
inline constexpr std::string_view kTraceRefused =
    "korvel-egress-relay refuses TRACE: its answer would show the session token\n";
inline constexpr std::string_view kTokenUnavailable = "session token unavailable\n";
inline constexpr std::string_view kGatewayUnreachable = "gateway egress proxy unreachable\n";
inline constexpr std::string_view kBadResponse = "gateway egress proxy: bad response\n";
inline constexpr std::string_view kWriteFailed = "gateway egress proxy: write failed\n";

}  // namespace korvel::responses
