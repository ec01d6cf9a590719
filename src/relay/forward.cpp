// Forward mode: one absolute-form request, rewritten and signed, then the
// gateway's reply copied back untouched.
#include "http/chunked.hpp"
#include "http/proxy_writer.hpp"
#include "net/copy.hpp"
#include "relay/modes.hpp"
#include "relay/relay.hpp"
#include "relay/responses.hpp"

namespace korvel {

namespace {

constexpr std::string_view kUserAgent = "korvel-egress-relay";

// Re-chunks a chunked body as it arrives: each piece the decoder hands out
// becomes one chunk, and the declared trailer fields follow the last one.
net::awaitable<bool> forwardChunked(net::BufferedReader& from, net::Stream& to,
                                    const std::vector<std::string>& declaredTrailers) {
  http::ChunkedDecoder decoder;
  for (;;) {
    std::string_view in = from.buffered();
    if (in.empty()) {
      if (co_await from.fill()) co_return false;
      continue;
    }
    auto step = decoder.feed(in);
    if (step.state == http::ChunkedDecoder::State::data) {
      std::string sizeLine = http::chunkSizeLine(step.data.size());
      std::array<asio::const_buffer, 3> pieces{asio::buffer(sizeLine), asio::buffer(step.data),
                                               asio::buffer("\r\n", 2)};
      if (co_await to.writeAll(pieces)) co_return false;
    }
    from.consume(step.consumed);
    if (step.state == http::ChunkedDecoder::State::failed) co_return false;
    if (step.state == http::ChunkedDecoder::State::done) {
      std::string last = http::writeLastChunk(declaredTrailers, decoder.trailers());
      co_return !co_await to.writeAll(last.data(), last.size());
    }
  }
}

// Sends the head and the body; false when either could not be written.
net::awaitable<bool> sendRequest(const http::Request& req, net::BufferedReader& clientReader, net::Stream& gateway) {
  auto head = http::writeProxyHead(req, kUserAgent);
  if (!head) co_return false;
  // The head goes out before any of the body is read, so a client waiting
  // for an interim response is not waited on in turn.
  if (co_await gateway.writeAll(head->data(), head->size())) co_return false;
  switch (req.framing) {
    case http::Framing::none:
    case http::Framing::untilClose:
      co_return true;
    case http::Framing::length: {
      auto copied = co_await net::copy(clientReader, gateway, req.contentLength);
      co_return !copied.writeError && copied.bytes == req.contentLength;
    }
    case http::Framing::chunked:
      co_return co_await forwardChunked(clientReader, gateway, req.trailerNames);
  }
  co_return false;
}

}  // namespace

net::awaitable<void> forward(http::Request& req, net::Stream& client, net::BufferedReader& clientReader,
                             net::Stream& gateway, std::string_view token) {
  for (std::string_view name : hopByHopHeaders) req.header.remove(name);
  req.header.set("Proxy-Authorization", "Bearer " + std::string(token));
  req.header.set("Connection", "close");

  if (!co_await sendRequest(req, clientReader, gateway)) {
    co_await plainError(client, 502, responses::kWriteFailed);
    co_return;
  }
  // Whatever the client sends after its request is never read.
  clientReader.discard();

  // The reply is not parsed: bytes go back as they come until the gateway
  // ends its side, which "Connection: close" asks it to do.
  net::BufferedReader gatewayReader(gateway);
  co_await net::copy(gatewayReader, client);
}

}  // namespace korvel
