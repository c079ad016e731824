#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "console/line_reader.h"

using namespace vlkr;

namespace {

// Feeds bytes into a pipe from another thread, so reads see them as a stream.
struct PipeInput {
  int fds[2];
  std::thread writer;
  explicit PipeInput(std::string data) {
    EXPECT_EQ(pipe(fds), 0);
    writer = std::thread([w = fds[1], d = std::move(data)] {
      size_t off = 0;
      while (off < d.size()) {
        ssize_t n = write(w, d.data() + off, d.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      close(w);
    });
  }
  ~PipeInput() {
    writer.join();
    close(fds[0]);
  }
};

}  // namespace

TEST(LineReaderTest, AnswersAheadOfPromptsAreConsumedInOrder) {
  PipeInput in("1\ny\r\n" + std::string(10000, 'x') + "\nabc\r\r\n  keep  \nlast");
  LineReader r(in.fds[0]);
  EXPECT_EQ(readInput(r, ""), "1");
  EXPECT_EQ(readInput(r, ""), "y");
  EXPECT_EQ(readInput(r, ""), std::string(10000, 'x'));
  EXPECT_EQ(readPassword(r, ""), "abc");  // not a terminal: same as readInput
  EXPECT_EQ(readInput(r, ""), "  keep  ");
  EXPECT_EQ(readInput(r, ""), "last");
  EXPECT_EQ(readInput(r, ""), "");
  EXPECT_EQ(readInput(r, ""), "");
}
