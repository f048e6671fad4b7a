#include "docengine/common/internal_string.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace velkor::docengine {
namespace {

// Released during process exit, after every test: the pool must outlive it.
const InternalString kReleasedAtExit("a handle released at process exit");

TEST(InternalString, InlineUpToSevenBytes) {
  InternalString empty;
  EXPECT_TRUE(empty.is_inline());
  EXPECT_EQ(empty.as_str(), "");
  EXPECT_TRUE(InternalString("").is_inline());
  EXPECT_TRUE(InternalString("1234567").is_inline());
  EXPECT_EQ(InternalString("1234567").as_str(), "1234567");
  EXPECT_FALSE(InternalString("12345678").is_inline());
  EXPECT_EQ(InternalString("12345678").as_str(), "12345678");
  // Embedded NULs are kept, inline and pooled.
  EXPECT_EQ(InternalString(std::string_view("a\0b", 3)).as_str(), std::string_view("a\0b", 3));
  EXPECT_EQ(InternalString(std::string_view("abcdefg\0", 8)).size(), 8u);
}

TEST(InternalString, BytewiseOrder) {
  EXPECT_LT(InternalString("ab"), InternalString("abc"));
  EXPECT_GT(InternalString("b"), InternalString("abc"));
  // Texts that share a 7-byte prefix: the inline one sorts first.
  EXPECT_LT(InternalString("abcdefg"), InternalString("abcdefgh"));
  EXPECT_NE(InternalString("abcdefg"), InternalString("abcdefgh"));
  // Bytes compare unsigned.
  EXPECT_LT(InternalString("a"), InternalString("\xC3\xA9"));
  EXPECT_LT(InternalString("zzzzzzzzz"), InternalString("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"));
  // Every pair orders as its bytes do: texts that end in or hold NULs,
  // prefixes of each other, and texts equal in their first eight bytes.
  using namespace std::string_view_literals;
  const std::vector<std::string_view> texts = {
      ""sv,         "\0"sv,         "a"sv,          "a\0"sv,         "a\0b"sv,      "ab"sv,        "abcdefg"sv,
      "abcdefg\0"sv, "abcdefgh"sv,    "abcdefgh\0"sv, "abcdefghi"sv,   "abcdefgi"sv,   "\xFF"sv,      "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv,
      "key12345"sv, "key123456"sv,   "key9999"sv};
  for (const std::string_view a : texts) {
    for (const std::string_view b : texts) {
      EXPECT_EQ(InternalString(a) <=> InternalString(b), a <=> b) << testing::PrintToString(a) << " vs "
                                                                 << testing::PrintToString(b);
    }
  }
}

TEST(InternalString, EqualityAndHashIgnoreForm) {
  const std::string long_text = "a key that is long enough";
  InternalString a(long_text);
  InternalString b(long_text);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_EQ(a.hash(), text_hash(long_text));
  EXPECT_EQ(InternalString("short").hash(), text_hash("short"));
  EXPECT_EQ(InternalString("short"), std::string_view("short"));
}

TEST(InternalString, DebugForm) {
  EXPECT_EQ(InternalString("bold").debug_string(), "InternalString(\"bold\")");
  EXPECT_EQ(InternalString("say \"hi\"\n\\").debug_string(), "InternalString(\"say \\\"hi\\\"\\n\\\\\")");
  EXPECT_EQ(InternalString(std::string_view("\0\x01", 2)).debug_string(), "InternalString(\"\\0\\u{1}\")");
  EXPECT_EQ(InternalString("caf\xC3\xA9").debug_string(), "InternalString(\"caf\xC3\xA9\")");
}

TEST(InternalString, PoolReferencesAndRelease) {
  const std::size_t before = intern_pool_stats().entries;
  {
    auto first = std::make_unique<InternalString>("pooled text #1");
    InternalString second("pooled text #1");
    EXPECT_EQ(first->ref_count(), 3u);  // the pool and two handles
    EXPECT_EQ(intern_pool_stats().entries, before + 1);
    InternalString copy = second;
    EXPECT_EQ(copy.ref_count(), 4u);
    copy = InternalString("short");
    EXPECT_EQ(second.ref_count(), 3u);
    first.reset();
    EXPECT_EQ(second.ref_count(), 2u);
    EXPECT_EQ(intern_pool_stats().entries, before + 1);
  }
  EXPECT_EQ(intern_pool_stats().entries, before);
  // Interned afresh after it left the pool.
  InternalString again("pooled text #1");
  EXPECT_EQ(again.ref_count(), 2u);
  EXPECT_EQ(intern_pool_stats().entries, before + 1);
}

TEST(InternalString, MovesLeaveAnEmptyText) {
  InternalString a("moved pooled text");
  InternalString b = std::move(a);
  EXPECT_EQ(a.as_str(), "");  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.ref_count(), 2u);
  b = std::move(b);
  EXPECT_EQ(b.as_str(), "moved pooled text");
  b = b;
  EXPECT_EQ(b.ref_count(), 2u);
}

