// The synchronous steps that move bytes from one connection to another, plain
// TCP or TLS. Each call moves what it can without blocking and says what to
// wait for next, so the loop around it can live in whichever task drives the
// copy. The TCP/TLS difference stays in here: splice between two TCP
// sockets, one buffer in memory when either end speaks TLS.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <system_error>

#include "net/pipe_pool.hpp"

namespace korvel::net {

inline constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// What a copy moved and how it ended.
struct CopyResult {
  std::error_code readError;  // eof when the source ended normally
  std::error_code writeError;
  std::uint64_t bytes = 0;
};

// waitRead and waitWrite: the source readable, the destination writable. A
// TLS call may need the other readiness of its own connection (a read that
// must first write, a write that must first read): waitSourceWritable and
// waitDestinationReadable.
enum class Step : unsigned char {
  more,
  waitRead,
  waitWrite,
  waitSourceWritable,
  waitDestinationReadable,
  done,
  fallBack
};

// One end of a copy: its socket, and its TLS session when it speaks TLS.
struct End {
  End(int fd, SSL* ssl = nullptr) : fd(fd), ssl(ssl) {}
  int fd;
  SSL* ssl;
};

// A pipe borrowed from a loop's pool; returned when empty, dropped when not.
// One still held when the lease ends is closed with what it holds.
class PipeLease {
 public:
  PipeLease() = default;
  PipeLease(const PipeLease&) = delete;
  PipeLease& operator=(const PipeLease&) = delete;
  ~PipeLease() {
    if (pipe_) PipePool::discard(pipe_);
  }
  bool acquire(PipePool& pool);
  void giveBack(PipePool& pool);
  const Pipe& pipe() const { return pipe_; }
  std::size_t held = 0;  // bytes in the pipe

 private:
  Pipe pipe_;
};

// Bytes read into memory and not yet written on. The memory exists only
// while data flows, never across an idle wait.
struct BufferLease {
  std::unique_ptr<char[]> buf;
  // Within the buffer's 64 KiB: halves of a word, so that the lease, which
  // every direction's frame keeps, takes three words.
  std::uint32_t begin = 0;
  std::uint32_t held = 0;
  // The wait a fill ended on after it had read bytes: taken as soon as
  // they are written, without a read that would only say the same again.
  Step dry = Step::more;
};

// Fills the pipe from in or drains it into out, once; the pipe is taken from
// pool and given back to it when it runs dry. fallBack, having moved nothing
// more, when no pipe can be had, so the caller copies through memory.
Step spliceStep(PipePool& pool, int in, int out, std::uint64_t limit, PipeLease& lease, CopyResult& result);

// The same through a buffer in memory, for any two ends. A TLS source fills
// the buffer from as many records as are at hand (a record is at most
// 16 KiB), so the other side gets fewer, larger writes.
Step bufferStep(End in, End out, std::uint64_t limit, BufferLease& lease, CopyResult& result);

// Writes what it can of data to out without blocking; waitWrite (or, for
// TLS, waitDestinationReadable) when it must wait, done (with writeError
// set) on an error. A TLS write that waited is retried with the same data.
Step sendStep(End out, const char*& data, std::size_t& size, CopyResult& result);

// Sends a TLS close_notify on out, once: more when it is out (or cannot be
// sent at all), waitWrite when the socket is full. The peer's own alert is
// never waited for.
Step closeNotifyStep(End out);

}  // namespace korvel::net
