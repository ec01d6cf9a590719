// Incremental parsers for a request head and a response head. They do no
// I/O: bytes go in, and a parser reports how many it used, so table tests and
// fuzzers can drive them a byte at a time. Bytes after the head are left to
// the caller (they belong to the body, or to a tunnel).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "http/message.hpp"

namespace korvel::http {

// Why a head was refused.
enum class HeadError {
  ok = 0,
  tooLarge,        // head longer than kMaxHeadBytes
  badLineEnding,   // a CR not followed by LF
  badRequestLine,  // not "method SP target SP version"
  badMethod,       // empty or not a token
  badTarget,       // target not parsable, or a CONNECT authority with a bad host/port
  badVersion,      // not "HTTP/d.d"
  badStatusLine,   // not "HTTP/d.d SP ddd [SP reason]"
  badFieldName,    // empty, not a token, or white space before the colon
  badFieldValue,   // NUL or another control byte in a value
  obsFold,         // a header line that starts with SP or HTAB
  duplicateHost,   // more than one "Host" field
  badHost,         // a "Host" field with a control byte, or other bytes a host may not hold where it is used
  badContentLength,     // non-numeric, signed, or conflicting values
  badTransferEncoding,  // anything but a single "chunked"
  lengthAndChunked,     // request with both Content-Length and Transfer-Encoding
  badTrailer,           // a declared trailer name that may not be a trailer
  unaskedSwitch,        // a 101 (Switching Protocols) to a request that asked for no upgrade
};

const std::error_category& headErrorCategory();
std::error_code make_error_code(HeadError e);

enum class ParseState { needMore, done, failed };

struct ParseStep {
  ParseState state;
  std::size_t consumed;  // bytes of the input that belong to the head
};

// The part both heads share: lines split at LF (a CR only right before it),
// the size cap, and the order start line, field lines, empty line. The
// derived parsers say what each line means. Each field line goes into the
// message as it arrives, where a header holds it packed: an unfinished head
// costs about what it holds, however many small fields it has, and never
// the cap.
class HeadReader {
 public:
  // Feed the next bytes. After done or failed, further calls change nothing.
  ParseStep feed(std::string_view bytes);
  HeadError error() const { return error_; }

 protected:
  HeadReader() = default;
  ~HeadReader() = default;
  virtual HeadError startLine(std::string_view line) = 0;
  virtual HeadError fieldLine(std::string_view line) = 0;
  virtual HeadError endOfHead() = 0;
  // After endOfHead: whether the head just read is the one the reader is
  // for. When not, it is dropped and the next head read in its place, its
  // bytes counted against the same cap.
  virtual bool wanted() { return true; }

 private:
  ParseState finishLine();

  // A byte vector rather than a string: its growth is exact, so no buffer
  // of a head ever outgrows the cap.
  std::vector<char> line_;  // the line being read, without a cap of its own: total_ bounds it
  std::size_t total_ = 0;   // head bytes taken so far
  bool sawStartLine_ = false;
  ParseState state_ = ParseState::needMore;
  HeadError error_ = HeadError::ok;
};

class RequestParser final : public HeadReader {
 public:
  Request& request() { return request_; }  // complete after done

 private:
  HeadError startLine(std::string_view line) override;
  HeadError fieldLine(std::string_view line) override;
  HeadError endOfHead() override;

  Request request_;
};

// What a parser makes of an interim reply (1xx, RFC 9110 section 15.2),
// which a server may send any number of before its final reply.
enum class Interim {
  keep,  // a head like any other: the parser is done with it
  // Read and dropped: the parser is done with the final reply that follows,
  // all the heads together within kMaxHeadBytes. A 101 is refused
  // (unaskedSwitch): the relay never asks to switch protocols, and what
  // follows one is no HTTP.
  skip,
};

class ResponseParser final : public HeadReader {
 public:
  // requestMethod decides the framing of the reply's body ("HEAD" has none).
  explicit ResponseParser(std::string requestMethod, Interim interim = Interim::keep)
      : method_(std::move(requestMethod)), interim_(interim) {}
  Response& response() { return response_; }
  // With Interim::skip: how many interim replies came before the final one.
  unsigned interimSkipped() const { return interimSkipped_; }

 private:
  HeadError startLine(std::string_view line) override;
  HeadError fieldLine(std::string_view line) override;
  HeadError endOfHead() override;
  bool wanted() override;

  std::string method_;
  Interim interim_;
  unsigned interimSkipped_ = 0;
  Response response_;
};

}  // namespace korvel::http

template <>
struct std::is_error_code_enum<korvel::http::HeadError> : std::true_type {};
