// Whole-file reads around the read buffer's size, where a short first read
// ends the file and a full one must be followed by more; the size cap; and
// paths that name something other than a regular file.
#include "util/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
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

std::string letters(std::size_t size) {
  std::string content;
  for (std::size_t i = 0; i < size; ++i) content.push_back(static_cast<char>('a' + i % 26));
  return content;
}

TEST(ReadFile, ReturnsEveryByteAroundTheBufferSize) {
  for (std::size_t size : {0u, 1u, 5u, 4095u, 4096u, 4097u, 8192u, 10000u}) {
    std::string content = letters(size);
    std::string path = writeTemp(content);
    auto got = readFile(path, 10000);
    ASSERT_TRUE(got) << size;
    EXPECT_EQ(*got, content) << size;
    std::remove(path.c_str());
  }
}

TEST(ReadFile, RefusesAFileOverTheCap) {
  std::string path = writeTemp(letters(10001));
  auto got = readFile(path, 10000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "read " + path + ": larger than 10000 bytes");
  std::remove(path.c_str());
}

TEST(ReadFile, NamesTheOperationAndPathWhenItFails) {
  auto got = readFile("/nonexistent/korvel-token", 100);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "open /nonexistent/korvel-token: No such file or directory");
}

TEST(ReadFile, RefusesWhatIsNotARegularFile) {
  char dir[] = "/tmp/korvel-file-test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string fifo = std::string(dir) + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path, kind;
  };
  // A FIFO without a writer would hold a blocking open for good; /dev/zero
  // would never end.
  for (const Case& c :
       {Case{fifo, "a FIFO"}, Case{"/dev/zero", "a character device"}, Case{dir, "a directory"}}) {
    auto got = readFile(c.path, 100);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().text, "read " + c.path + ": is " + c.kind + ", not a regular file");
  }
  std::remove(fifo.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace korvel
