#include "net/pipe_pool.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace korvel::net {

PipePool::PipePool() {
  // Room for every pipe kept, so that giving one back, which happens in
  // destructors, never allocates.
  free_.reserve(kKeep);
}

Pipe PipePool::take() {
  if (!free_.empty()) {
    Pipe p = free_.back();
    free_.pop_back();
    return p;
  }
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return {};
  // Larger pipes move more per splice call; when the per-user pipe budget is
  // spent the kernel refuses and the default size stays, which still works.
  fcntl(fds[1], F_SETPIPE_SZ, kPipeBytes);
  return Pipe{fds[0], fds[1]};
}

void PipePool::give(Pipe pipe) {
  if (!pipe) return;
  if (free_.size() < free_.capacity() && free_.size() < kKeep) {
    free_.push_back(pipe);
  } else {
    discard(pipe);
  }
}

void PipePool::discard(Pipe pipe) {
  if (!pipe) return;
  close(pipe.read);
  close(pipe.write);
}

PipePool::~PipePool() {
  for (Pipe p : free_) discard(p);
}

}  // namespace korvel::net
