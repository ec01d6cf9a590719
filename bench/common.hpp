// Pieces shared by the benchmark gateway and the load generator: Asio with
// errors as values, plain TCP or TLS behind one template parameter, the byte
// pattern used to check that nothing was lost or reordered, and reading an
// HTTP head.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

using asio::awaitable;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

inline constexpr auto tok = asio::experimental::as_tuple(asio::use_awaitable);

// Large enough that per-call overhead disappears next to the copying.
inline constexpr std::size_t kChunk = 256 * 1024;

inline tcp::socket& lowest(tcp::socket& s) { return s; }
inline tcp::socket& lowest(TlsStream& s) { return s.next_layer(); }

// Ends the sending side. TLS here has no half-close, so its callers count
// bytes instead of waiting for the end of data.
inline void shutdownSend(tcp::socket& s) {
  std::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}
inline void shutdownSend(TlsStream&) {}

// Byte i of every checked stream is pattern()[i % kPeriod]. The period is a
// prime, so a lost or repeated chunk of any power-of-two size shows up.
inline constexpr std::size_t kPeriod = 65521;
inline const std::vector<char>& pattern() {
  static const std::vector<char> p = [] {
    std::vector<char> v(kPeriod + kChunk);
    std::uint32_t x = 2463534242u;
    for (std::size_t i = 0; i < kPeriod; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      v[i] = static_cast<char>(x);
    }
    for (std::size_t i = kPeriod; i < v.size(); ++i) v[i] = v[i - kPeriod];
    return v;
  }();
  return p;
}
// The pattern bytes for stream offset pos, contiguous for up to kChunk bytes.
inline const char* patternAt(std::uint64_t pos) { return pattern().data() + pos % kPeriod; }

// Reads until the end of an HTTP head. head gets the head (with its empty
// line); rest gets whatever arrived after it.
template <class S>
awaitable<std::error_code> readHead(S& s, std::string& head, std::string& rest) {
  std::string buf;
  char tmp[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), tok);
    if (ec) co_return ec;
    std::size_t from = buf.size() > 3 ? buf.size() - 3 : 0;
    buf.append(tmp, n);
    std::size_t end = buf.find("\r\n\r\n", from);
    if (end != std::string::npos) {
      head = buf.substr(0, end + 4);
      rest = buf.substr(end + 4);
      co_return std::error_code{};
    }
    if (buf.size() > 65536) co_return std::make_error_code(std::errc::message_size);
  }
}

}  // namespace bench
