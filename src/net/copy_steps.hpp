// The synchronous steps that move bytes between two plain TCP sockets. Each
// call moves what it can without blocking and says what to wait for next,
// so the loop around it can live in whichever task drives the copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/copy.hpp"
#include "net/pipe_pool.hpp"

namespace korvel::net {

enum class Step { more, waitRead, waitWrite, done, fallBack };

// A pipe borrowed from this thread's pool; returned when empty, dropped when not.
class PipeLease {
 public:
  PipeLease() = default;
  PipeLease(const PipeLease&) = delete;
  PipeLease& operator=(const PipeLease&) = delete;
  ~PipeLease() { giveBack(); }
  bool acquire();
  void giveBack();
  const Pipe& pipe() const { return pipe_; }
  std::size_t held = 0;  // bytes in the pipe

 private:
  Pipe pipe_;
};

// Bytes read into memory and not yet written on. The memory exists only
// while data flows, never across an idle wait.
struct BufferLease {
  std::unique_ptr<char[]> buf;
  std::size_t begin = 0;
  std::size_t held = 0;
};

// Fills the pipe from in or drains it into out, once. fallBack, having moved
// nothing more, when no pipe can be had, so the caller copies through memory.
Step spliceStep(int in, int out, std::uint64_t limit, PipeLease& lease, CopyResult& result);

// The same through a buffer in memory.
Step bufferStep(int in, int out, std::uint64_t limit, BufferLease& lease, CopyResult& result);

// Writes what it can of data to out without blocking; waitWrite when the
// socket is full, done (with writeError set) on an error.
Step sendStep(int out, const char*& data, std::size_t& size, CopyResult& result);

}  // namespace korvel::net
