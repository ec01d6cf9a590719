// HTTP/2 to the gateway: many tunnels as streams of one connection, each
// opened by a CONNECT request. libnghttp2 keeps the protocol's state and
// frames; this module feeds it what the connection reads
// (nghttp2_session_mem_recv), writes what it has to send
// (nghttp2_session_mem_send), and ties each stream to its tunnel.
//
// One loop's sessions live in its Sessions (net/loop.hpp owns it), so a
// session, its connection and all its tunnels are on one thread:
// - a session is opened at the loop's first tunnel, and a second one once
//   the gateway's SETTINGS_MAX_CONCURRENT_STREAMS is reached on the first;
// - on GOAWAY no new stream goes on it, its open streams finish, and it
//   closes once they have;
// - it closes after kIdleSession without tunnels;
// - when its connection breaks, every tunnel on it ends at once (the price
//   of sharing one connection), and the next tunnel opens a new session.
//
// A Tunnel is the gateway side of one client connection carried as a
// stream. Its client's connection owns it (relay/h2_tunnel.cpp); it holds
// its session, and its stream never outlives it: a tunnel that goes with its
// stream still open resets the stream.
#pragma once

#include <coroutine>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/asio.hpp"
#include "net/deadline.hpp"
#include "net/event.hpp"
#include "net/h2_flow.hpp"
#include "net/stream.hpp"

struct nghttp2_session;

namespace korvel::http {
class H2Connect;
}

namespace korvel::net {
class Loop;
}

namespace korvel::net::h2 {

class Session;
class Sessions;
struct SessionCallbacks;

// How long a session stays open without tunnels.
inline constexpr auto kIdleSession = std::chrono::seconds(60);
// The most one header block (a response's) may decode to: past it the
// session ends, as for any other broken or hostile gateway.
inline constexpr std::size_t kMaxHeaderBlock = 64 * 1024;
// What a tunnel's client may have read ahead of the gateway's flow control.
inline constexpr std::size_t kSendBuffer = 64 * 1024;

// RST_STREAM codes a tunnel sends.
enum class Reset : std::uint32_t { cancel = 0x8, connectError = 0xa };

class Tunnel {
 public:
  Tunnel() = default;
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;
  // Leaves the session: a stream still open is reset (CANCEL before the
  // gateway's answer, CONNECT_ERROR after it), what it held is handed back
  // to the session's windows.
  ~Tunnel() { leave(); }

  // Opens the stream on session with request's header block; false when
  // the session takes no new stream after all. request must stay until
  // requestSent() (or the tunnel's end); its token is wiped as soon as the
  // header block is out.
  bool open(std::shared_ptr<Session> session, http::H2Connect& request);
  // The header block (and with it the token) is out, or never will be.
  bool requestSent() const { return requestSent_; }

  // What has happened; changed() is notified at every change (one waiter).
  Event& changed() { return changed_; }
  int status() const { return status_; }             // the final :status, 0 until it came
  bool closed() const { return closed_; }            // the stream is over, one way or another
  bool refused() const { return refused_; }          // the gateway did not process it: safe to ask again
  bool broken() const { return broken_; }            // reset by the gateway, or its session broke
  bool remoteEnded() const { return remoteEnded_; }  // END_STREAM from the gateway
  // The session broke before the gateway had sent anything: the gateway
  // does not speak HTTP/2, which is a failed dial.
  bool sessionFailedEarly() const { return failedEarly_; }
  const std::string& failure() const { return failure_; }  // why the session broke

  // --- Gateway -> client.
  // The bytes received and not yet taken; takes them.
  std::string takeReceived();
  bool hasReceived() const { return !received_.empty(); }
  // n bytes taken were written to the client: the stream's window opens
  // by that much.
  void written(std::size_t n);

  // --- Client -> gateway.
  // Room in the send buffer; space(n) gives where to put up to room()
  // bytes, added(n) says how many were put there.
  std::size_t room() const { return kSendBuffer - (sendEnd_ - sendBegin_); }
  char* space();
  void added(std::size_t n);
  // Gives the send buffer back when it is empty.
  void trim() {
    if (sendBegin_ == sendEnd_) {
      send_.reset();
      sendBegin_ = sendEnd_ = 0;
    }
  }
  // The client's end of data: END_STREAM once what is buffered is out.
  void endSending();
  // Resets the stream with code, now.
  void reset(Reset code);

  // co_await newsOrEnd(tunnel) in a lean task: resumes once the stream
  // has received bytes, or the gateway's end, or the stream has closed.
  class newsOrEnd {
   public:
    explicit newsOrEnd(Tunnel& t) : t_(t) {}
    bool await_ready() const noexcept { return t_.hasReceived() || t_.remoteEnded_ || t_.closed_; }
    void await_suspend(std::coroutine_handle<> task) noexcept { t_.newsWaiter_ = task; }
    void await_resume() const noexcept {}

   private:
    Tunnel& t_;
  };

  // co_await roomOrEnd(tunnel) in a lean task: resumes once there is room
  // in the send buffer, or the stream has closed.
  class roomOrEnd {
   public:
    explicit roomOrEnd(Tunnel& t) : t_(t) {}
    bool await_ready() const noexcept { return t_.closed_ || t_.room() > 0; }
    void await_suspend(std::coroutine_handle<> task) noexcept { t_.roomWaiter_ = task; }
    void await_resume() const noexcept {}

