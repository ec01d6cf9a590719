// Forward mode: one absolute-form request, rewritten and signed, then the
// gateway's reply copied back untouched. Once the head is out, the reply is
// copied back while the body is still being sent: a gateway may answer early
// (a 413, a 407 after a token change) or echo the body as it reads it.
#include <sys/socket.h>

#include <memory>

#include "http/chunked.hpp"
#include "http/gateway_request.hpp"
#include "http/proxy_writer.hpp"
#include "net/deadline.hpp"
#include "net/event.hpp"
#include "net/one_way.hpp"
#include "relay/connection.hpp"
#include "relay/relay.hpp"
#include "util/secret.hpp"

namespace korvel {

namespace {

// How long the reply's copy may take to end once the connection is over.
constexpr auto kStoppedReplyTime = std::chrono::seconds(1);

// How sending the body ended.
enum class Sent { whole, clientFailed, gatewayFailed };

// What sending the body needs of the request, which is gone by then.
struct Body {
  http::Framing framing;
  std::uint64_t length;  // with framing == length
  std::string trailers;  // with framing == chunked: the declared trailer names
};

// A chunked body is read in pieces larger than the head reader's buffer, so
// that a body of small chunks takes few reads and leaves in few chunks.
constexpr std::size_t kChunkedRead = 64 * 1024;

// Re-chunks a chunked body with sizes of the relay's own: all that a read
// brings is decoded and its data sent as one chunk, size line, data and CRLF
// in one write (so in as few TLS records as its size allows), whatever
// chunk sizes the client chose. The declared trailer fields follow the last
// chunk.
net::awaitable<Sent> forwardChunked(net::BufferedReader& from, net::Stream& to,
                                    std::string_view declaredTrailers, metrics::Counter& sent) {
  http::ChunkedDecoder decoder;
  for (;;) {
    // First what the head's reader read ahead, then reads of our own, into
    // a buffer held only from a read until its bytes are decoded: a body
    // whose client or gateway is slow holds at most the chunk on its way.
    std::string_view in = from.buffered();
    const bool readAhead = !in.empty();
    std::unique_ptr<char[]> buf;
    if (!readAhead) {
      from.release();
      buf = std::make_unique_for_overwrite<char[]>(kChunkedRead);
      auto [ec, n] = from.stream().readNow(buf.get(), kChunkedRead);
      if (ec == asio::error::would_block) {
        buf.reset();
        if (co_await from.stream().waitReady()) co_return Sent::clientFailed;
        continue;
      }
      if (ec || n == 0) co_return Sent::clientFailed;
      in = {buf.get(), n};
    }
    std::string chunk(http::kChunkHeadRoom, '\0');
    chunk.reserve(http::kChunkHeadRoom + in.size() + http::kChunkDataEnd.size());
    const auto step = decoder.feedInto(in, chunk);
    if (readAhead) from.consume(step.consumed);
    buf.reset();
    // Data before a fault in the framing still goes, as a chunk of its own;
    // nothing after it does.
    const std::size_t start = http::closeChunk(chunk);
    const bool done = step.state == http::ChunkedDecoder::State::done;
    if (done) chunk += http::writeLastChunk(declaredTrailers, decoder.trailers());
    if (start < chunk.size() && co_await to.writeAll(chunk.data() + start, chunk.size() - start)) {
      co_return Sent::gatewayFailed;
    }
    sent.add(chunk.size() - start);
    if (step.state == http::ChunkedDecoder::State::failed) co_return Sent::clientFailed;
    if (done) co_return Sent::whole;
  }
}

// Sends the request's own framed body, and nothing the client sent after it.
net::awaitable<Sent> sendBody(net::Loop& loop, const Body& body, net::BufferedReader& clientReader,
                              net::Stream& gateway) {
  switch (body.framing) {
    case http::Framing::none:
    case http::Framing::untilClose:
      co_return Sent::whole;
    case http::Framing::length: {
      auto copied = co_await net::copy(loop, clientReader, gateway, body.length);
      loop.counts().bytesToGateway.add(copied.bytes);
      if (copied.writeError) co_return Sent::gatewayFailed;
      co_return copied.bytes == body.length ? Sent::whole : Sent::clientFailed;
    }
    case http::Framing::chunked:
      co_return co_await forwardChunked(clientReader, gateway, body.trailers, loop.counts().bytesToGateway);
  }
  co_return Sent::clientFailed;
}

// The reply's copy while the body is still being sent, as a task of its own.
struct Reply {
  net::Event ended;         // notified once the copy has ended
  bool sending = true;      // the body is still on its way
  std::uint64_t bytes = 0;  // written to the client
  bool brokeOff = false;    // a reset (or another failure) ended it
};

// A reply that breaks off (the gateway's reset, say) passes on as a reset,
// so that the client does not take what it got for the whole reply.
void resetBoth(net::Stream& client, net::Stream& gateway) {
  client.abort();
  gateway.abort();
}

// The reply, from its first byte. The client-gone watch lasts until that
// byte, the gateway's answer: from then on the reply is the client's
// whatever it has closed of its own side, and only a failing write says it
// has gone. When the gateway ends or fails before that byte, the result
// says so, with nothing copied.
net::awaitable<net::CopyResult> passReply(net::Loop& loop, net::BufferedReader& from, net::Stream& client,
                                          net::ClientGoneWatch& clientGone,
                                          net::Clock::time_point acceptedAt) {
  net::CopyResult result;
  if (from.buffered().empty()) result.readError = co_await from.fillLean();
  clientGone.end();
  if (!result.readError) {
    loop.counts().answer.observe(net::Clock::now() - acceptedAt);
    result = co_await net::copy(loop, from, client);
    loop.counts().bytesToClient.add(result.bytes);
  }
  co_return result;
}

// Ends the body's sending from outside the task that sends it: the gateway
// is shut down both ways, so the body's next write fails and the reply's next
// read ends, and the client is never read again, so a read that waits for
// more of the body ends too. Both stay open until the connection's owner
// closes them.
void stopSending(net::Stream& client, net::Stream& gateway) {
  gateway.stop();
  client.stopReading();
}

net::awaitable<void> copyReply(net::Loop& loop, net::BufferedReader& from, net::Stream& client,
                               net::Stream& gateway, net::ClientGoneWatch& clientGone,
                               net::Clock::time_point acceptedAt, Reply& reply) {
  // Each way out tells the request's task, which waits for it.
  struct Finish {
    Reply& reply;
    net::Stream& client;
    net::Stream& gateway;
    ~Finish() {
      // The gateway has ended its side (or the client stopped taking the
      // reply): the rest of the body has nowhere to go.
      if (reply.sending) stopSending(client, gateway);
      reply.ended.notify();
    }
  } finish{reply, client, gateway};
  const net::CopyResult copied = co_await passReply(loop, from, client, clientGone, acceptedAt);
  reply.bytes = copied.bytes;
  reply.brokeOff = net::brokeOff(copied);
  // Once the client has part of the reply no error response can follow:
  // the reset passes on at once, before the body's sending is stopped.
  if (reply.brokeOff && reply.bytes > 0) resetBoth(client, gateway);
}

}  // namespace

net::awaitable<void> Connection::forward(std::unique_ptr<http::Request> req, bool redial) {
  net::Loop& loop = loop_;
  net::Stream& client = client_;
  net::BufferedReader& clientReader = clientReader_;
  net::Stream& gateway = *gateway_;
  net::BufferedReader& gatewayReader = *gatewayReader_;
  std::string& token = token_;
  http::rewriteForGateway(*req, token);
  Body body{req->framing, req->contentLength, {}};
  // In progress from here to the end of the reply, on every way out.
  struct InProgress {
    metrics::Gauge& gauge;
    explicit InProgress(metrics::Gauge& g) : gauge(g) { gauge.add(1); }
    ~InProgress() { gauge.add(-1); }
  } inProgress(loop.counts().forwardsInProgress);

  // A client that leaves is noticed while the gateway is silent (until the
  // reply's first byte): stopping the connection ends whatever waits on it.
  net::ClientGoneWatch clientGone(loop, gateway, client);
  {
    auto head = http::writeProxyHead(*req, http::kRelayUserAgent);
    // The head holds all of the request that goes to the gateway, so the
    // parsed request, with its fields and its copy of the token, goes now:
    // a request that waits for its reply keeps its head at most, and once
    // that is out, nothing of it.
    body.trailers = std::move(req->trailerNames);
    req->header.removeSecret("Proxy-Authorization");
    req.reset();
    // The head goes out before any of the body is read, so a client waiting
    // for an interim response is not waited on in turn.
    bool failed = !head || co_await gateway.writeAll(head->data(), head->size());
    if (redial && head) {
      // On a ready connection (a request without a body): the first read of
      // the reply tells whether it was still alive, and what it brings
      // stays in the reader. A dead one is replaced and the head sent
      // again, once; the client has been sent nothing yet.
      const auto ec = failed ? std::error_code(asio::error::broken_pipe) : co_await gatewayReader.fill();
      if ((failed || deadBeforeReply(ec, gatewayReader)) && !clientGone.peerGone()) {
        if (!co_await relay_.replaceDead(loop, gateway)) {
          ended(metrics::Request::forwardGatewayUnreachable);
          if (head) wipe(*head);
          if (!clientGone.peerGone()) co_await plainError(client, Failure::gatewayUnreachable);
          co_return;
        }
        failed = clientGone.peerGone() || co_await gateway.writeAll(head->data(), head->size());
      }
    }
    // Every copy of the token goes now that the head has gone (on a ready
    // connection, once it has been answered), not when the reply ends.
    if (head) wipe(*head);
    wipe(token);
    if (failed) {
      ended(metrics::Request::forwardWriteFailed);
      if (!clientGone.peerGone()) co_await plainError(client, Failure::writeFailed);
      co_return;
    }
  }

  // The reply is not parsed: bytes go back as they come until the gateway
  // ends its side, which "Connection: close" asks it to do. The gateway's
  // half stays open after the body, as many gateways take a half-close for
  // a client that gave up.
  if (body.framing == http::Framing::none || body.framing == http::Framing::untilClose) {
    clientReader.discard();  // whatever the client sends after its request is never read
    ended(metrics::Request::forwarded);
    if (net::brokeOff(co_await passReply(loop, gatewayReader, client, clientGone, acceptedAt_)))
      resetBoth(client, gateway);
    co_return;
  }

  auto ex = co_await asio::this_coro::executor;
  Reply reply;
  asio::co_spawn(ex, copyReply(loop, gatewayReader, client, gateway, clientGone, acceptedAt_, reply),
                 asio::detached);
  const Sent sent = co_await sendBody(loop, body, clientReader, gateway);
  reply.sending = false;
  clientReader.discard();
  if (!reply.ended.fired()) {
    if (sent == Sent::clientFailed) {
      // A client whose body broke off has no reply to wait for. Stopping
      // ends the reply's copy at once, unless its next step was already
      // queued and finds a client that reads nothing: that wait is bounded,
      // and the client's side is shut down past it.
      stopSending(client, gateway);
      net::Deadline stopped(ex, net::Clock::now() + kStoppedReplyTime);
      if (!co_await reply.ended.wait(stopped)) client.stop();
    } else if (sent == Sent::gatewayFailed) {
      // A write fails once the gateway has reset or closed its connection,
      // so whatever it answered is already here: the reply gets that much,
      // then the end of data, instead of waiting on a connection that has
      // nothing more to give.
      ::shutdown(gateway.fd(), SHUT_RD);
    }
  }
  while (!reply.ended.fired()) co_await reply.ended.wait();
  // A 502 only where the client has seen nothing from the gateway.
  const bool writeFailed = sent != Sent::whole && reply.bytes == 0;
  ended(writeFailed ? metrics::Request::forwardWriteFailed : metrics::Request::forwarded);
  if (writeFailed && !clientGone.peerGone()) {
    co_await plainError(client, Failure::writeFailed);
  } else if (reply.brokeOff) {
    resetBoth(client, gateway);
  }
}

}  // namespace korvel
