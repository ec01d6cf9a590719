// One direction of a connection pair as a task of its own: copy until the
// source ends (or a limit is reached), then, for a tunnel, half-close the
// destination so the end of data passes across without cutting the other
// way. Tunnels run two of them; forward mode's copies run on the same one.
#pragma once

#include "net/buffered_reader.hpp"
#include "net/copy.hpp"
#include "net/stream.hpp"

namespace korvel::net {

// Told once, when a direction has finished (and half-closed its destination
// if asked to), with what it moved and how it ended.
class OneWayDone {
 public:
  virtual void oneWayDone(const CopyResult& result) = 0;

 protected:
  ~OneWayDone() = default;
};

// Starts the direction on the calling loop and returns at once. src, dst and
// done must outlive it. It copies first what src has read ahead, then its
// stream, until the source ends, an error occurs or limit bytes have been
// copied; bytes read ahead past the limit are dropped. Between two plain TCP
// sockets it runs as a lean task, so that an idle tunnel keeps little more
// than its two pending waits.
void startOneWay(const asio::any_io_executor& ex, BufferedReader& src, Stream& dst, OneWayDone& done,
                 std::uint64_t limit = kUnlimited, bool halfClose = true);

}  // namespace korvel::net
