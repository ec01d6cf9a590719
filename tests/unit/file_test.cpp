// Whole-file reads around the read buffer's size, where a short first read
// ends the file and a full one must be followed by more.
#include "util/file.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace korvel {
namespace {

std::string writeTemp(const std::string& content) {
  char path[] = "/tmp/korvel-file-test.XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  std::ofstream(path, std::ios::binary) << content;
  ::close(fd);
  return path;
}

TEST(ReadFile, ReturnsEveryByteAroundTheBufferSize) {
  for (std::size_t size : {0u, 1u, 5u, 4095u, 4096u, 4097u, 8192u, 10000u}) {
    std::string content;
    for (std::size_t i = 0; i < size; ++i) content.push_back(static_cast<char>('a' + i % 26));
    std::string path = writeTemp(content);
    auto got = readFile(path);
    ASSERT_TRUE(got) << size;
    EXPECT_EQ(*got, content) << size;
    std::remove(path.c_str());
  }
}

TEST(ReadFile, NamesTheOperationAndPathWhenItFails) {
  auto got = readFile("/nonexistent/korvel-token");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "open /nonexistent/korvel-token: No such file or directory");
}

}  // namespace
}  // namespace korvel
