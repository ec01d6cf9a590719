#include "net/h2_session.hpp"

#include <nghttp2/nghttp2.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "http/h2_connect.hpp"
#include "net/loop.hpp"
#include "net/tls_io.hpp"

namespace korvel::net::h2 {

namespace {

// The most gathered into one write: frames queue in the library meanwhile.
constexpr std::size_t kWriteChunk = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
// Assumed of a gateway until its SETTINGS say otherwise.
constexpr std::uint32_t kAssumedStreams = 100;
// Between two round trips measured for the windows.
constexpr auto kRoundTripGap = std::chrono::milliseconds(20);
// Our PINGs' opaque data, told apart from the gateway's own.
constexpr std::uint8_t kRoundTripPing[8] = {'k', 'o', 'r', 'v', 'e', 'l', 'r', 't'};
// The last stream id a client may use is 2^31 - 1.
constexpr std::int32_t kLastStreamId = 0x7fffffff;

Tunnel* tunnelOf(nghttp2_session* s, std::int32_t id) {
  return static_cast<Tunnel*>(nghttp2_session_get_stream_user_data(s, id));
}

std::string libraryError(std::string_view what, long code) {
  return "http2: " + std::string(what) + ": " + nghttp2_strerror(static_cast<int>(code));
}

}  // namespace

// The library's callbacks, each told which session it is for.
struct SessionCallbacks {
  static Session& of(void* user) { return *static_cast<Session*>(user); }

  static int beginHeaders(nghttp2_session*, const nghttp2_frame*, void* user) {
    Session& self = of(user);
    self.headerBlock_ = 0;
    self.blockStatus_ = 0;
    return 0;
  }

  static int header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                    std::size_t nameLen, const std::uint8_t* value, std::size_t valueLen, std::uint8_t,
                    void* user) {
    Session& self = of(user);
    // Counted as decoded, with each field's overhead as HPACK counts it, so
    // that a block that is small on the wire but huge once decoded (fields
    // repeated from the table) ends the session as a huge block does.
    self.headerBlock_ += nameLen + valueLen + 32;
    if (self.headerBlock_ > kMaxHeaderBlock) return NGHTTP2_ERR_CALLBACK_FAILURE;
    if (frame->hd.type == NGHTTP2_HEADERS && nameLen == 7 && std::memcmp(name, ":status", 7) == 0 &&
        valueLen == 3) {
      int status = 0;
      for (std::size_t i = 0; i < 3; ++i) {
        if (value[i] < '0' || value[i] > '9') return 0;  // the library refuses the response itself
        status = status * 10 + (value[i] - '0');
      }
      self.blockStatus_ = status;
    }
    return 0;
  }

