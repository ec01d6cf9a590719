/*
 * Held bytes are the range from begin_ to end_ in one block allocated on demand: fills append at
 * end_, consuming advances begin_, and both return to zero once they meet.
 */
#include "net/buffered_reader.hpp"

namespace korvel::net {

void BufferedReader::consume(std::size_t n) {
  begin_ += n;
  if (begin_ >= end_) begin_ = end_ = 0;
}

void BufferedReader::release() {
  if (begin_ == end_) {
    buf_.reset();
    begin_ = end_ = 0;
  }
}

bool BufferedReader::makeRoom() {
  if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kSize);
  // Bytes move only when the tail is used up: with begin_ at 1000 and end_ at 4096, 3096 bytes
  // move down and 1000 become free.
  if (begin_ > 0 && end_ == kSize) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return end_ < kSize;
}

awaitable<std::error_code> BufferedReader::fill(Deadline* deadline) {
  if (!makeRoom()) co_return std::make_error_code(std::errc::no_buffer_space);
  auto [ec, n] = co_await stream_->readSome(buf_.get() + end_, kSize - end_, deadline);
  end_ += n;
  co_return ec;
}

awaitable<std::error_code> BufferedReader::fillLean(Deadline* deadline) {
  for (;;) {
    if (!makeRoom()) co_return std::make_error_code(std::errc::no_buffer_space);
    auto [ec, n] = stream_->readNow(buf_.get() + end_, kSize - end_);
    if (ec != asio::error::would_block) {
      end_ += n;
      co_return ec;
    }
    // This may free the block, so each pass calls makeRoom again before reading.
    release();
    if (auto wec = co_await stream_->waitReady(deadline)) co_return wec;
  }
}

}  // namespace korvel::net
