/*
 * Checks that one BufferedRandom shared by several threads hands out distinct bytes, and that a
 * forked child and its parent draw different ones. A draw is 16 bytes, so a collision by chance is
 * negligible and a repeat means that the same output was served twice.
 */
#include "platform/crypto/buffered_random.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

namespace velkor::platform::crypto {
namespace {

using Draw = std::array<std::uint8_t, 16>;

TEST(BufferedRandom, DrawsNeverRepeatAcrossBlocksSizesAndThreads) {
  BufferedRandom source;
  std::set<Draw> seen;
  // Odd sizes walk across block boundaries; the large one bypasses the block.
  for (std::size_t size : {1U, 7U, 16U, 200U, 255U, 256U, 1000U}) {
    std::vector<std::uint8_t> head(size);
    source.fill(head);
    Draw next{};
    source.fill(next);
    EXPECT_TRUE(seen.insert(next).second);
  }
  // 2,000 draws in all. Each thread writes to its own preallocated vector, so the source is the
  // only object they share; the set is touched only after the joins.
  std::vector<std::vector<Draw>> per_thread(4, std::vector<Draw>(500));
  std::vector<std::thread> threads;
  for (auto& draws : per_thread) {
    threads.emplace_back([&source, &draws] {
      for (Draw& d : draws) source.fill(d);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& draws : per_thread) {
    for (const Draw& d : draws) EXPECT_TRUE(seen.insert(d).second);
  }
  source.fill({});
}

TEST(BufferedRandom, ForkedChildDoesNotReuseTheParentsBufferedBytes) {
  BufferedRandom source;
  Draw first{};
  source.fill(first);  // the rest of the block is now buffered
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit so that it neither returns into the test runner nor runs exit
  // handlers inherited from the parent.
  if (child == 0) {
    Draw in_child{};
    source.fill(in_child);
    const bool written = write(fds[1], in_child.data(), in_child.size()) == static_cast<ssize_t>(in_child.size());
    _exit(written ? 0 : 1);
  }
  // Without this close, read could not see end of file if the child died before writing.
  close(fds[1]);
  Draw in_child{};
  ASSERT_EQ(read(fds[0], in_child.data(), in_child.size()), static_cast<ssize_t>(in_child.size()));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Draw in_parent{};
  source.fill(in_parent);
  EXPECT_NE(in_child, in_parent);
  EXPECT_NE(in_child, first);
}

}  // namespace
}  // namespace velkor::platform::crypto