  static int frameReceived(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
    Session& self = of(user);
    self.heard_ = true;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA: {
        Tunnel* t = tunnelOf(s, frame->hd.stream_id);
        if (!t) break;
        // Interim answers (1xx) are never the answer: the final one after them is.
        if (frame->hd.type == NGHTTP2_HEADERS && self.blockStatus_ >= 200 && t->status_ == 0) {
          t->status_ = self.blockStatus_;
          t->notify();
        }
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
          t->remoteEnded_ = true;
          t->notify();
        }
        break;
      }
      case NGHTTP2_GOAWAY:
        // Streams above its last id are closed by the library as refused.
        self.draining_ = true;
        break;
      case NGHTTP2_PING:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) && self.measuring_ &&
            std::memcmp(frame->ping.opaque_data, kRoundTripPing, 8) == 0) {
          self.measuring_ = false;
          self.measured_ = true;
        }
        break;
      default:
        break;
    }
    return 0;
  }

  static int dataChunk(nghttp2_session* s, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                       std::size_t len, void* user) {
    Session& self = of(user);
    Tunnel* t = tunnelOf(s, id);
    if (!t) {
      // A stream its tunnel has left: dropped, and its windows open again.
      nghttp2_session_consume(s, id, len);
      return 0;
    }
    t->receive(reinterpret_cast<const char*>(data), len);
    if (!self.measuring_) self.startRoundTrip();
    t->roundTrip_ += len;
    if (const std::size_t back = self.budget_.arrived(len)) nghttp2_session_consume_connection(s, back);
    t->notify();
    return 0;
  }

  static int streamClosed(nghttp2_session* s, std::int32_t id, std::uint32_t code, void* user) {
    Session& self = of(user);
    Tunnel* t = tunnelOf(s, id);
    if (!t) return 0;
    nghttp2_session_set_stream_user_data(s, id, nullptr);
    t->closed_ = true;
    if (code == NGHTTP2_REFUSED_STREAM && t->status_ == 0) {
      t->refused_ = true;
    } else if (code != NGHTTP2_NO_ERROR || !t->remoteEnded_) {
      t->broken_ = true;
    }
    t->headerBlockOut();
    t->wakeRoomWaiter();
    t->notify();
    self.remove(*t);
    return 0;
  }

  static int frameSent(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    // Told once its bytes are out of the library (at its next mem_send):
    // the write buffers they went into are marked already.
    --of(user).secretsPending_;
    if (Tunnel* t = tunnelOf(s, frame->hd.stream_id)) t->headerBlockOut();
    return 0;
  }

  static int frameNotSent(nghttp2_session* s, const nghttp2_frame* frame, int, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    --of(user).secretsPending_;
    if (Tunnel* t = tunnelOf(s, frame->hd.stream_id)) t->headerBlockOut();
    return 0;
  }

  // What a stream sends: what its client has sent, as the gateway's flow
  // control lets it go; END_STREAM once the client's end of data is reached.
  static ssize_t readData(nghttp2_session* s, std::int32_t id, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source*, void*) {
    Tunnel* t = tunnelOf(s, id);
    if (!t) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    const std::size_t have = t->sendEnd_ - t->sendBegin_;
    if (have == 0) {
      if (t->sendEnded_) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      t->deferred_ = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    const std::size_t n = std::min(have, length);
    std::memcpy(buf, t->send_.get() + t->sendBegin_, n);
    t->sendBegin_ += static_cast<std::uint32_t>(n);
    if (t->sendBegin_ == t->sendEnd_) {
      // Drained: an idle tunnel keeps no send buffer.
      t->send_.reset();
      t->sendBegin_ = t->sendEnd_ = 0;
      if (t->sendEnded_) *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    t->wakeRoomWaiter();
    return static_cast<ssize_t>(n);
  }
};

// --- Tunnel.

bool Tunnel::open(std::shared_ptr<Session> session, http::H2Connect& request) {
  if (!session->takes()) return false;
  nghttp2_data_provider provider{};
  provider.read_callback = SessionCallbacks::readData;
  const auto& fields = request.fields();
  const std::int32_t id =
      nghttp2_submit_request(session->session_, nullptr, fields.data(), fields.size(), &provider, this);
  if (id < 0) {
    session->draining_ = true;  // out of stream ids, say: the next tunnel takes a new session
    return false;
  }
  id_ = id;
  request_ = &request;
  ++session->secretsPending_;
  session_ = std::move(session);
  session_->add(*this);
  session_->flush();
  return true;
}

void Tunnel::headerBlockOut() {
  requestSent_ = true;
  if (request_) request_->wipe();
  request_ = nullptr;
}

void Tunnel::receive(const char* data, std::size_t len) {
  unwritten_ += len;
  while (len > 0) {
    if (!tail_ || tail_->end == kBlock) {
      auto block = std::unique_ptr<Block>(new Block);  // its bytes left as they are: written over at once
      Block* b = block.get();
      if (tail_) {
        tail_->next = std::move(block);
      } else {
        head_ = std::move(block);
      }
      tail_ = b;
    }
    const std::size_t n = std::min<std::size_t>(len, kBlock - tail_->end);
    std::memcpy(tail_->data + tail_->end, data, n);
    tail_->end += static_cast<std::uint32_t>(n);
    data += n;
    len -= n;
  }
}

void Tunnel::written(std::size_t n) {
  unwritten_ -= n;
  head_->begin += static_cast<std::uint32_t>(n);
  if (head_->begin == head_->end) {
    head_ = std::move(head_->next);
    if (!head_) tail_ = nullptr;
  }
  if (session_) session_->consumed(*this, n);
}

char* Tunnel::space() {
  if (!send_) {
    send_ = std::make_unique_for_overwrite<char[]>(kSendBuffer);
    sendBegin_ = sendEnd_ = 0;
  } else if (sendBegin_ > 0) {
    std::memmove(send_.get(), send_.get() + sendBegin_, sendEnd_ - sendBegin_);
    sendEnd_ -= sendBegin_;
    sendBegin_ = 0;
  }
  return send_.get() + sendEnd_;
}

void Tunnel::added(std::size_t n) {
  sendEnd_ += static_cast<std::uint32_t>(n);
  if (session_ && listed() && deferred_) {
    deferred_ = false;
    nghttp2_session_resume_data(session_->session_, id_);
  }
  if (session_) session_->flush();
}

void Tunnel::endSending() {
  sendEnded_ = true;
  added(0);
}

void Tunnel::reset(Reset code) {
  if (session_ && listed() && !session_->dead_) {
    nghttp2_submit_rst_stream(session_->session_, NGHTTP2_FLAG_NONE, id_, static_cast<std::uint32_t>(code));
    nghttp2_session_set_stream_user_data(session_->session_, id_, nullptr);
    session_->remove(*this);
    session_->flush();
  }
  closed_ = true;
  wakeRoomWaiter();
  notify();
}

void Tunnel::leave() {
  if (!session_) return;
  // A stream left open here has lost its client: before the answer, the
  // request is cancelled; after it, the tunnel is.
  if (listed()) reset(status_ == 0 ? Reset::cancel : Reset::connectError);
  if (unwritten_ > 0) {
    session_->consumed(*this, unwritten_);
    unwritten_ = 0;
    // Block by block: a long list must not recurse as it goes.
    while (head_) head_ = std::move(head_->next);
    tail_ = nullptr;
  }
  session_.reset();
}

void Tunnel::wake(std::coroutine_handle<>& waiter) {
  if (!waiter || !session_) return;
  std::coroutine_handle<> task = std::exchange(waiter, nullptr);
  // Never inside the library's call that made the room: the task resumes
  // from the loop.
  asio::post(session_->loop_, [task] { task.resume(); });
}

// --- Session.

Session::Session(Loop& loop, Sessions& owner, Stream connection)
    : loop_(loop), owner_(owner), conn_(std::move(connection)), idle_(loop) {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, SessionCallbacks::beginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, SessionCallbacks::header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, SessionCallbacks::frameReceived);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, SessionCallbacks::dataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, SessionCallbacks::streamClosed);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, SessionCallbacks::frameSent);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cb, SessionCallbacks::frameNotSent);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Windows are handed back by us: a stream's only as its client takes the
  // bytes (h2_flow.hpp).
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_peer_max_concurrent_streams(opt, kAssumedStreams);
  // Closed streams are forgotten at once: nothing here uses priorities.
  nghttp2_option_set_no_closed_streams(opt, 1);
  nghttp2_session_client_new2(&session_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
}