   private:
    Tunnel& t_;
  };

 private:
  friend class Session;
  friend struct SessionCallbacks;
  void leave();
  void wakeRoomWaiter() { wake(roomWaiter_); }
  // Something happened that the tunnel's tasks act on.
  void notify() {
    changed_.notify();
    wake(newsWaiter_);
  }
  // Resumes a task parked in waiter, from the loop.
  void wake(std::coroutine_handle<>& waiter);
  // The header block is out, or never will be: the token's copy goes.
  void headerBlockOut();
  bool listed() const { return listed_; }

  std::shared_ptr<Session> session_;
  http::H2Connect* request_ = nullptr;  // until its header block is out
  std::int32_t id_ = -1;
  bool listed_ = false;     // on its session's list: the stream is open
  Tunnel* prev_ = nullptr;  // the session's list of tunnels
  Tunnel* next_ = nullptr;

  int status_ = 0;
  bool requestSent_ = false;
  bool closed_ = false;
  bool refused_ = false;
  bool broken_ = false;
  bool remoteEnded_ = false;
  bool failedEarly_ = false;
  bool sendEnded_ = false;
  bool deferred_ = false;  // the library waits for bytes to send
  std::string failure_;

  std::string received_;
  std::unique_ptr<char[]> send_;  // only while bytes are in it
  std::uint32_t sendBegin_ = 0;
  std::uint32_t sendEnd_ = 0;
  std::coroutine_handle<> roomWaiter_;  // client -> gateway, waiting for room
  std::coroutine_handle<> newsWaiter_;  // gateway -> client, waiting for bytes or the end
  Event changed_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Loop& loop, Sessions& owner, Stream connection);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Sends the connection preface and our settings, and starts reading.
  void start();
  // A new stream may go on it: it is open, has had no GOAWAY, and is below
  // the gateway's limit of concurrent streams.
  bool takes() const;
  bool dead() const { return dead_; }

 private:
  friend class Tunnel;
  friend class Sessions;
  friend struct SessionCallbacks;

  // Writes what the library has to send: at once as far as the socket takes
  // it, the rest from a task of its own.
  void flush();
  awaitable<void> writeRest(std::shared_ptr<Session> self);
  awaitable<void> readLoop(std::shared_ptr<Session> self);
  // The connection broke, or the gateway broke the protocol: every tunnel
  // ends, and the loop forgets the session.
  void fail(std::string why);
  // No tunnel is left on it: closed now when it is draining, else after
  // kIdleSession.
  void emptied();
  void closeGracefully();
  void add(Tunnel& t);
  void remove(Tunnel& t);
  // n bytes were written to their client or dropped: windows handed back.
  void consumed(Tunnel& t, std::size_t n);
  // Empties the write buffer, wiping it when it held the token.
  void wipeOut();

  Loop& loop_;
  Sessions& owner_;
  Stream conn_;
  nghttp2_session* session_ = nullptr;
  FlowBudget budget_;
  Tunnel* tunnels_ = nullptr;
  unsigned count_ = 0;  // tunnels on it
  bool started_ = false;
  bool dead_ = false;
  bool draining_ = false;        // GOAWAY received or sent: no new streams
  bool heard_ = false;           // the gateway has sent a frame
  bool writing_ = false;         // writeRest runs
  bool outSecret_ = false;       // out_ holds a header block that carries the token
  std::size_t headerBlock_ = 0;  // the header block being received, decoded
  int blockStatus_ = 0;          // its :status
  std::string out_;              // what is being written
  std::size_t outBegin_ = 0;
  std::unique_ptr<char[]> in_;  // the read buffer
  asio::steady_timer idle_;
};

// One loop's sessions, and the loop's memory of a gateway that did not
// pick HTTP/2.
class Sessions {
 public:
  explicit Sessions(Loop& loop);
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;
  ~Sessions();

  // A session that takes a new stream, if there is one.
  std::shared_ptr<Session> usable() const;
  // A new session on connection (whose handshake picked h2, or a plain
  // connection for h2c), started.
  std::shared_ptr<Session> add(Stream connection);

  // One tunnel at a time dials a new session; the others wait for it.
  bool opening() const { return opening_; }
  void openingBegins() { opening_ = true; }
  // The dial is over (the session, when it made one, is added already);
  // why, when it failed, for the waiters.
  void openingEnds(std::string failure);
  // Waits until the dial in progress is over; its failure, when it failed.
  awaitable<std::string> opened();

  // The gateway picked HTTP/1.1 on this loop's last dial that offered h2:
  // tunnels go as they would without HTTP/2 for a while (kIdleSession),
  // then a dial offers it again.
  void pickedHttp1();
  bool knownHttp1() const;

  // How long an idle session stays; tests shorten it.
  std::chrono::milliseconds idleTime{std::chrono::duration_cast<std::chrono::milliseconds>(kIdleSession)};

 private:
  friend class Session;
  void forget(Session& s);

  Loop& loop_;
  std::vector<std::shared_ptr<Session>> sessions_;
  bool opening_ = false;
  std::string openFailure_;
  asio::steady_timer openedTimer_;
  Clock::time_point http1Until_{};
};

}  // namespace korvel::net::h2
