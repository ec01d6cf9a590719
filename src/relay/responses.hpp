// Every response body the relay writes itself, in one place.
#pragma once

#include <string_view>

namespace korvel::responses {

inline constexpr std::string_view kOriginForm =
    "korvel-egress-relay is a proxy: origin-form requests are refused\n";
inline constexpr std::string_view kTokenUnavailable = "session token unavailable\n";
inline constexpr std::string_view kGatewayUnreachable = "gateway egress proxy unreachable\n";
inline constexpr std::string_view kBadResponse = "gateway egress proxy: bad response\n";
inline constexpr std::string_view kWriteFailed = "gateway egress proxy: write failed\n";

}  // namespace korvel::responses
