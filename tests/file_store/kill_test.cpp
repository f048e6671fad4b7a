// A real crash: a child process rewrites one entry in a loop and is killed
// with SIGKILL at seeded random moments; every reopened store loads one
// complete value.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "store_fixture.h"

namespace velkor::file_store {
namespace {

using namespace testing;

// Value number i: its number, then a pattern; lengths vary so a torn write would show.
Bytes value_number(std::uint32_t i) {
  Bytes value(4 + (i * 7919U) % 30000U);
  value[0] = static_cast<std::uint8_t>(i >> 24);
  value[1] = static_cast<std::uint8_t>(i >> 16);
  value[2] = static_cast<std::uint8_t>(i >> 8);
  value[3] = static_cast<std::uint8_t>(i);
  for (std::size_t j = 4; j < value.size(); ++j) value[j] = static_cast<std::uint8_t>(i + j);
  return value;
}

bool is_complete_value(const Bytes& value) {
  if (value.size() < 4) return false;
  const std::uint32_t i = (std::uint32_t{value[0]} << 24) | (std::uint32_t{value[1]} << 16) |
                          (std::uint32_t{value[2]} << 8) | value[3];
  return value == value_number(i);
}

template <typename Open, typename Write, typename Read>
void kill_writer_repeatedly(std::uint32_t seed, Open open, Write write, Read read) {
  std::mt19937 random(seed);
  for (int round = 0; round < 12; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      try {
        auto store = open();
        for (std::uint32_t i = 1;; ++i) {
          if (!write(*store, value_number(i + static_cast<std::uint32_t>(round) * 1'000'000U))) ::_exit(2);
          const char started = 1;
          if (i == 1 && ::write(ready[1], &started, 1) != 1) ::_exit(4);
        }
      } catch (...) {
        ::_exit(3);
      }
    }
    // Kill at a random moment after the writer's first complete write.
    char started = 0;
    ::close(ready[1]);
    EXPECT_EQ(::read(ready[0], &started, 1), 1);
    ::close(ready[0]);
    ::usleep(std::uniform_int_distribution<useconds_t>(0, 20'000)(random));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << WEXITSTATUS(status);

    auto store = open();  // the killed writer's lock is gone with it
    const std::optional<Bytes> loaded = read(*store);
    ASSERT_TRUE(loaded) << "round " << round << ": a stored entry vanished";
    EXPECT_TRUE(is_complete_value(*loaded)) << "round " << round << ": " << loaded->size() << " bytes";
  }
}

TEST(KilledWriter, StateStoreAlwaysHoldsACompleteValue) {
  StoreFixture fixture;
  kill_writer_repeatedly(
      7, [&] { return fixture.open_state(); },
      [](StateFileStore& store, const Bytes& value) { return store.store("outbox", "k", value).has_value(); },
      [](StateFileStore& store) {
        auto loaded = store.load("outbox", "k");
        EXPECT_TRUE(loaded);
        return loaded ? *loaded : std::nullopt;
      });
}

TEST(KilledWriter, MlsStoreAlwaysHoldsACompleteValue) {
  StoreFixture fixture;
  kill_writer_repeatedly(
      11, [&] { return fixture.open_mls(); },
      [](MlsFileStore& store, const Bytes& value) { return store.store("mlslib_group_state", "g", value).has_value(); },
      [](MlsFileStore& store) {
        auto loaded = store.load("mlslib_group_state", "g");
        EXPECT_TRUE(loaded);
        return loaded ? *loaded : std::nullopt;
      });
}

}  // namespace
}  // namespace velkor::file_store
