// The logger's queue and its writer thread. Callers (event loops among them)
// only format a line and append it under a short lock; the one thread that
// writes to the descriptor is the only one that can be held up by it.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

#include "log/logger.hpp"

namespace korvel::log {

struct detail::LogQueue {
  int fd;
  std::size_t maxBytes;
  std::mutex mu;
  std::condition_variable wake;     // the writer: lines, drops or the end
  std::condition_variable written;  // flush and the destructor: progress
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  std::uint64_t dropped = 0;
  std::uint64_t droppedTotal = 0;  // since the start, for the metrics
  // Set at the first drop and cleared when the writer takes the queue: no
  // line is taken in between, so the count always stands where the lines
  // went missing.
  bool dropping = false;
  bool stop = false;
  bool finished = false;
  std::uint64_t queued = 0;  // lines taken so far
  std::uint64_t done = 0;    // of those, the ones the writer is through with
};

namespace {

// The whole line, waiting as long as the reader takes: only this thread
// waits. Errors drop the line: there is nowhere left to report a failing log.
void writeLine(int fd, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Standard error may have been left non-blocking by whoever shares it.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else {
      return;
    }
  }
}

void writeLines(const std::shared_ptr<detail::LogQueue>& q);

}  // namespace

Logger::Logger(int fd, std::size_t maxQueuedBytes) : queue_(std::make_shared<detail::LogQueue>()) {
  queue_->fd = fd;
  queue_->maxBytes = maxQueuedBytes;
  try {
    writer_ = std::thread([q = queue_] { writeLines(q); });
  } catch (const std::system_error&) {
    // No thread to be had (the system's limit on threads or processes):
    // each line is written by the thread that logs it, under the lock, so
    // lines still never interleave, and only a stalled reader holds the
    // caller up. Better than the exception, which would end the process at
    // start-up without a line.
    queue_->finished = true;
  }
}

Logger::~Logger() {
  if (!writer_.joinable()) return;
  {
    std::lock_guard lock(queue_->mu);
    queue_->stop = true;
  }
  queue_->wake.notify_one();
  std::unique_lock lock(queue_->mu);
  bool finished = queue_->written.wait_for(lock, std::chrono::seconds(3), [&] { return queue_->finished; });
  lock.unlock();
  // A reader that never comes back would hold the writer for good; the
  // process is ending, and the thread keeps the queue alive on its own.
  if (finished) {
    writer_.join();
  } else {
    writer_.detach();
  }
}

void Logger::write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string line = formatRecord(std::chrono::system_clock::now(), level, msg, attrs);
  if (!writer_.joinable()) {
    std::lock_guard lock(queue_->mu);
    writeLine(queue_->fd, line);
    return;
  }
  {
    std::lock_guard lock(queue_->mu);
    detail::LogQueue& q = *queue_;
    if (q.dropping || (!q.lines.empty() && q.bytes + line.size() > q.maxBytes)) {
      q.dropping = true;
      ++q.dropped;
      ++q.droppedTotal;
      return;
    }
    q.bytes += line.size();
    q.lines.push_back(std::move(line));
    ++q.queued;
  }
  queue_->wake.notify_one();
}

std::uint64_t Logger::droppedLines() const {
  std::lock_guard lock(queue_->mu);
  return queue_->droppedTotal;
}

void Logger::flush(std::chrono::milliseconds within) {
  std::unique_lock lock(queue_->mu);
  const std::uint64_t target = queue_->queued;
  queue_->written.wait_for(lock, within, [&] { return queue_->done >= target || queue_->finished; });
}

namespace {

void writeLines(const std::shared_ptr<detail::LogQueue>& q) {
  std::vector<std::string> batch;
  for (;;) {
    std::uint64_t dropped = 0;
    std::uint64_t upTo = 0;
    {
      std::unique_lock lock(q->mu);
      q->wake.wait(lock, [&] { return !q->lines.empty() || q->dropped > 0 || q->stop; });
      if (q->lines.empty() && q->dropped == 0) {  // stopped, and all is written
        q->finished = true;
        q->written.notify_all();
        return;
      }
      batch.swap(q->lines);
      q->bytes = 0;
      dropped = q->dropped;
      q->dropped = 0;
      q->dropping = false;
      upTo = q->queued;
    }
    for (const std::string& line : batch) writeLine(q->fd, line);
    batch.clear();
    if (dropped > 0) {
      writeLine(q->fd, formatRecord(std::chrono::system_clock::now(), Level::warn, "log lines dropped",
                                    {{"count", std::to_string(dropped)}}));
    }
    {
      std::lock_guard lock(q->mu);
      q->done = upTo;
    }
    q->written.notify_all();
  }
}

}  // namespace

}  // namespace korvel::log
