/*
 * Drives the receiving side of FileTransferManager through process_chunk and checks what each
 * chunk does to its assembly, to the shared byte budget and to the memory of failed transfers. A
 * chunk is checked for form first; if it passes, it joins or opens the assembly of its sender and
 * file id, subject to the limits on transfers and bytes. Malformed or mismatched chunks are
 * refused without lasting effect, while a transfer refused for a limit is remembered and stays
 * refused. Log records are captured to check which rule refused a chunk, since several rules share
 * one rejection code.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "platform/log/log.h"

namespace velkor::file_transfer {
namespace {

namespace log = platform::log;
using testing::bytes_of;
using testing::chunk;
using testing::ManagerFixture;
using testing::tiny;

constexpr auto Invalid = ChunkRejection::InvalidChunk;

TEST(ChunkRejection, CodesAndTheirClass) {
  struct Case {
    ChunkRejection rejection;
    std::string_view code;
    bool invalid_argument;
  };
  // The first three codes count as invalid arguments; the three limits and the remembered failure
  // do not.
  const std::vector<Case> cases = {
      {ChunkRejection::InvalidChunk, "invalid_chunk", true},
      {ChunkRejection::MetadataMismatch, "metadata_mismatch", true},
      {ChunkRejection::SenderMismatch, "sender_mismatch", true},
      {ChunkRejection::TooManyTransfers, "too_many_transfers", false},
      {ChunkRejection::SenderQuotaExceeded, "sender_quota_exceeded", false},
      {ChunkRejection::BufferBudgetExhausted, "buffer_budget_exhausted", false},
      {ChunkRejection::PreviouslyFailed, "previously_failed", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reason_code(c.rejection), c.code);
    EXPECT_EQ(is_invalid_argument(c.rejection), c.invalid_argument) << c.code;
  }
}

// Steps 1 to 4: malformed chunks, each refused with its own log record (or
// none for the index checks) and never remembered as failed.
TEST(ProcessChunk, MalformedChunksAreInvalid) {
  struct Case {
    const char* name;
    FileChunk chunk;
    std::string warning;  // empty: no log record
  };
  // Where a chunk breaks several rules, the warning shows which is checked first: the zero-size
  // chunk also has more chunks and more data than bytes claimed, yet the size is what gets
  // reported. The chunk with 102402 pieces has fewer pieces than bytes, so only the cap can refuse
  // it.
  const std::vector<Case> cases = {
      {"zero chunks", chunk("a", 5, 0, 0, Bytes{1}), ""},
      {"index equal to count", chunk("b", 5, 3, 3, Bytes{1}), ""},
      {"zero file size", chunk("c", 0, 1, 0, Bytes{1}), "Rejecting file chunk: claimed file_size out of bounds"},
      {"one byte over the size limit", chunk("d", 104857601, 1, 0, Bytes{1}),
       "Rejecting file chunk: claimed file_size out of bounds"},
      {"more chunks than bytes", chunk("e", 3, 4, 0, Bytes{1}), "Rejecting file chunk: claimed total_chunks out of bounds"},
      {"more chunks than the cap", chunk("f", 104857600, 102402, 0, Bytes{1}),
       "Rejecting file chunk: claimed total_chunks out of bounds"},
      {"empty data", chunk("g", 9, 1, 0, Bytes{}),
       "Rejecting file chunk: chunk data length inconsistent with claimed file_size"},
      {"data longer than the file", chunk("h", 9, 1, 0, Bytes(10, 1)),
       "Rejecting file chunk: chunk data length inconsistent with claimed file_size"},
  };
  // One manager serves all cases, which works because a malformed chunk must leave nothing behind;
  // the count after the loop confirms that no assembly was opened.
  ManagerFixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps records[0] from being a warning of an earlier one.
    log::ScopedCapture capture;
    EXPECT_EQ(f.manager.process_chunk("peer", c.chunk), std::unexpected(Invalid));
    const auto records = capture.sink().records();
    if (c.warning.empty()) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, log::Level::Warn);
      EXPECT_EQ(records[0].message, c.warning);
      EXPECT_EQ(records[0].fields[0].value, c.chunk.file_id);
    }
    // Not being remembered means that a correct chunk under the same id can still start the
    // transfer.
    EXPECT_FALSE(f.manager.was_failed("peer", c.chunk.file_id));
  }
  EXPECT_EQ(f.manager.inbound_count(), 0u);
}

TEST(ProcessChunk, BoundaryValuesThatPass) {
  ManagerFixture f;
  // Size, chunk count and index each sit on their highest accepted value; one more byte or one
  // more chunk is refused in the test above. One chunk of 102401 is far below one percent, and the
  // percentage is cut to 0.
  auto largest = f.manager.process_chunk("peer", chunk("big", 104857600, 102401, 102400, Bytes{7}));
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->received_chunks, 1u);
  EXPECT_EQ(largest->total_chunks, 102401u);
  EXPECT_EQ(largest->percentage, 0);
  auto whole = f.manager.process_chunk("peer", chunk("small", 9, 1, 0, Bytes(9, 1)));
  ASSERT_TRUE(whole.has_value());
  // The values after the file size are received chunks, total chunks and percentage.
  EXPECT_EQ(*whole, (FileTransferProgress{"small", "photo.jpg", 9, 1, 1, 100}));
}

TEST(ProcessChunk, AcceptedChunksReportProgressInAnyOrder) {
  ManagerFixture f;
  // The last chunk comes first, so progress has to count held chunks and not look at the highest
  // index.
  EXPECT_EQ(f.manager.process_chunk("peer", chunk("x", 5, 3, 2, bytes_of("o")))->received_chunks, 1u);
  EXPECT_FALSE(f.manager.is_complete("peer", "x"));
  auto p = f.manager.process_chunk("peer", chunk("x", 5, 3, 0, bytes_of("he")));
  EXPECT_EQ(p->received_chunks, 2u);
  // Two of three is 66.67 percent; the fraction is dropped, not rounded up.
  EXPECT_EQ(p->percentage, 66);
  EXPECT_FALSE(f.manager.is_complete("peer", "x"));  // 0 and 2 held, 1 missing
  EXPECT_EQ(f.manager.process_chunk("peer", chunk("x", 5, 3, 1, bytes_of("ll")))->percentage, 100);
  EXPECT_TRUE(f.manager.is_complete("peer", "x"));
  EXPECT_FALSE(f.manager.is_complete("other", "x"));
  EXPECT_FALSE(f.manager.is_complete("peer", "y"));
}

TEST(ProcessChunk, MetadataMustMatchTheAssembly) {
  ManagerFixture f;
  const std::string checksum(64, 'a');
  ASSERT_TRUE(f.manager.process_chunk("peer", chunk("x", 10, 3, 0, Bytes(4, 1), checksum)));
  std::string one_letter_off = checksum;
  one_letter_off[10] = 'b';
  // Each chunk differs from the assembly in one claim only: checksum, file size or chunk count.
  // Their index and data would otherwise be accepted.
  const std::vector<FileChunk> mismatched = {
      chunk("x", 10, 3, 1, Bytes(4, 1), one_letter_off),
      chunk("x", 11, 3, 1, Bytes(4, 1), checksum),
      chunk("x", 10, 4, 1, Bytes(4, 1), checksum),
  };
  for (const FileChunk& c : mismatched) {
    log::ScopedCapture capture;
    EXPECT_EQ(f.manager.process_chunk("peer", c), std::unexpected(ChunkRejection::MetadataMismatch));
    EXPECT_EQ(capture.sink().records().at(0).message,
              "Rejecting file chunk: metadata does not match the existing assembly");
  }
  FileChunk renamed = chunk("x", 10, 3, 1, Bytes(4, 1), checksum);
  renamed.file_name = "other name";  // names are not compared
  EXPECT_TRUE(f.manager.process_chunk("peer", renamed));
  // The assembly keeps the name given by its first chunk, and three mismatches have not marked the
  // transfer as failed.
  EXPECT_EQ(f.manager.progress("peer", "x")->file_name, "photo.jpg");
  EXPECT_FALSE(f.manager.was_failed("peer", "x"));
}

TEST(ProcessChunk, ReceivedBytesMayNotExceedTheClaimedSize) {
  ManagerFixture f;
  ASSERT_TRUE(f.manager.process_chunk("peer", chunk("x", 10, 3, 0, Bytes(4, 1))));
  ASSERT_TRUE(f.manager.process_chunk("peer", chunk("x", 10, 3, 1, Bytes(4, 1))));
  log::ScopedCapture capture;
  // The assembly holds 4 + 4 bytes, so 3 more would make 11 of the 10 claimed. The later
  // replacement of index 1 by 5 bytes makes 4 + 5 = 9 and fits, although adding it to the old
  // total would give 13. One last byte then reaches exactly 10, which is allowed.
  EXPECT_EQ(f.manager.process_chunk("peer", chunk("x", 10, 3, 2, Bytes(3, 1))), std::unexpected(Invalid));
  EXPECT_EQ(capture.sink().records().at(0).message, "Rejecting file chunk: received bytes exceed claimed file_size");
  EXPECT_EQ(f.manager.progress("peer", "x")->received_chunks, 2u);  // the assembly stays
  // A replacement counts without the bytes it replaces.
  EXPECT_TRUE(f.manager.process_chunk("peer", chunk("x", 10, 3, 1, Bytes(5, 1))));
  EXPECT_TRUE(f.manager.process_chunk("peer", chunk("x", 10, 3, 2, Bytes(1, 1))));
  EXPECT_TRUE(f.manager.is_complete("peer", "x"));
}

TEST(ProcessChunk, ADuplicateReplacesTheHeldBytesWithoutASecondCharge) {
  ManagerFixture f;
  ASSERT_TRUE(f.manager.process_chunk("peer", chunk("x", 9, 3, 2, bytes_of("abc"))));
  // Each held chunk is charged 64 bytes on top of its data, so many tiny chunks cannot slip under
  // the budget.
  EXPECT_EQ(f.manager.buffered_bytes(), 64u + 3);
  auto again = f.manager.process_chunk("peer", chunk("x", 9, 3, 2, bytes_of("xyz")));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->received_chunks, 1u);
  EXPECT_EQ(f.manager.buffered_bytes(), 64u + 3);
  // A shorter replacement lowers the charge instead of wrapping around.
  ASSERT_TRUE(f.manager.process_chunk("peer", chunk("x", 9, 3, 2, bytes_of("z"))));
  EXPECT_EQ(f.manager.buffered_bytes(), 64u + 1);
  ASSERT_TRUE(f.manager.process_chunk("peer", chunk("x", 9, 3, 0, bytes_of("abc"))));
  ASSERT_TRUE(f.manager.process_chunk("peer", chunk("x", 9, 3, 1, bytes_of("def"))));
  ASSERT_TRUE(f.manager.process_chunk("peer", chunk("x", 9, 3, 2, bytes_of("ghi"))));
  // Index 2 was sent four times, yet three chunks are charged: 192 bytes of overhead and 9 of
  // data.
  EXPECT_EQ(f.manager.buffered_bytes(), 3 * 64u + 9);
}

// A chunk taken back leaves the assembly as it was before it: its bytes
// and charge go, and an assembly holding nothing else goes with it.
TEST(ReleaseChunk, UndoesTheChunksAcceptance) {
  ManagerFixture f;
  ASSERT_TRUE(f.manager.process_chunk("peer", chunk("x", 9, 3, 0, bytes_of("abc"))));
  ASSERT_TRUE(f.manager.process_chunk("peer", chunk("x", 9, 3, 2, bytes_of("ghi"))));
  // Only index 2 from this sender is really taken back; the two calls after it name a chunk not
  // held and a sender without such a transfer. What remains is index 0 with its charge of 67.
  f.manager.release_chunk("peer", "x", 2);
  f.manager.release_chunk("peer", "x", 1);  // not held: nothing happens
  f.manager.release_chunk("other", "x", 0);
  EXPECT_EQ(f.manager.progress("peer", "x")->received_chunks, 1u);
  EXPECT_EQ(f.manager.buffered_bytes(), 64u + 3);
  // Indexes 1 and 2 are accepted afterwards, so a release neither blocks the index nor marks the
  // transfer as failed.
  ASSERT_TRUE(f.manager.process_chunk("peer", chunk("x", 9, 3, 1, bytes_of("def"))));
  ASSERT_TRUE(f.manager.process_chunk("peer", chunk("x", 9, 3, 2, bytes_of("ghi"))));
  EXPECT_TRUE(f.manager.is_complete("peer", "x"));

  ASSERT_TRUE(f.manager.process_chunk("peer", chunk("y", 9, 3, 1, bytes_of("def"))));
  f.manager.release_chunk("peer", "y", 1);
  EXPECT_FALSE(f.manager.progress("peer", "y").has_value());
  EXPECT_FALSE(f.manager.was_failed("peer", "y"));
  // The one left is x, which still counts as inbound although it is complete.
  EXPECT_EQ(f.manager.inbound_count(), 1u);
}

// Assemblies belong to (sender, file id): another sender's chunk under the
// same id starts its own assembly and leaves the first as it was.
TEST(ProcessChunk, TheSameIdFromAnotherSenderIsASeparateTransfer) {
  ManagerFixture f;
  ASSERT_TRUE(f.manager.process_chunk("alice", chunk("x", 9, 3, 0, bytes_of("abc"))));
  // Size, count and checksum all differ from the first sender's, so a lookup by file id alone
  // would end in a metadata mismatch.
  auto mallory = f.manager.process_chunk("mallory", chunk("x", 4, 1, 0, bytes_of("evil"), std::string(64, 'f')));
  ASSERT_TRUE(mallory);
  EXPECT_EQ(mallory->total_chunks, 1u);
  EXPECT_EQ(f.manager.progress("alice", "x"), (FileTransferProgress{"x", "photo.jpg", 9, 1, 3, 33}));
  EXPECT_TRUE(f.manager.process_chunk("alice", chunk("x", 9, 3, 1, bytes_of("def"))));
  EXPECT_EQ(f.manager.inbound_count(), 2u);
}

TEST(ProcessChunk, APeerAtItsQuotaCannotPoisonAnotherPeersId) {
  ManagerFixture f;
  // Sixteen open transfers use up this sender's quota, so its next new id is refused whatever that
  // id is.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(f.manager.process_chunk("mallory", tiny("m" + std::to_string(i))));
  ASSERT_TRUE(f.manager.process_chunk("alice", chunk("victim", 9, 3, 0, bytes_of("abc"))));
  EXPECT_EQ(f.manager.process_chunk("mallory", chunk("victim", 9, 3, 1, bytes_of("def"))),
            std::unexpected(ChunkRejection::SenderQuotaExceeded));
  // The failure is recorded under sender and id together. Recorded under the id alone, it would
  // also stop the other sender's transfer, whose next chunk must still be accepted.
  EXPECT_TRUE(f.manager.was_failed("mallory", "victim"));
  EXPECT_FALSE(f.manager.was_failed("alice", "victim"));
  EXPECT_TRUE(f.manager.process_chunk("alice", chunk("victim", 9, 3, 1, bytes_of("def"))));
}

TEST(ProcessChunk, TheThirtyThirdTransferIsRefusedAndStaysRefused) {
  ManagerFixture f;
  // The transfers are split between two senders because one sender may hold only 16; with a single
  // sender the quota would refuse the seventeenth before the overall cap of 32 was reached.
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(f.manager.process_chunk(i % 2 == 0 ? "a" : "b", tiny("t" + std::to_string(i))));
  }
  log::ScopedCapture capture;
  EXPECT_EQ(f.manager.process_chunk("c", tiny("t32")), std::unexpected(ChunkRejection::TooManyTransfers));
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Rejecting file chunk: too many concurrent inbound transfers");
  EXPECT_EQ(records[0].fields.at(1).value, "32");
  // A slot frees up, but the refused transfer is remembered.
  ASSERT_TRUE(f.manager.cancel("a", "t0"));
  // There is room now, with 31 transfers open, so this refusal can come only from the memory of
  // failures. The new id t33 then takes the free slot, and t34 meets the cap again.
  EXPECT_EQ(f.manager.process_chunk("c", chunk("t32", 2, 2, 1, Bytes{2})),
            std::unexpected(ChunkRejection::PreviouslyFailed));
  EXPECT_TRUE(f.manager.process_chunk("c", tiny("t33")));
  EXPECT_EQ(f.manager.process_chunk("c", tiny("t34")), std::unexpected(ChunkRejection::TooManyTransfers));
  // Chunks of transfers already under way are not affected by the cap.
  EXPECT_TRUE(f.manager.process_chunk("b", chunk("t1", 2, 2, 1, Bytes{2})));
}

TEST(ProcessChunk, PerSenderQuotaOfSixteen) {
  ManagerFixture f;
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(f.manager.process_chunk("a", tiny("a" + std::to_string(i))));
  log::ScopedCapture capture;
  // Only 16 of 32 slots are taken, so the quota refuses this one and not the overall cap; another
  // sender can still open a transfer.
  EXPECT_EQ(f.manager.process_chunk("a", tiny("a16")), std::unexpected(ChunkRejection::SenderQuotaExceeded));
  EXPECT_EQ(capture.sink().records().at(0).message, "Rejecting file chunk: sender's concurrent-transfer quota reached");
  EXPECT_TRUE(f.manager.process_chunk("b", tiny("b0")));
  EXPECT_TRUE(f.manager.was_failed("a", "a16"));
}

// Budget 65000 (clamped): a 1000-byte file in 1000 one-byte chunks charges
// exactly 1000 * 65.
struct BudgetFixture : ManagerFixture {
  BudgetFixture() : ManagerFixture(limits()) {}
  static FileTransferLimits limits() {
    FileTransferLimits l = kEngineFileTransferLimits;
    l.max_file_size = 1000;
    // Zero does not reach the manager's checks as the budget: it is raised to 65000, which is what
    // one largest file in one-byte chunks needs. Without this, a file within the size limit could
    // never be completed.
    l.max_total_buffered_bytes = 0;
    return l;
  }
  // Each accepted new index costs 65, one data byte and 64 of overhead.
  ChunkOutcome offer(std::string_view sender, std::string id, std::uint32_t index) {
    return manager.process_chunk(sender, chunk(std::move(id), 1000, 1000, index, Bytes{1}));
  }
};

TEST(ProcessChunk, BudgetIsUsableToTheLastByte) {
  BudgetFixture f;
  // The last of these chunks brings the charge from 64935 to exactly 65000 and must still be
  // accepted, so the limit is inclusive.
  for (std::uint32_t i = 0; i < 1000; ++i) ASSERT_TRUE(f.offer("a", "x", i)) << i;
  EXPECT_EQ(f.manager.buffered_bytes(), 65000u);
  log::ScopedCapture capture;
  EXPECT_EQ(f.offer("b", "y", 0), std::unexpected(ChunkRejection::BufferBudgetExhausted));
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Rejecting file chunk: buffered-bytes budget exhausted, dropping transfer");
  std::vector<std::string> fields;
  for (const auto& field : records[0].fields) fields.push_back(field.name + "=" + field.value);
  // The record gives the charge before the refused chunk, and chunk_len is the bare data length.
  // Adding 1 to 65000 therefore understates the need, which is 65 more.
  EXPECT_EQ(fields, (std::vector<std::string>{"file_id=y", "buffered=65000", "chunk_len=1", "budget=65000"}));
  EXPECT_EQ(f.offer("b", "y", 1), std::unexpected(ChunkRejection::PreviouslyFailed));
  // Replacing a held chunk with one of the same length costs nothing more.
  EXPECT_TRUE(f.offer("a", "x", 5));
}

TEST(ProcessChunk, AnAssemblyThatOutgrowsTheBudgetIsDropped) {
  BudgetFixture f;
  // This sender is charged 999 * 65 = 64935, and the single chunk of the other fills the remaining
  // 65.
  for (std::uint32_t i = 0; i < 999; ++i) ASSERT_TRUE(f.offer("a", "x", i));
  ASSERT_TRUE(f.offer("b", "y", 0));
  EXPECT_EQ(f.manager.buffered_bytes(), 65000u);
  // The transfer whose chunk does not fit pays for it: its whole assembly is dropped and its
  // charge given back. The other sender's 65 bytes stay, and its transfer goes on.
  EXPECT_EQ(f.offer("a", "x", 999), std::unexpected(ChunkRejection::BufferBudgetExhausted));
  EXPECT_FALSE(f.manager.progress("a", "x").has_value());
  EXPECT_EQ(f.manager.buffered_bytes(), 65u);
  EXPECT_EQ(f.offer("a", "x", 0), std::unexpected(ChunkRejection::PreviouslyFailed));
  EXPECT_TRUE(f.offer("b", "y", 1));
}

TEST(FailedMemory, HoldsTheLatest1024InOrderOfFirstRecording) {
  ManagerFixture f;
  f.manager.remember_failed("peer", "id0");
  // Together with id0 this makes 1024 entries, so the memory is full but nothing has been pushed
  // out yet.
  for (int i = 1; i < 1024; ++i) f.manager.remember_failed("peer", "id" + std::to_string(i));
  f.manager.remember_failed("peer", "id0");  // refreshed, but keeps its place
  EXPECT_EQ(f.manager.failed_count(), 1024u);
  f.manager.remember_failed("peer", "id1024");
  EXPECT_EQ(f.manager.failed_count(), 1024u);
  // Recording id0 a second time did not move it to the back, so it is the first to go. Had it
  // moved, id1 would have been dropped instead.
  EXPECT_FALSE(f.manager.was_failed("peer", "id0"));
  EXPECT_TRUE(f.manager.was_failed("peer", "id1"));
  EXPECT_TRUE(f.manager.was_failed("peer", "id1024"));
  // The forgotten transfer is judged afresh; the next one is still refused.
  EXPECT_TRUE(f.manager.process_chunk("peer", tiny("id0")));
  EXPECT_EQ(f.manager.process_chunk("peer", tiny("id1")), std::unexpected(ChunkRejection::PreviouslyFailed));
}

TEST(FailedMemory, SenderAndIdAreRememberedTogether) {
  ManagerFixture f;
  f.manager.remember_failed("ab", "c");
  EXPECT_TRUE(f.manager.was_failed("ab", "c"));
  // The pair (a, bc) joins to the same text as (ab, c), so the memory must keep the border between
  // sender and id.
  EXPECT_FALSE(f.manager.was_failed("a", "bc"));
  EXPECT_FALSE(f.manager.was_failed("ab", "cd"));
  EXPECT_FALSE(f.manager.was_failed("", "abc"));
}

}  // namespace
}  // namespace velkor::file_transfer