Session::~Session() {
  if (session_) nghttp2_session_del(session_);
  wipeOut();
}

void Session::start() {
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxHeaderBlock)},
  };
  // No SETTINGS_NO_RFC7540_PRIORITIES: with it, both sides fall back to the
  // extensible priorities' default (urgency 3, not incremental), under which
  // nghttp2 (ours, and nghttpx's) sends the streams one after another, and a
  // short tunnel's echo waited seconds behind four bulk ones on its session
  // (p99 5.7 s, against 34 ms over HTTP/1.1). The older scheme's default
  // weights share the connection between the streams.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  in_ = std::make_unique_for_overwrite<char[]>(kReadChunk);
  asio::co_spawn(loop_, readLoop(shared_from_this()), asio::detached);
  flush();
}

bool Session::takes() const {
  if (dead_ || draining_) return false;
  if (nghttp2_session_get_next_stream_id(session_) >= static_cast<std::uint32_t>(kLastStreamId)) return false;
  const std::uint32_t limit =
      nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  return count_ < limit;
}

void Session::startRoundTrip() {
  const Clock::time_point now = Clock::now();
  if (now - lastMeasured_ < kRoundTripGap) return;
  if (nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, kRoundTripPing) != 0) return;
  measuring_ = true;
  lastMeasured_ = now;
  for (Tunnel* t = tunnels_; t; t = t->next_) t->roundTrip_ = 0;
}