TEST(InternalString, ManyReleasesKeepThePoolSmall) {
  const std::size_t before = intern_pool_stats().entries;
  {
    std::vector<InternalString> held;
    for (int i = 0; i < 2000; ++i) held.emplace_back("transient entry " + std::to_string(i));
    EXPECT_EQ(intern_pool_stats().entries, before + 2000);
    EXPECT_GE(intern_pool_stats().capacity, 2000u);
  }
  const InternPoolStats after = intern_pool_stats();
  EXPECT_EQ(after.entries, before);
  // A table past 128 slots that is less than half used was shrunk.
  EXPECT_TRUE(after.capacity <= 128 || after.entries * 2 >= after.capacity) << after.capacity;
}

TEST(InternalString, ConcurrentInterning) {
  const std::size_t before = intern_pool_stats().entries;
  {
    constexpr int kThreads = 4;
    constexpr int kTexts = 500;
    std::vector<std::vector<InternalString>> held(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&held, t] {
        for (int round = 0; round < 3; ++round) {
          for (int i = 0; i < kTexts; ++i) {
            InternalString s("shared text number " + std::to_string(i));
            if (round == 2) held[t].push_back(s);
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    for (int i = 0; i < kTexts; ++i) {
      for (int t = 1; t < kThreads; ++t) EXPECT_EQ(held[t][i], held[0][i]);
    }
    EXPECT_LE(intern_pool_stats().entries, before + kThreads * kTexts);
  }
  // Entries released concurrently may linger, held by the pool alone; they
  // are interchangeable with fresh ones and the sweep reclaims them.
  InternalString probe("shared text number 7");
  EXPECT_EQ(probe.as_str(), "shared text number 7");
}

TEST(InternalString, SweepThresholdDoubles) {
  // Runs last-ish in this binary; needs the pool at its first threshold.
  const InternPoolStats start = intern_pool_stats();
  ASSERT_EQ(start.sweep_threshold, 65536u);
  std::vector<InternalString> held;
  held.reserve(200000);
  int i = 0;
  while (intern_pool_stats().sweep_threshold == 65536u) held.emplace_back("sweep probe " + std::to_string(i++));
  EXPECT_GE(held.size(), 30000u);
  // Held entries survive the sweep.
  EXPECT_EQ(intern_pool_stats().entries, start.entries + held.size());
  EXPECT_EQ(held.front().ref_count(), 2u);
  while (intern_pool_stats().sweep_threshold == 131072u) held.emplace_back("sweep probe " + std::to_string(i++));
  EXPECT_EQ(intern_pool_stats().sweep_threshold, 262144u);
  EXPECT_EQ(held.back().as_str(), "sweep probe " + std::to_string(i - 1));
}

}  // namespace
}  // namespace velkor::docengine
