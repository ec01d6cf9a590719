/*
 * Checks the decoding of chunked bodies and the building of chunks to send. Encoded text is cut
 * into reads of a given size and run through one ChunkedDecoder, by decode with feed, which hands
 * data out in place, or by decodeInto with feedInto, which appends it to a string; both return a
 * Decoded to compare. The decoder keeps its place between reads, so one input must give one result
 * however it is cut. The caller drops the bytes a step consumed before feeding the rest. The last
 * two tests cover closeChunk and chunkSizeLine.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "http/chunked.hpp"

namespace korvel::http {
namespace {

using namespace std::string_literals;

struct Decoded {
  // Doubles as the loop condition of both helpers: they go on reading while it is needMore, and
  // input that runs out in mid-body comes back with this value.
  ChunkedDecoder::State state = ChunkedDecoder::State::needMore;
  std::string body;
  // Bytes taken by all steps together. For a complete body it must equal the input's length, so
  // framing left over shows even when the body text is right.
  std::size_t consumed = 0;
  Header trailers;
};

// Feeds in as pieces of at most `piece` bytes, the way reads would deliver it.
Decoded decode(std::string_view in, std::size_t piece) {
  ChunkedDecoder d;
  Decoded out;
  for (std::size_t at = 0; at < in.size() && out.state == ChunkedDecoder::State::needMore; at += piece) {
    std::string_view rest = in.substr(at, piece);
    // One read can hold several chunks and feed returns at each run of data, so it is called again
    // on the rest until it reports something else. A single chunk read in one piece takes two
    // steps: data, then done.
    while (true) {
      ChunkedDecoder::Step s = d.feed(rest);
      out.consumed += s.consumed;
      rest.remove_prefix(s.consumed);
      if (s.state == ChunkedDecoder::State::data) {
        // The body is handed out in place, never copied.
        EXPECT_GE(s.data.data(), in.data());
        EXPECT_LE(s.data.data() + s.data.size(), in.data() + in.size());
        out.body.append(s.data);
        continue;
      }
      if (s.state != ChunkedDecoder::State::needMore) out.state = s.state;
      break;
    }
  }
  out.trailers = d.trailers();
  return out;
}

// The same through feedInto, which gathers the data after what its buffer
// already holds instead of handing it out.
Decoded decodeInto(std::string_view in, std::size_t piece) {
  ChunkedDecoder d;
  Decoded out;
  for (std::size_t at = 0; at < in.size() && out.state == ChunkedDecoder::State::needMore; at += piece) {
    std::string_view rest = in.substr(at, piece);
    std::string gathered = "before";
    ChunkedDecoder::Step s = d.feedInto(rest, gathered);
    EXPECT_NE(s.state, ChunkedDecoder::State::data);
    EXPECT_TRUE(s.data.empty());
    EXPECT_EQ(gathered.substr(0, 6), "before");
    // With a std::string argument the 6 is a start position, so this takes what follows the
    // prefix; with a char pointer it would be a count. It runs before the state is looked at, so
    // data gathered ahead of a fault is kept.
    out.body.append(gathered, 6);
    out.consumed += s.consumed;
    if (s.state == ChunkedDecoder::State::needMore) {
      // There is no inner loop here and the next pass starts a whole piece further on, so a step
      // that asks for more must have taken the read to its end, or bytes would be lost.
      EXPECT_EQ(s.consumed, rest.size());
    }
    out.state = s.state;
  }
  out.trailers = d.trailers();
  return out;
}

std::string fieldsOf(const Header& h) {
  std::string out;
  for (const Field& f : h.fields()) out.append(f.name).append(": ").append(f.value).append("\n");
  return out;
}

TEST(HttpChunked, Decodes) {
  struct Case {
    std::string in, body, trailers;
  };
  // Sizes are hexadecimal in either case and may have leading zeros: "A" and "000000000000000A"
  // both mean 10 bytes. Blanks after the size are accepted when an extension follows. The case
  // with a NUL needs the s suffix, because a std::string made from a plain literal ends at the
  // first NUL; its body is CR, LF, NUL, so data must be counted, not searched for line ends.
  const Case cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", "hello", ""},
      {"0\r\n\r\n", "", ""},
      {"5;name=value\r\nhello\r\n6 ;a=b;c\r\n world\r\n0\r\n\r\n", "hello world", ""},
      {"6\t;x\r\nhello\n\r\n0\r\n\r\n", "hello\n", ""},
      {"A\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n", "01234567890123456789", ""},
      {"000000000000000A\r\n0123456789\r\n0\r\n\r\n", "0123456789", ""},
      {"3\r\n\r\n\0\r\n0\r\n\r\n"s, "\r\n\0"s, ""},
      {"1\r\na\r\n0\r\nx-sum: abc\r\nX-Two: 1\r\nx-two:  2 \r\n\r\n", "a",
       "X-Sum: abc\nX-Two: 1\nX-Two: 2\n"},
      // Trailer lines follow the header-line rules, bare LF included.
      {"0\r\nX: y\n\n", "", "X: y\n"},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {c.in.size(), std::size_t{1}, std::size_t{3}}) {
      for (const Decoded& d : {decode(c.in, piece), decodeInto(c.in, piece)}) {
        EXPECT_EQ(d.state, ChunkedDecoder::State::done) << c.in << " piece " << piece;
        EXPECT_EQ(d.body, c.body) << c.in << " piece " << piece;
        EXPECT_EQ(d.consumed, c.in.size()) << c.in << " piece " << piece;
        EXPECT_EQ(fieldsOf(d.trailers), c.trailers) << c.in << " piece " << piece;
      }
    }
  }
}

TEST(HttpChunked, RefusesMalformedFraming) {
  const std::string longExtension = "5;" + std::string(4096, 'a') + "\r\nhello\r\n0\r\n\r\n";
  const std::string longTrailer = "0\r\nX: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
  // Many entries sit just beyond a form that Decodes accepts: a blank after the size but no
  // extension, 17 digits where 16 pass, a bare LF after a size line where a trailer line may have
  // one.
  const std::string cases[] = {
      "0x5\r\nhello\r\n0\r\n\r\n",
      "+5\r\nhello\r\n0\r\n\r\n",
      "-5\r\nhello\r\n0\r\n\r\n",
      " 5\r\nhello\r\n0\r\n\r\n",
      "5 \r\nhello\r\n0\r\n\r\n",
      "\r\nhello\r\n0\r\n\r\n",
      "g\r\n",
      "10000000000000000\r\n",  // 17 digits
      "5\nhello\r\n0\r\n\r\n",
      "5\r\r\nhello\r\n0\r\n\r\n",
      "5;a\rb\r\nhello\r\n0\r\n\r\n",
      "5\r\nhelloX\r\n0\r\n\r\n",
      "5\r\nhello\n0\r\n\r\n",
      "5\r\nhello\r\r\n0\r\n\r\n",
      "5\r\nhello0\r\n\r\n",
      "0\r\nBad Name: x\r\n\r\n",
      "0\r\nX: a\x01\r\n\r\n",
      "0\r\nX: a\r\n folded\r\n\r\n",
      "0\r\nX: a\rb\r\n\r\n",
      "0\r\n\r\r\n",
      longExtension,
      longTrailer,
  };
  for (const std::string& in : cases) {
    for (std::size_t piece : {in.size(), std::size_t{1}}) {
      Decoded d = decode(in, piece);
      EXPECT_EQ(d.state, ChunkedDecoder::State::failed) << in.substr(0, 40) << " piece " << piece;
      // Gathered, the data before the fault is the same too.
      Decoded g = decodeInto(in, piece);
      EXPECT_EQ(g.state, ChunkedDecoder::State::failed) << in.substr(0, 40) << " piece " << piece;
      EXPECT_EQ(g.body, d.body) << in.substr(0, 40) << " piece " << piece;
    }
  }
}

TEST(HttpChunked, SizeLineCap) {
  // 4096 bytes including the CRLF is the longest size line taken.
  const std::string ext(4096 - 4, 'a');
  // 2 + 4092 + 2 = 4096 bytes. Reads of 1000 spread the line over five of them, so the cap has to
  // count across feeds; one more letter makes 4097 and fails.
  Decoded d = decode("5;" + ext + "\r\nhello\r\n0\r\n\r\n", 1000);
  EXPECT_EQ(d.state, ChunkedDecoder::State::done);
  EXPECT_EQ(d.body, "hello");
  d = decode("5;" + ext + "a\r\nhello\r\n0\r\n\r\n", 1000);
  EXPECT_EQ(d.state, ChunkedDecoder::State::failed);
}

TEST(HttpChunked, StopsAtTheEndOfTheBody) {
  const std::string body = "3\r\nabc\r\n0\r\n\r\n";
  ChunkedDecoder d;
  std::string_view in = "3\r\nabc\r\n0\r\n\r\nGET / HTTP/1.1\r\n";
  ChunkedDecoder::Step s = d.feed(in);
  ASSERT_EQ(s.state, ChunkedDecoder::State::data);
  EXPECT_EQ(s.data, "abc");
  in.remove_prefix(s.consumed);
  s = d.feed(in);
  EXPECT_EQ(s.state, ChunkedDecoder::State::done);
  // The first step took six bytes, the size line and "abc", and left the CRLF that closes the
  // chunk to this one: 13 - 6 = 7. The request behind the body stays in the input.
  EXPECT_EQ(s.consumed, body.size() - 6);
  // Finished and failed are final.
  s = d.feed("1\r\na\r\n");
  EXPECT_EQ(s.state, ChunkedDecoder::State::done);
  EXPECT_EQ(s.consumed, 0u);

  ChunkedDecoder bad;
  EXPECT_EQ(bad.feed("z\r\n").state, ChunkedDecoder::State::failed);
  EXPECT_EQ(bad.feed("1\r\na\r\n").state, ChunkedDecoder::State::failed);
}

TEST(HttpChunked, LargeChunkComesInPieces) {
  // A chunk larger than any one read is handed out as the bytes arrive.
  ChunkedDecoder d;
  // 0x100000 is 1,048,576 bytes, or 256 reads of 4096, so the loop below ends exactly on the
  // chunk's last byte, with its closing CRLF still due.
  ChunkedDecoder::Step s = d.feed("100000\r\n");
  EXPECT_EQ(s.state, ChunkedDecoder::State::needMore);
  const std::string piece(4096, 'x');
  std::size_t got = 0;
  for (int i = 0; i < 256; ++i) {
    s = d.feed(piece);
    ASSERT_EQ(s.state, ChunkedDecoder::State::data);
    ASSERT_EQ(s.consumed, piece.size());
    got += s.data.size();
  }
  EXPECT_EQ(got, 0x100000u);
  s = d.feed("\r\n0\r\n\r\n");
  EXPECT_EQ(s.state, ChunkedDecoder::State::done);
}

TEST(HttpChunked, SmallChunksGatheredAsTheyCome) {
  // Chunks of one to 20 bytes and a few large ones, some with extensions,
  // cut into reads anywhere: gathered, each read's data is all its whole and
  // partial chunks hold, in order.
  std::string in, body;
  for (std::size_t i = 0; i < 3000; ++i) {
    const std::size_t size = i % 97 == 0 ? 5000 + i : 1 + i % 20;
    std::string data;
    for (std::size_t k = 0; k < size; ++k) data.push_back(static_cast<char>('a' + (i + k) % 26));
    char line[32];
    // i = 13 gives size 14 and the line "E;e=13", i = 14 gives 15 and plain "f": both digit cases
    // occur, with and without an extension.
    std::snprintf(line, sizeof line, i % 13 == 0 ? "%zX;e=%zu\r\n" : "%zx\r\n", size, i);
    in += line + data + "\r\n";
    body += data;
  }
  in += "0\r\nX-Sum: 1\r\n\r\n";
  for (std::size_t piece :
       {in.size(), std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{65536}}) {
    Decoded d = decodeInto(in, piece);
    EXPECT_EQ(d.state, ChunkedDecoder::State::done) << piece;
    EXPECT_EQ(d.consumed, in.size()) << piece;
    EXPECT_TRUE(d.body == body) << piece;
    EXPECT_EQ(fieldsOf(d.trailers), "X-Sum: 1\n") << piece;
  }
  // The largest chunk the size line can name still fails only where its
  // data runs short, in either way of decoding.
  const std::string huge = "ffffffffffffffff\r\nabc";
  EXPECT_EQ(decodeInto(huge, huge.size()).state, ChunkedDecoder::State::needMore);
  EXPECT_EQ(decodeInto(huge, huge.size()).body, "abc");
}

TEST(HttpChunked, ChunkBuiltInPlace) {
  struct Case {
    std::string data, want;
  };
  const Case cases[] = {
      {"a", "1\r\na\r\n"},
      {std::string(255, 'x'), "ff\r\n" + std::string(255, 'x') + "\r\n"},
      {std::string(65536, 'y'), "10000\r\n" + std::string(65536, 'y') + "\r\n"},
  };
  for (const Case& c : cases) {
    std::string chunk(kChunkHeadRoom, '\0');
    chunk += c.data;
    // The size line goes into the room left in front of the data and the CRLF behind it; the
    // result is the offset where the chunk begins, since a short size line does not fill the room.
    const std::size_t start = closeChunk(chunk);
    EXPECT_TRUE(chunk.substr(start) == c.want) << c.data.size();
  }
  // Without data there is no chunk at all.
  std::string empty(kChunkHeadRoom, '\0');
  // A chunk of size 0 would end the body, so without data the offset is the string's end and
  // nothing is left to send.
  EXPECT_EQ(closeChunk(empty), empty.size());
  EXPECT_EQ(empty.size(), kChunkHeadRoom);
}

TEST(HttpChunked, SizeLine) {
  EXPECT_EQ(chunkSizeLine(1), "1\r\n");
  EXPECT_EQ(chunkSizeLine(255), "ff\r\n");
  EXPECT_EQ(chunkSizeLine(4096), "1000\r\n");
  EXPECT_EQ(chunkSizeLine(0xABCDEF), "abcdef\r\n");
  // Sixteen digits are the longest size, on a platform where size_t has 64 bits.
  EXPECT_EQ(chunkSizeLine(SIZE_MAX), "ffffffffffffffff\r\n");
}

}  // namespace
}  // namespace korvel::http
