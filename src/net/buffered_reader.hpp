// A read-ahead buffer of 4096 bytes over a Stream, for parsing HTTP heads.
// Bytes it has read past what the parser used stay in it and are handed on
// first (as the start of a body or of a tunnel). The buffer is allocated on
// the first read and given back once drained, so an idle connection holds none.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <system_error>

#include "net/stream.hpp"

namespace korvel::net {

class BufferedReader {
 public:
  static constexpr std::size_t kSize = 4096;

  explicit BufferedReader(Stream& stream) : stream_(&stream) {}

  Stream& stream() { return *stream_; }
  // The bytes read ahead and not yet consumed.
  std::string_view buffered() const { return {buf_.get() + begin_, end_ - begin_}; }
  void consume(std::size_t n);
  // Reads more into the buffer (some bytes, at most the free space); eof at
  // the end of data, operation_aborted once the deadline (if any) has passed.
  awaitable<std::error_code> fill(Deadline* deadline = nullptr);
  // The same, but while it waits for the peer it holds no buffer unless
  // bytes are left in it: for a reader whose caller copies out all it
  // consumes (a head parser), so that a connection that sends slowly, or
  // not at all, costs no read buffer.
  awaitable<std::error_code> fillLean(Deadline* deadline = nullptr);
  // Gives the memory back once nothing is buffered.
  void release();
  // Drops whatever is buffered and gives the memory back.
  void discard() {
    begin_ = end_ = 0;
    release();
  }

 private:
  // Allocates the buffer if needed and moves held bytes to its front when
  // it is full; false when it is full of held bytes.
  bool makeRoom();

  Stream* stream_;
  std::unique_ptr<char[]> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace korvel::net
