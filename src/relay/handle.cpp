// One client connection, from accept to close: read the request within 30 s,
// refuse TRACE, check its form, read the token, dial the gateway within
// 15 s (or take a ready connection), then tunnel or forward. After an error
// response of the relay's own, the close lingers (lingeringClose).
#include <memory>
#include <optional>

#include "http/head_parser.hpp"
#include "net/deadline.hpp"
#include "net/turns.hpp"
#include "relay/modes.hpp"
#include "relay/read_head.hpp"
#include "relay/relay.hpp"
#include "util/secret.hpp"

namespace korvel {

namespace {

constexpr auto kRequestDeadline = std::chrono::seconds(30);

// Reads the request head within 30 s and answers the requests refused before
// the token is read: true when the request goes on. A coroutine of its own,
// so that its deadline and waits take no room in the connection's frame,
// which stays for a tunnel's whole life.
net::awaitable<bool> readRequest(net::Stream& client, net::BufferedReader& clientReader,
                                 http::RequestParser& parser) {
  bool read = false;
  {
    net::Deadline deadline(client.executor(), net::Clock::now() + kRequestDeadline);
    read = co_await readHead(clientReader, parser, &deadline);
  }
  if (!read) co_return false;  // unreadable or too slow: silence
  const http::Request& req = parser.request();

  // Refused before the token is read: the answer to a TRACE echoes the
  // request, and the request we would send carries the token. Compared
  // case-sensitively, as CONNECT is; "trace" is some other method to us.
  if (req.method == "TRACE") {
    co_await plainError(client, Failure::traceRefused);
    co_return false;
  }

  if (req.method != "CONNECT" && req.url.scheme.empty()) {
    co_await plainError(client, Failure::originForm);
    co_return false;
  }
  co_return true;
}

}  // namespace

net::awaitable<void> relay::handle(net::tcp::socket socket) const {
  // Until the tunnel is open or the request goes out, transfers on this
  // loop take short turns, so that this connection's set-up does not wait
  // behind downloads.
  net::SettingUp settingUp;
  // Declared first, so destroyed (closed) last, on every way out.
  net::Stream client(std::move(socket));
  net::BufferedReader clientReader(client);

  // The parsed request lives only as long as it is needed: a request that
  // waits for the gateway costs about what its head holds, and a long-lived
  // tunnel keeps none of it. On the heap rather than in this frame, which
  // stays for the tunnel's whole life.
  std::unique_ptr<http::Request> req;
  {
    auto parser = std::make_unique<http::RequestParser>();
    if (!co_await readRequest(client, clientReader, *parser)) {
      if (client.sendingEnded()) {
        parser.reset();
        settingUp.done();
        co_await lingeringClose(client, clientReader);
      }
      co_return;
    }
    req = std::make_unique<http::Request>(std::move(parser->request()));
  }

  auto tok = token();
  if (!tok) {
    logFailure(*log, Failure::tokenUnavailable, tok.error().text);
    req.reset();
    settingUp.done();
    co_await plainError(client, Failure::tokenUnavailable);
    co_await lingeringClose(client, clientReader);
    co_return;
  }
  // The token is kept only until the request that carries it is out: the
  // modes wipe it then, and this wipes it on every way out before that, so
  // an idle tunnel holds no copy of the secret.
  struct WipeOnExit {
    std::string& token;
    ~WipeOnExit() { wipe(token); }
  } wipeOnExit{*tok};

  // A request with a body dials: were its connection dead, the body could
  // not be sent again. A ready connection that proves dead before any byte
  // of the reply (the gateway closed it just as it was taken) is replaced
  // once, by the mode that finds out.
  bool ready = false;
  // Until the tunnel is open or the request goes out, this loop's ready
  // connections are refilled later, not beside this request.
  ReadyPools::Asking asking(readyPools.get(), co_await asio::this_coro::executor);
  const bool tunnel = req->method == "CONNECT";
  const bool mayTakeReady = tunnel || req->framing == http::Framing::none;
  // The parser takes the host from the target whenever the target names
  // one, and from the Host field otherwise, so req->host is a tunnel's
  // target host. It is all of the request a tunnel needs: the rest goes
  // before the dial, not once the gateway has answered.
  if (tunnel) {
    std::string host = std::move(req->host);
    *req = http::Request();
    req->host = std::move(host);
  }
  auto dialed = co_await gatewayFor(mayTakeReady, net::Clock::now() + kDialDeadline, ready);
  if (!dialed) {
    logFailure(*log, Failure::gatewayUnreachable, dialed.error().text);
    req.reset();
    settingUp.done();
    asking.done();
    co_await plainError(client, Failure::gatewayUnreachable);
    co_await lingeringClose(client, clientReader);
    co_return;
  }
  // Used in place (declared after the client connection, so closed before
  // it), rather than moved into a second Stream that would also take room.
  net::Stream& gateway = *dialed;

  if (tunnel) {
    // Tunnel mode runs in this frame rather than in one of its own, as this
    // frame stays for the tunnel's whole life anyway: an idle tunnel keeps
    // one coroutine frame less.
    net::BufferedReader gatewayReader(gateway);
    const bool open =
        co_await openTunnel(client, gateway, gatewayReader, req->host, *tok, ready ? this : nullptr);
    wipe(*tok);
    req.reset();  // nothing of the request is kept while the tunnel lasts
    settingUp.done();
    asking.done();
    if (open) co_await splice(client, clientReader, gateway, gatewayReader);
  } else {
    settingUp.done();
    asking.done();
    co_await forward(std::move(req), client, clientReader, gateway, *tok, ready ? this : nullptr);
  }
  if (client.sendingEnded()) {
    // The client got an error of ours. The gateway's part is over: its
    // connection closes now, not after the client's linger.
    dialed = Error{};
    req.reset();
    co_await lingeringClose(client, clientReader);
  }
}

}  // namespace korvel
