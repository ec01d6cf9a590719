#include "relay/ready_pool.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "relay/relay.hpp"

namespace korvel {

namespace {

using namespace std::chrono_literals;

// While dials fail (or what they bring is ended by the gateway), the next one
// waits this long, doubled after each failure up to the most.
constexpr net::Clock::duration kFirstBackoff = 1s;
constexpr net::Clock::duration kMostBackoff = 30s;
// A ready connection the gateway closes younger than this counts as a failed
// dial: a gateway that hangs up on every idle connection at once must cost
// a dial a backoff, not one per turn of the loop. (One it sends anything on
// counts as failed at any age.) While backing off, the next dial also waits
// until the last connection has lived this long.
constexpr net::Clock::duration kHealthyAge = 1s;
// How long before its maximum age a ready connection is replaced (at most
// a quarter of that age): time for the replacement's TCP and TLS handshakes
// with a distant gateway.
constexpr net::Clock::duration kRenewLead = 2s;
// The maximum age never adapts below this.
constexpr net::Clock::duration kLeastAge = 1s;
// The longest a refill waits for the loop's requests on their way to the
// gateway to get there: a gateway that never answers one request must not
// stop the refills.
constexpr net::Clock::duration kMostQuietWait = 1s;

// One ready connection. Owned by its pool until a request takes it; the
// watch on its socket holds it too, until that wait has ended.
struct Entry {
  explicit Entry(net::Stream s) : stream(std::move(s)), born(net::Clock::now()) {}
  net::Stream stream;
  net::Clock::time_point born;
  bool gone = false;  // taken or dropped: the watch lets go
};

// What the gateway did on a ready connection that became readable.
enum class Seen { nothing, bytes, closed };

Seen look(Entry& e) {
  if (e.stream.isTls()) {
    // A TLS 1.3 gateway sends its session tickets after the handshake:
    // OpenSSL takes them (into this loop's stash) and finds no data.
    char buf[64];
    auto [ec, n] = e.stream.readNow(buf, sizeof buf);
    if (ec == asio::error::would_block) return Seen::nothing;
    return n > 0 ? Seen::bytes : Seen::closed;
  }
  char byte;
  const ssize_t n = ::recv(e.stream.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Seen::bytes;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Seen::nothing;
  return Seen::closed;
}

// The same without reading a TLS record, as a connection is taken, since its
// watch may not have run yet: on TLS only a close or reset shows.
Seen lookAsTaken(Entry& e) {
  if (!e.stream.isTls()) return look(e);
  pollfd p{e.stream.fd(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) != 0 ? Seen::closed : Seen::nothing;
}

}  // namespace

// One loop's ready connections, on that loop only. Kept alive by its
// maintaining task and by the dials and watches it starts.
class LoopPool final : public net::ReadyConnections, public std::enable_shared_from_this<LoopPool> {
 public:
  LoopPool(ReadyPools& owner, net::Loop& loop, const relay& r)
      : owner_(owner), loop_(loop), slot_(loop.ready()), r_(r), wake_(loop), maxAge_(owner.times().maxAge) {}
  // Also when its loop is torn down with the pool's tasks still waiting:
  // a connection destroyed after it must not find it in the slot.
  ~LoopPool() {
    if (slot_.pool == this) slot_.pool = nullptr;
  }

  static net::awaitable<void> maintain(std::shared_ptr<LoopPool> self) { co_await self->run(); }

  // The oldest first: it is used before it ages out, so fewer are dialled
  // only to be renewed unused, and the one dialled last (on a distant
  // gateway, perhaps still in its handshake's round trip from the gateway's
  // view, where the connect returned at once) is taken last.
  std::optional<net::Stream> take() override {
    while (!ready_.empty()) {
      std::shared_ptr<Entry> e = std::move(ready_.front());
      ready_.erase(ready_.begin());
      poke();
      const auto age = net::Clock::now() - e->born;
      const Seen seen = age < maxAge_ ? lookAsTaken(*e) : Seen::nothing;
      drop(*e);
      if (seen != Seen::nothing) {
        discarded();
        endedByGateway(seen, age);
      } else if (age < maxAge_) {
        // A connection that has served a request is proof the gateway is
        // there again.
        backoff_ = {};
        return std::move(e->stream);
      } else {
        discarded();
      }
    }
    return std::nullopt;
  }

  // The loop's last request on its way to the gateway got there.
  void quiet() override {
    if (waitsForQuiet_) poke();
  }

 private:
  net::awaitable<void> run() {
    const unsigned share = slot_.share;
    const auto unused = owner_.times().unused;
    for (;;) {
      const auto now = net::Clock::now();
      const auto last = owner_.lastRequest();
      if (now - last >= unused) break;
      // Near the maximum age a connection is replaced before it goes, so
      // that a pool whose connections were all made at once does not empty
      // at once: it is closed when its replacement is ready, or at the
      // maximum age, before the gateway's own idle limit closes it.
      const auto renewAge = maxAge_ - std::min<net::Clock::duration>(kRenewLead, maxAge_ / 4);
      // (Counted anew each time: a dial may end within co_spawn.)
      auto countYoung = [&] {
        return static_cast<std::size_t>(
            std::count_if(ready_.begin(), ready_.end(), [&](auto& e) { return now - e->born < renewAge; }));
      };
      const std::size_t young = countYoung();
      std::erase_if(ready_, [&](const std::shared_ptr<Entry>& e) {
        const auto age = now - e->born;
        if (age < maxAge_ && (age < renewAge || young < share)) return false;
        drop(*e);
        discarded();
        // It lived until we retired it: the gateway keeps idle connections
        // again. (That one has merely lived a while proves nothing: a gateway
        // may end each at some later age, and a backoff ended by every
        // connection that lived kHealthyAge would let the whole share be
        // dialled again after each round.)
        backoff_ = {};
        return true;
      });
      auto next = last + unused;
      // Refills wait while this loop's requests are on their way to the
      // gateway (see the header), up to kMostQuietWait since the first that
      // waited.
      waitsForQuiet_ = false;
      if (countYoung() + dialing_ >= share || now < retryAt_ || slot_.asking == 0) {
        quietWaitFrom_.reset();
      } else {
        if (!quietWaitFrom_) quietWaitFrom_ = now;
        if (now - *quietWaitFrom_ < kMostQuietWait) {
          waitsForQuiet_ = true;
          next = std::min(next, *quietWaitFrom_ + kMostQuietWait);
        }
      }
      const bool backingOff = backoff_ != net::Clock::duration{};
      if (!waitsForQuiet_) {
        // While failing, one connection at a time on trial: the next is
        // dialled once the last has been made and has lived kHealthyAge. So
        // a gateway that ends every new connection (at once or a little
        // later) costs one dial per backoff, whatever the share.
        auto onTrial = [&] {
          return dialing_ > 0 || std::any_of(ready_.begin(), ready_.end(),
                                             [&](auto& e) { return now - e->born < kHealthyAge; });
        };
        while (countYoung() + dialing_ < share && now >= retryAt_ && !(backingOff && onTrial())) {
          ++dialing_;
          asio::co_spawn(loop_, dialOne(shared_from_this()), asio::detached);
        }
      }
      for (auto& e : ready_) {
        next = std::min(next, e->born + (now - e->born < renewAge ? renewAge : maxAge_));
        // Backing off: wakes when the connection on trial has lived long
        // enough for the next dial.
        if (backingOff && now - e->born < kHealthyAge) next = std::min(next, e->born + kHealthyAge);
      }
      if (countYoung() + dialing_ < share && now < retryAt_) next = std::min(next, retryAt_);
      if (poked_) {
        poked_ = false;
        continue;
      }
      wake_.expires_at(next);
      co_await wake_.async_wait(net::nothrow);
      poked_ = false;
    }
    ended_ = true;
    for (auto& e : ready_) {
      drop(*e);
      discarded();
    }
    ready_.clear();
    slot_.pool = nullptr;
    slot_.running.store(false);
    // A request that came as this pool decided to end would find no pool
    // until the next request.
    if (net::Clock::now() - owner_.lastRequest() < unused) owner_.start(loop_);
  }

  static net::awaitable<void> dialOne(std::shared_ptr<LoopPool> self) {
    auto dialed = co_await self->r_.dialGateway(self->loop_, net::Clock::now() + kDialDeadline);
    --self->dialing_;
    if (self->ended_) co_return;  // the connection, if any, is closed on the way out
    if (!dialed) {
      self->failed();
      co_return;
    }
    auto e = std::make_shared<Entry>(std::move(*dialed));
    self->ready_.push_back(e);
    watch(self, e);
    self->poke();
  }

  // Waits for the gateway to send anything on a ready connection, or to
  // close it: either way it is no use for a request and is replaced.
  static void watch(std::shared_ptr<LoopPool> self, std::shared_ptr<Entry> e) {
    net::Stream& stream = e->stream;
    stream.asyncWait(net::tcp::socket::wait_read,
                     [self = std::move(self), e = std::move(e)](std::error_code ec) {
                       if (e->gone || self->ended_) return;
                       const Seen seen = ec ? Seen::closed : look(*e);
                       if (seen == Seen::nothing) {
                         watch(self, e);
                         return;
                       }
                       std::erase(self->ready_, e);
                       self->drop(*e);
                       self->discarded();
                       self->endedByGateway(seen, net::Clock::now() - e->born);
                       self->poke();
                     });
  }

  // The gateway sent something on a ready connection of this age, or closed
  // it. Anything it sends there is a refusal (a 408 or 503 head, as a
  // gateway answers a connection that carries no request): a failure, as
  // is a close younger than kHealthyAge, so that a gateway that ends every
  // new connection costs a dial per backoff. An older end may be the
  // gateway's idle limit, which the age adapts to (a 408 at that limit and
  // a close alike).
  void endedByGateway(Seen seen, net::Clock::duration age) {
    if (seen == Seen::bytes || age < kHealthyAge) failed();
    if (age >= kHealthyAge) endedAt(age);
  }

  // The gateway ended a ready connection at this age.
  //
  // Once it has done so twice, at different moments and at about the same
  // age, that age is taken for its idle limit, and from then on ready
  // connections are replaced a quarter earlier (at least half a second),
  // rather than each dialled only to be closed. One close alone proves
  // nothing: a gateway that restarts closes every connection at once,
  // whatever its age.
  void endedAt(net::Clock::duration age) {
    if (age >= maxAge_) return;
    const auto now = net::Clock::now();
    const bool confirms = seenAge_ && now - seenAt_ >= 500ms &&
                          std::chrono::abs(age - *seenAge_) <= std::max(age, *seenAge_) / 4;
    if (!confirms) {
      seenAge_ = age;
      seenAt_ = now;
      return;
    }
    const auto limit = std::min(age, *seenAge_);
    const auto margin = std::max<net::Clock::duration>(limit / 4, 500ms);
    maxAge_ = std::max(kLeastAge, std::chrono::duration_cast<net::Clock::duration>(limit - margin));
    seenAge_.reset();
  }

  void failed() {
    const auto now = net::Clock::now();
    // Connections made together fail together (a gateway that refuses or
    // answers each): those that fail while the backoff runs add nothing to it.
    if (now < retryAt_) return;
    backoff_ = backoff_ == net::Clock::duration{} ? kFirstBackoff : std::min(backoff_ * 2, kMostBackoff);
    retryAt_ = now + backoff_;
    poke();
  }

  // Ends the pool's hold on a connection: its watch is cancelled and lets
  // go, and the connection is closed with the last of the two, unless a
  // request has moved it out.
  static void drop(Entry& e) {
    e.gone = true;
    e.stream.cancel();
  }
  // A ready connection that goes without serving a request.
  void discarded() { loop_.counts().readyConnection(metrics::Ready::discarded); }

  void poke() {
    poked_ = true;
    wake_.cancel();
  }

  ReadyPools& owner_;
  net::Loop& loop_;
  net::Loop::ReadySlot& slot_;
  const relay& r_;
  asio::steady_timer wake_;
  std::vector<std::shared_ptr<Entry>> ready_;  // oldest first
  unsigned dialing_ = 0;
  net::Clock::duration maxAge_;
  std::optional<net::Clock::duration> seenAge_;  // of a close by the gateway not yet confirmed
  net::Clock::time_point seenAt_{};
  net::Clock::duration backoff_{};
  net::Clock::time_point retryAt_{};
  std::optional<net::Clock::time_point> quietWaitFrom_;  // since when a refill waits for quiet
  bool waitsForQuiet_ = false;                           // a refill waits for quiet now
  bool poked_ = false;
  bool ended_ = false;
};

void ReadyPools::attach(const relay& r, net::EventLoops& loops) {
  relay_ = &r;
  loops_.clear();
  const std::size_t n = loops.size();
  for (std::size_t i = 0; i < n; ++i) {
    net::Loop& loop = loops.at(i);
    loop.ready().share = static_cast<unsigned>(count_ / n + (i < count_ % n ? 1 : 0));
    loops_.push_back(&loop);
  }
}

void ReadyPools::start(net::Loop& loop) {
  net::Loop::ReadySlot& slot = loop.ready();
  if (slot.share == 0 || slot.running.exchange(true)) return;
  asio::post(loop, [this, &loop] {
    auto pool = std::make_shared<LoopPool>(*this, loop, *relay_);
    loop.ready().pool = pool.get();
    asio::co_spawn(loop, LoopPool::maintain(std::move(pool)), asio::detached);
  });
}

std::optional<net::Stream> ReadyPools::noteRequest(net::Loop& loop, bool take) {
  lastRequest_.store(net::Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  for (net::Loop* l : loops_) {
    if (!l->ready().running.load(std::memory_order_relaxed)) start(*l);
  }
  net::ReadyConnections* pool = loop.ready().pool;
  if (!take) return std::nullopt;
  std::optional<net::Stream> taken;
  if (pool) taken = pool->take();
  loop.counts().readyConnection(taken ? metrics::Ready::taken : metrics::Ready::missed);
  return taken;
}

void ReadyPools::askingEnds(net::Loop& loop) {
  net::Loop::ReadySlot& slot = loop.ready();
  if (--slot.asking == 0 && slot.pool) slot.pool->quiet();
}

}  // namespace korvel
