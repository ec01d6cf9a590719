// One direction of a tunnel as a task of its own: copy until the source
// ends, then half-close the destination so the end of data passes across
// without cutting the other way.
#pragma once

#include "net/buffered_reader.hpp"
#include "net/stream.hpp"

namespace korvel::net {

// Told once, when a direction has finished and half-closed its destination.
class OneWayDone {
 public:
  virtual void oneWayDone() = 0;

 protected:
  ~OneWayDone() = default;
};

// Starts the direction on the calling loop and returns at once. src, dst and
// done must outlive it. Between two plain TCP sockets it runs as a lean task,
// so that an idle tunnel keeps little more than its two pending waits.
void startOneWay(const asio::any_io_executor& ex, BufferedReader& src, Stream& dst, OneWayDone& done);

}  // namespace korvel::net
