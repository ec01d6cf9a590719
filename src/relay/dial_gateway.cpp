#include "relay/relay.hpp"
#include "util/host_port.hpp"

namespace korvel {

std::string gatewayAddress(const http::Url& gateway) {
  std::string name, port;
  splitHostPort(gateway.host, name, port);
  if (!port.empty()) return gateway.host;
  port = gateway.scheme == "https" ? "443" : "80";
  if (name.find(':') != std::string::npos) return "[" + name + "]:" + port;
  return name + ":" + port;
}

net::awaitable<Result<net::Stream>> relay::dialGateway(net::Loop& loop, net::Clock::time_point deadline,
                                                       bool offerH2) const {
  // Every dial is counted, a request's own and a ready connection's alike.
  const net::Clock::time_point started = net::Clock::now();
  auto dialed = co_await dialOnce(loop, deadline, offerH2);
  metrics::Counts& counts = loop.counts();
  counts.dial.observe(net::Clock::now() - started);
  counts.dialed(dialed ? metrics::Dial::ok : metrics::Dial::failed);
  if (dialed && dialed->isTls()) {
    counts.handshake(SSL_session_reused(dialed->ssl()) ? metrics::Handshake::resumed
                                                       : metrics::Handshake::full);
  }
  co_return dialed;
}

net::awaitable<Result<net::Stream>> relay::dialOnce(net::Loop& loop, net::Clock::time_point deadline,
                                                    bool offerH2) const {
  auto socket = co_await net::dial(dialer, gatewayAddress(gateway), deadline);
  if (!socket) co_return socket.error();
  if (gateway.scheme != "https") co_return net::Stream(std::move(*socket));

  // Each connection gets its own session, and with it its own copy of the settings.
  auto ssl = net::newClientSession(tlsConfig, socket->native_handle(), loop.sessions(), offerH2);
  if (!ssl) co_return ssl.error();
  // SSL_connect works on the descriptor itself, which must not block.
  net::makeNonBlocking(*socket);
  net::Deadline handshakeDeadline(socket->get_executor(), deadline);
  auto ec = co_await net::tlsHandshake(*socket, ssl->get(), handshakeDeadline);
  if (handshakeDeadline.expired()) {
    co_return Error{"tls: handshake with " + gatewayAddress(gateway) + ": i/o timeout"};
  }
  if (ec) co_return Error{net::handshakeErrorText(ssl->get(), ec)};
  co_return net::Stream(std::move(*socket), std::move(*ssl));
}

net::awaitable<Result<net::Stream>> relay::gatewayFor(net::Loop& loop, bool mayTakeReady,
                                                      net::Clock::time_point deadline, bool& taken) const {
  taken = false;
  if (readyPools) {
    auto ready = readyPools->noteRequest(loop, mayTakeReady);
    if (ready) {
      taken = true;
      co_return std::move(*ready);
    }
  }
  co_return co_await dialGateway(loop, deadline);
}

net::awaitable<bool> relay::replaceDead(net::Loop& loop, net::Stream& gateway) const {
  auto dialed = co_await dialGateway(loop, net::Clock::now() + kDialDeadline);
  if (!dialed) {
    logFailure(*log, Failure::gatewayUnreachable, dialed.error().text);
    co_return false;
  }
  // The dead connection is this request's own since it was taken: closed here.
  gateway = std::move(*dialed);
  co_return true;
}

}  // namespace korvel
