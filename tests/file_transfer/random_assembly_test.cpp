// Seeded model test: many transfers from several senders, some sharing file
// ids, delivered in random order with duplicates, each assemble to the
// original bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"

namespace velkor::file_transfer {
namespace {

// What was sent, kept aside to compare with what finalize returns; sender and file id together
// name one transfer.
struct Sent {
  std::string sender;
  std::string file_id;
  Bytes file;
};

TEST(RandomAssembly, ShuffledDuplicatedInterleavedChunksAssembleTheOriginals) {
  for (std::uint32_t seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // Draws from 0 to n - 1. n must not be 0, since n - 1 would wrap to the largest value.
    auto below = [&rng](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); };
    testing::ManagerFixture f;

    std::vector<Sent> sent;
    std::vector<std::pair<std::string, FileChunk>> stream;
    const std::vector<std::string> senders = {"alice", "bob", "carol"};
    for (const std::string& sender : senders) {
      for (std::uint32_t k = 0; k < 6; ++k) {
        // Ids repeat across senders on purpose.
        Sent s{sender, "file-" + std::to_string(below(8)), Bytes(1 + below(3000))};
        // The same sender drawing an id again would mix two files into one transfer, so that draw
        // is skipped; another sender may use the id.
        if (std::ranges::any_of(sent, [&](const Sent& o) { return o.sender == sender && o.file_id == s.file_id; })) {
          continue;
        }
        for (auto& b : s.file) b = static_cast<std::uint8_t>(below(256));
        auto chunks = f.manager.prepare_outbound(s.file_id, "n", s.file, 1 + below(400)).value();
        for (const FileChunk& c : chunks) {
          // About one chunk in four is sent two or three times, the others once.
          for (std::uint32_t copies = 1 + (below(4) == 0 ? 1 + below(2) : 0); copies > 0; --copies) {
            stream.emplace_back(sender, c);
          }
        }
        sent.push_back(std::move(s));
      }
    }
    std::ranges::shuffle(stream, rng);

    // Everything is delivered before anything is finalized, so a duplicate must be accepted even
    // when its transfer already has all its chunks.
    for (auto& [sender, c] : stream) ASSERT_TRUE(f.manager.process_chunk(sender, std::move(c)));
    for (const Sent& s : sent) {
      ASSERT_TRUE(f.manager.is_complete(s.sender, s.file_id)) << s.sender << "/" << s.file_id;
      EXPECT_EQ(f.manager.finalize(s.sender, s.file_id), s.file);
    }
    // Finalizing must release each transfer along with its buffered bytes, or these totals would
    // stay above zero.
    EXPECT_EQ(f.manager.inbound_count(), 0u);
    EXPECT_EQ(f.manager.buffered_bytes(), 0u);
  }
}

}  // namespace
}  // namespace velkor::file_transfer
