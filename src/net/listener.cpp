/*
 * Turns address text into a listening TCP socket in one blocking pass: the text is checked,
 * resolved, cut down to one endpoint, then opened, bound, tuned and listened on. A failure in
 * parsing, lookup, open, bind or listen returns an Error, and the local acceptor closes its socket
 * on the way out.
 */
#include "net/listener.hpp"

#include <netdb.h>

#include "util/host_port.hpp"

namespace korvel::net {

Result<tcp::acceptor> listen(asio::io_context& ctx, const std::string& address, const KeepAlive& keepAlive) {
  const std::string prefix = "listen tcp " + address + ": ";
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos)
    return Error{"listen tcp: address " + address + ": missing port in address"};
  std::string host, port;
  splitHostPort(address, host, port);
  // An empty port passes only when the colon ends the text: "host:" goes on as port 0, for which
  // the kernel picks a free port.
  if (port.empty() && colon + 1 != address.size()) {
    return Error{"listen tcp: address " + address + ": invalid port"};
  }
  if (port.empty()) port = "0";
  // The length test runs first, so stoul gets at most five digits and cannot overflow: "70000"
  // fails by value, "100000" by length. Other text is left for getaddrinfo to look up as a service
  // name.
  if (port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoul(port) > 65535)) {
    return Error{"listen tcp: address " + address + ": invalid port"};
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    return Error{"listen tcp: lookup " + (host.empty() ? address : host) + ": " +
                 (rc == EAI_SYSTEM ? systemText(errno) : std::string(gai_strerror(rc)))};
  }
  // For the wildcard address prefer IPv6, which also takes IPv4 on Linux.
  addrinfo* chosen = list;
  if (host.empty()) {
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET6) {
        chosen = ai;
        break;
      }
    }
  }
  tcp::endpoint ep;
  // chosen points into list, so its address is copied out before the list is freed.
  std::memcpy(ep.data(), chosen->ai_addr, chosen->ai_addrlen);
  ep.resize(chosen->ai_addrlen);
  freeaddrinfo(list);

  tcp::acceptor acceptor(ctx);
  std::error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (ec) return Error{prefix + "socket: " + systemText(ec.value())};
  if (ep.address().is_v6() && ep.address().is_unspecified())
    acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return Error{prefix + "bind: " + systemText(ec.value())};
  tuneTcp(acceptor.native_handle(), keepAlive);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{prefix + "listen: " + systemText(ec.value())};
  return acceptor;
}

}  // namespace korvel::net
