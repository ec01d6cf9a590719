#include "relay/relay.hpp"

namespace korvel {

namespace {

net::awaitable<std::error_code> handshake(net::tcp::socket& socket, SSL* ssl) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await net::tlsHandshake(socket, ssl);
}

}  // namespace

net::awaitable<Result<net::Stream>> relay::dialGateway(net::Clock::time_point deadline) const {
  auto socket = co_await net::dial(dialer, gatewayAddress(gateway), deadline);
  if (!socket) co_return socket.error();
  if (gateway.scheme != "https") co_return net::Stream(std::move(*socket));

  // Each connection gets its own session, and with it its own copy of the settings.
  auto ssl = net::newClientSession(tlsConfig, socket->native_handle());
  if (!ssl) co_return ssl.error();
  // SSL_connect works on the descriptor itself, which must not block.
  net::makeNonBlocking(*socket);
  auto done = co_await net::withDeadline(handshake(*socket, ssl->get()), deadline);
  if (!done) co_return Error{"tls: handshake with " + gatewayAddress(gateway) + ": i/o timeout"};
  if (*done) co_return Error{net::handshakeErrorText(ssl->get(), *done)};
  co_return net::Stream(std::move(*socket), std::move(*ssl));
}

}  // namespace korvel
