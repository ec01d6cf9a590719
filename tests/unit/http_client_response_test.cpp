#include <gtest/gtest.h>

#include "http/client_response.hpp"

namespace korvel::http {
namespace {

TEST(ClientResponse, ErrorWireForm) {
  EXPECT_EQ(errorResponse(502, "session token unavailable\n"),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nConnection: close\r\n"
            "Content-Length: 26\r\n\r\nsession token unavailable\n");
  // A code without a reason phrase leaves the status line ending in a space.
  EXPECT_EQ(errorResponse(599, ""),
            "HTTP/1.1 599 \r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  // A gateway's body is passed on as bytes, whatever they hold.
  EXPECT_EQ(errorResponse(407, std::string_view("a\0\r\n", 4)),
            std::string("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Type: text/plain\r\n"
                        "Connection: close\r\nContent-Length: 4\r\n\r\na\0\r\n",
                        114));
}

TEST(ClientResponse, TunnelOpenLine) {
  EXPECT_EQ(kConnectionEstablished, "HTTP/1.1 200 Connection Established\r\n\r\n");
}

}  // namespace
}  // namespace korvel::http