void Session::growWindows() {
  measured_ = false;
  bool grew = false;
  for (Tunnel* t = tunnels_; t; t = t->next_) {
    const std::int32_t grown = grownWindow(t->window_, t->roundTrip_, t->unwritten_);
    if (grown == t->window_) continue;
    // The increase goes out as a WINDOW_UPDATE of the stream.
    if (nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, t->id_, grown) == 0) {
      t->window_ = grown;
      grew = true;
    }
  }
  // A window that grew may have to grow again: the next round trip is
  // measured at once, the others kRoundTripGap apart.
  lastMeasured_ = grew ? Clock::time_point{} : Clock::now();
}

void Session::add(Tunnel& t) {
  t.next_ = tunnels_;
  t.prev_ = nullptr;
  if (tunnels_) tunnels_->prev_ = &t;
  tunnels_ = &t;
  t.listed_ = true;
  ++count_;
  idle_.cancel();
}

void Session::remove(Tunnel& t) {
  if (!t.listed_) return;
  if (t.prev_) t.prev_->next_ = t.next_;
  if (t.next_) t.next_->prev_ = t.prev_;
  if (tunnels_ == &t) tunnels_ = t.next_;
  t.prev_ = t.next_ = nullptr;
  t.listed_ = false;
  if (--count_ == 0) emptied();
}

void Session::consumed(Tunnel& t, std::size_t n) {
  if (dead_ || n == 0) return;
  if (t.listed_) nghttp2_session_consume_stream(session_, t.id_, n);
  if (const std::size_t back = budget_.left(n)) nghttp2_session_consume_connection(session_, back);
  flush();
}

void Session::emptied() {
  if (dead_) return;
  // Never from inside the library's own call: the timer's handler runs from the loop.
  idle_.expires_after(draining_ ? std::chrono::milliseconds(0) : owner_.idleTime);
  idle_.async_wait([weak = weak_from_this()](std::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->dead_ || self->count_ > 0) return;
    self->closeGracefully();
  });
}

void Session::closeGracefully() {
  draining_ = true;
  // GOAWAY, after which the library wants neither to read nor to write, and
  // flush closes the connection once it is out.
  nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  flush();
}

void Session::wipeOut() {
  if (outSecret_) OPENSSL_cleanse(out_.data(), out_.size());
  outSecret_ = false;
  out_.clear();
  outBegin_ = 0;
  // A session that has been busy gives its largest buffer back.
  if (out_.capacity() > 2 * kWriteChunk) std::string().swap(out_);
}

void Session::flush() {
  // A loop that has stopped runs nothing more: its tasks are being destroyed.
  if (dead_ || writing_ || loop_.stopped()) return;
  for (;;) {
    while (out_.size() < kWriteChunk) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        fail(libraryError("send", n));
        return;
      }
      if (n == 0) break;
      // A header block with the token may be among these bytes until the
      // library says it is out: the buffer is wiped once written.
      if (secretsPending_ > 0) outSecret_ = true;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (out_.empty()) {
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        fail("http2: session closed");
      }
      return;
    }
    while (outBegin_ < out_.size()) {
      const char* p = out_.data() + outBegin_;
      const std::size_t left = out_.size() - outBegin_;
      TlsIo r{TlsIo::done};
      if (conn_.isTls()) {
        r = tlsWrite(conn_.ssl(), p, left);
      } else {
        const ssize_t n = ::send(conn_.fd(), p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
          r.bytes = static_cast<std::size_t>(n);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
          r.status = TlsIo::wantWrite;
        } else {
          r.status = TlsIo::failed;
          r.error = std::error_code(errno, std::system_category());
        }
      }
      if (r.status == TlsIo::done) {
        outBegin_ += r.bytes;
        continue;
      }
      if (r.waits()) {
        writing_ = true;
        asio::co_spawn(loop_, writeRest(shared_from_this()), asio::detached);
        return;
      }
      fail("http2: write: " + r.error.message());
      return;
    }
    wipeOut();
  }
}

