// Kernel pipes for splice(2), kept in a small pool per event loop (Loop). A transfer
// takes a pipe while bytes flow and gives it back once the pipe is drained,
// so an idle connection holds no pipe, only its sockets.
#pragma once

#include <cstddef>
#include <vector>

namespace korvel::net {

struct Pipe {
  int read = -1;
  int write = -1;
  explicit operator bool() const { return read >= 0; }
};

class PipePool {
 public:
  static constexpr std::size_t kKeep = 16;
  static constexpr int kPipeBytes = 1 << 18;

  // An empty pipe, or an invalid one when none can be made (out of descriptors).
  Pipe take();
  // Takes back an empty pipe.
  void give(Pipe pipe);
  // For a pipe that still holds bytes: they are dropped with it.
  static void discard(Pipe pipe);

  PipePool();
  PipePool(const PipePool&) = delete;
  PipePool& operator=(const PipePool&) = delete;
  ~PipePool();

 private:
  std::vector<Pipe> free_;
};

}  // namespace korvel::net
