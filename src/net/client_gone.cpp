#include "net/client_gone.hpp"

#include <poll.h>

namespace korvel::net {

namespace {

// The peer has sent its FIN or a reset. Data still waiting to be read does
// not hide either.
bool hungUp(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

ClientGoneWatch::ClientGoneWatch(tcp::socket& gateway, tcp::socket& client)
    : state_(std::make_shared<State>(gateway, client.native_handle())) {
  arm(state_);
}

ClientGoneWatch::~ClientGoneWatch() {
  state_->gateway = nullptr;
  state_->timer.cancel();
}

void ClientGoneWatch::arm(const std::shared_ptr<State>& state) {
  state->timer.expires_after(kHangUpCheck);
  state->timer.async_wait([state](std::error_code ec) {
    if (ec || !state->gateway) return;
    if (!hungUp(state->clientFd)) {
      arm(state);
      return;
    }
    state->peerGone = true;
    std::error_code ignored;
    state->gateway->close(ignored);
  });
}

}  // namespace korvel::net