// The session is kept for as long as the task runs by its (unnamed) parameter.
awaitable<void> Session::writeRest(std::shared_ptr<Session>) {
  // A TLS write that waited is retried with the same bytes, as OpenSSL needs.
  const std::error_code ec = co_await conn_.writeAll(out_.data() + outBegin_, out_.size() - outBegin_);
  writing_ = false;
  if (ec) {
    fail("http2: write: " + ec.message());
    co_return;
  }
  wipeOut();
  flush();
}

awaitable<void> Session::readLoop(std::shared_ptr<Session>) {
  while (!dead_) {
    auto [ec, n] = co_await conn_.readSome(in_.get(), kReadChunk);
    if (dead_) break;
    if (ec) {
      fail(ec == asio::error::eof ? std::string("http2: connection closed by the gateway")
                                  : "http2: read: " + ec.message());
      break;
    }
    const ssize_t used = nghttp2_session_mem_recv(session_, reinterpret_cast<std::uint8_t*>(in_.get()), n);
    if (used < 0) {
      // A gateway that broke the protocol, or a hostile one: told why when
      // the socket takes it at once, and the session ends.
      nghttp2_session_terminate_session(
          session_, used == NGHTTP2_ERR_FLOODED ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
      flush();
      fail(libraryError("receive", used));
      break;
    }
    if (measured_) growWindows();
    flush();
    // A full read says more is waiting: the loop's other tasks (this
    // session's tunnels writing to their clients among them) run first.
    if (n == kReadChunk) co_await asio::post(loop_, asio::use_awaitable);
  }
}

void Session::fail(std::string why) {
  if (dead_) return;
  dead_ = true;
  idle_.cancel();
  const bool early = !heard_;
  while (Tunnel* t = tunnels_) {
    nghttp2_session_set_stream_user_data(session_, t->id_, nullptr);
    t->closed_ = true;
    t->broken_ = true;
    t->failedEarly_ = early;
    t->failure_ = why;
    t->headerBlockOut();
    t->wakeRoomWaiter();
    t->notify();
    tunnels_ = t->next_;
    t->prev_ = t->next_ = nullptr;
    t->listed_ = false;
  }
  count_ = 0;
  // Whatever waits on the connection ends; the session, its owner, closes it.
  conn_.stop();
  owner_.forget(*this);
}

// --- Sessions.

Sessions::Sessions(Loop& loop) : loop_(loop), openedTimer_(loop, Clock::time_point::max()) {}

Sessions::~Sessions() = default;

std::shared_ptr<Session> Sessions::usable(const Session* besides) const {
  for (const auto& s : sessions_) {
    if (s.get() != besides && s->takes()) return s;
  }
  return nullptr;
}

std::shared_ptr<Session> Sessions::add(Stream connection) {
  auto s = std::make_shared<Session>(loop_, *this, std::move(connection));
  sessions_.push_back(s);
  loop_.counts().h2Sessions.add(1);
  s->start();
  return s;
}

void Sessions::forget(Session& s) {
  if (std::erase_if(sessions_, [&](const std::shared_ptr<Session>& p) { return p.get() == &s; }) > 0) {
    loop_.counts().h2Sessions.add(-1);
  }
}

void Sessions::openingEnds(std::string failure) {
  opening_ = false;
  openFailure_ = std::move(failure);
  openedTimer_.cancel();
  openedTimer_.expires_at(Clock::time_point::max());
}

awaitable<std::string> Sessions::opened() {
  while (opening_) {
    co_await openedTimer_.async_wait(nothrow);
  }
  co_return openFailure_;
}

void Sessions::pickedHttp1() { http1Until_ = Clock::now() + idleTime; }

bool Sessions::knownHttp1() const { return Clock::now() < http1Until_; }

}  // namespace korvel::net::h2
