#include "relay/relay.hpp"

namespace korvel {

net::awaitable<Result<net::Stream>> relay::dialGateway(net::Clock::time_point deadline) const {
  auto socket = co_await net::dial(dialer, gatewayAddress(gateway), deadline);
  if (!socket) co_return socket.error();
  if (gateway.scheme != "https") co_return net::Stream(std::move(*socket));

  // Each connection gets its own session, and with it its own copy of the settings.
  auto ssl = net::newClientSession(tlsConfig, socket->native_handle());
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

}  // namespace korvel
