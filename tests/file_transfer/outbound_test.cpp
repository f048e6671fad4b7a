/*
 * Pins down the sending side of a file transfer, from the limits on a file to the handing out of
 * its chunks. A manager built by the fixture checks the file's size, chunk size and name, then
 * cuts the file into indexed chunks or returns an InvalidArgument error whose text is compared
 * word for word. The resulting chunks move into an OutboundTransfer, which releases them a window
 * at a time and frees room only on acknowledgement. The limit tests come first because the chunk
 * cap and the buffer budget both derive from the maximum file size.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "file_transfer/outbound_transfer.h"
#include "fixtures.h"
#include "platform/log/log.h"

namespace velkor::file_transfer {
namespace {

namespace log = platform::log;
using testing::bytes_of;
using testing::ManagerFixture;

// The default budget is the largest 64-bit value, which no transfer's charge can exceed, so a test
// that changes only the file size never sets off the budget clamp.
FileTransferLimits with_file_size(std::uint64_t max_file_size, std::uint64_t budget = UINT64_MAX) {
  FileTransferLimits limits = kEngineFileTransferLimits;
  limits.max_file_size = max_file_size;
  limits.max_total_buffered_bytes = budget;
  return limits;
}

TEST(FileTransferLimits, ChunkCapAndLargestCharge) {
  struct Case {
    std::uint64_t max_file_size, cap, charge;
  };
  // The cap is max_file_size / 1024 + 1 but at least 1024: 1048576 gives 1025, while 1000 gives
  // 1024. The charge adds 64 bytes per possible chunk to the file size, and a file cannot have
  // more chunks than bytes, so 1000 is charged 1000 + 1000 * 64 = 65000. The last row shows the
  // charge saturating instead of wrapping.
  const std::vector<Case> cases = {
      {104857600, 102401, 111411264},
      {1048576, 1025, 1048576 + 1025 * 64},
      {1048575, 1024, 1048575 + 1024 * 64},
      {1000, 1024, 1000 + 1000 * 64},
      {0, 1024, 0},
      {UINT64_MAX, UINT64_MAX / 1024 + 1, UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_file_size);
    EXPECT_EQ(max_total_chunks(c.max_file_size), c.cap);
    EXPECT_EQ(max_transfer_charge(c.max_file_size), c.charge);
  }
}

TEST(FileTransferLimits, BudgetBelowOneLargestTransferIsClamped) {
  // The capture opens before the fixture is built, so that whatever the manager logs from its
  // construction on is recorded.
  log::ScopedCapture capture;
  FileTransferLimits limits = kEngineFileTransferLimits;
  limits.max_file_size = 1000;
  limits.max_total_buffered_bytes = 1000;
  ManagerFixture f(limits);
  // The budget rises to the charge of one 1000-byte file, 65000; the file size limit is not
  // lowered to fit the budget.
  EXPECT_EQ(f.manager.limits().max_total_buffered_bytes, 65000u);
  EXPECT_EQ(f.manager.limits().max_file_size, 1000u);

  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].message, "max_total_buffered_bytes below what one max_file_size transfer charges; clamping");
  ASSERT_EQ(records[0].fields.size(), 2u);
  EXPECT_EQ(records[0].fields[0].name, "configured");
  EXPECT_EQ(records[0].fields[0].value, "1000");
  EXPECT_EQ(records[0].fields[1].name, "clamped_to");
  EXPECT_EQ(records[0].fields[1].value, "65000");
}

TEST(FileTransferLimits, EngineLimitsPassUnchanged) {
  log::ScopedCapture capture;
  ManagerFixture f;
  EXPECT_EQ(f.manager.limits(), kEngineFileTransferLimits);
  EXPECT_TRUE(capture.sink().records().empty());
}

TEST(FileTransferLimits, MediaLinksChunkSizesAndWindows) {
  // Chunk size times window bounds the file bytes in flight on a link: 262144 * 8 is 2 MiB for
  // Internet, 32768 * 4 is 128 KiB for WifiDirect, and 4096 * 2 is 8 KiB for Ble.
  EXPECT_EQ(media_link_params(MediaLink::Internet).chunk_size, 262144u);
  EXPECT_EQ(media_link_params(MediaLink::Internet).window, 8u);
  EXPECT_EQ(media_link_params(MediaLink::WifiDirect).chunk_size, 32768u);
  EXPECT_EQ(media_link_params(MediaLink::WifiDirect).window, 4u);
  EXPECT_EQ(media_link_params(MediaLink::Ble).chunk_size, 4096u);
  EXPECT_EQ(media_link_params(MediaLink::Ble).window, 2u);
  EXPECT_EQ(media_link_params(MediaLink::Reticulum).chunk_size, 4096u);
  EXPECT_EQ(media_link_params(MediaLink::Reticulum).window, 2u);
  EXPECT_EQ(media_link_params(MediaLink::Nostr).chunk_size, 262144u);
  EXPECT_EQ(media_link_params(MediaLink::Nostr).window, 8u);
}

TEST(PrepareOutbound, CutsTheFileIntoIndexedChunksWithOneChecksum) {
  ManagerFixture f;
  auto chunks = f.manager.prepare_outbound("id-7", "notes.txt", bytes_of("hello"), 2);
  // The streamed error is evaluated only when the assertion fails, so error() is not called on a
  // result that holds chunks.
  ASSERT_TRUE(chunks.has_value()) << chunks.error().display();
  ASSERT_EQ(chunks->size(), 3u);
  const std::vector<std::string> slices = {"he", "ll", "o"};
  // Five bytes cut by two give slices of 2, 2 and 1. The checksum is that of the whole file, so it
  // is the same in all three chunks and does not vary with the slice.
  for (std::uint32_t i = 0; i < 3; ++i) {
    const FileChunk& c = (*chunks)[i];
    EXPECT_EQ(c.file_id, "id-7");
    EXPECT_EQ(c.file_name, "notes.txt");
    EXPECT_EQ(c.file_size, 5u);
    EXPECT_EQ(c.total_chunks, 3u);
    EXPECT_EQ(c.chunk_index, i);
    EXPECT_EQ(c.chunk_data, bytes_of(slices[i]));
    EXPECT_EQ(c.file_checksum, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  }
}

TEST(PrepareOutbound, DefaultChunkSizeWhenNoneIsGiven) {
  ManagerFixture f;
  // One byte more than two default chunks, so the cut must round up to a third chunk holding a
  // single byte.
  const Bytes file(32768 * 2 + 1, 0x5A);
  auto chunks = f.manager.prepare_outbound("id", "f", file, std::nullopt);
  ASSERT_TRUE(chunks.has_value());
  ASSERT_EQ(chunks->size(), 3u);
  EXPECT_EQ((*chunks)[0].chunk_data.size(), 32768u);
  EXPECT_EQ((*chunks)[2].chunk_data.size(), 1u);
}

TEST(PrepareOutbound, RefusalsInTheirOrder) {
  ManagerFixture f;
  // Views of untouched pages: the size checks fail before a byte is read.
  testing::SparseBuffer big(104857601);
  ASSERT_TRUE(big.ok());
  struct Case {
    const char* name;
    // The views own nothing, so the buffers named above must outlive the table.
    ByteView file;
    std::optional<std::uint64_t> chunk_size;
    std::string text;
  };
  const Bytes two(2, 0);
  // Rows break two rules at once where the order matters. The first file would also exceed the
  // chunk cap with chunk size 1, yet the size is reported; the second is empty and has chunk size
  // 0, yet emptiness is reported. In the last row 1023 * 102500 leaves 100 bytes over, hence
  // 102501 chunks.
  const std::vector<Case> cases = {
      {"one byte too big", big.view(), 1, "File size 104857601 exceeds maximum 104857600"},
      {"empty, with chunk size 0", {}, 0, "File is empty"},
      {"zero chunk size", two, 0, "Chunk size must be greater than zero"},
      {"too many chunks", big.view().first(104857600), 1023,
       "Chunk size 1023 splits 104857600 bytes into 102501 chunks, exceeding the receive-side cap of 102401; use a "
       "larger chunk size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = f.manager.prepare_outbound("id", "f", c.file, c.chunk_size);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, FileTransferError::Kind::InvalidArgument);
    EXPECT_EQ(result.error().display(), c.text);
  }
}

// The chunk reader refuses a longer name, so such a file could never arrive.
TEST(PrepareOutbound, FileNameNoLongerThanTheChunkReaderTakes) {
  ManagerFixture f;
  const Bytes file(3, 0);
  ASSERT_TRUE(f.manager.prepare_outbound("id", std::string(4096, 'n'), file, 2).has_value());
  auto refused = f.manager.prepare_outbound("id", std::string(4097, 'n'), file, 2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, FileTransferError::Kind::InvalidArgument);
  EXPECT_EQ(refused.error().display(), "File name length 4097 exceeds maximum 4096");
}

// The same boundaries at 1 MiB, where the cap is 1025 and the file is cheap
// enough to cut for real.
TEST(PrepareOutbound, FileAtTheSizeLimitAndTheChunkCap) {
  ManagerFixture f(with_file_size(1048576));
  const Bytes file(1048576, 0x11);
  auto at_cap = f.manager.prepare_outbound("id", "f", file, 1024);
  ASSERT_TRUE(at_cap.has_value());
  EXPECT_EQ(at_cap->size(), 1024u);
  // 1023 * 1025 is 1048575, so the one byte left over needs chunk 1026.
  auto one_more = f.manager.prepare_outbound("id", "f", file, 1023);  // 1026 chunks
  ASSERT_FALSE(one_more.has_value());
  EXPECT_EQ(one_more.error().display(),
            "Chunk size 1023 splits 1048576 bytes into 1026 chunks, exceeding the receive-side cap of 1025; use a "
            "larger chunk size");
  const Bytes too_big(1048577, 0x11);
  // Cut by 4096 this file would make only 257 chunks, so the size limit alone can refuse it.
  EXPECT_EQ(f.manager.prepare_outbound("id", "f", too_big, 4096).error().display(),
            "File size 1048577 exceeds maximum 1048576");
}

// Builds chunks in the order given, each holding its own index as its single byte, so a test can
// tell which payload is still kept. Repeated indexes stay repeated.
std::vector<FileChunk> numbered(std::vector<std::uint32_t> indexes) {
  std::vector<FileChunk> chunks;
  for (std::uint32_t i : indexes) chunks.push_back(testing::chunk("id", 9, 9, i, Bytes{static_cast<std::uint8_t>(i)}));
  return chunks;
}

// A chunk handed out keeps its bytes, for a resend, until it is acknowledged.
TEST(OutboundTransfer, HandsOutAWindowAndMovesOnOnlyWhenRoomFrees) {
  OutboundTransfer t(numbered({0, 1, 2, 3, 4}), 2);
  EXPECT_EQ(t.next_chunks(), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_TRUE(t.next_chunks().empty());
  EXPECT_EQ(t.chunks()[1].chunk_data, Bytes{1});
  // Acknowledging drops the payload but leaves the entry in place, so the positions of the later
  // chunks do not shift.
  t.acknowledge(0);
  EXPECT_EQ(t.acknowledged(), (std::set<std::uint32_t>{0}));
  EXPECT_TRUE(t.chunks()[0].chunk_data.empty());
  EXPECT_EQ(t.chunks()[0].chunk_index, 0u);
  EXPECT_EQ(t.chunks()[1].chunk_data, Bytes{1});
  // One of the two places is free, so just one chunk follows: 1 is still in flight and 2 joins it.
  EXPECT_EQ(t.next_chunks(), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(t.in_flight(), (std::set<std::uint32_t>{1, 2}));
  t.acknowledge(1);
  t.acknowledge(2);
  EXPECT_EQ(t.next_chunks(), (std::vector<std::uint32_t>{3, 4}));
  t.acknowledge(3);
  // Chunk 4 is still unacknowledged here, but next_chunks only moves forward; a resend has to read
  // the kept bytes from chunks().
  EXPECT_TRUE(t.next_chunks().empty());  // never goes back
  EXPECT_EQ(t.next(), 5u);
}

TEST(OutboundTransfer, AnIndexAlreadyInFlightIsNotCountedTwice) {
  OutboundTransfer t(numbered({0, 0, 1, 2}), 2);
  // The window counts distinct indexes in flight. The second 0 takes no further room, so the
  // hand-out goes on until 1 fills the window, three entries in all, and 2 waits.
  EXPECT_EQ(t.next_chunks(), (std::vector<std::uint32_t>{0, 0, 1}));
  EXPECT_EQ(t.in_flight().size(), 2u);
}

TEST(OutboundTransfer, ChunksFromPrepareRoundTripThroughTheWriter) {
  ManagerFixture f;
  const Bytes file(10000, 0x42);
  auto chunks = f.manager.prepare_outbound("id", "f.bin", file, media_link_params(MediaLink::Ble).chunk_size);
  ASSERT_TRUE(chunks.has_value());
  OutboundTransfer t(std::move(*chunks), media_link_params(MediaLink::Ble).window);
  for (const std::uint32_t index : t.next_chunks()) {
    // The index serves as a position in chunks(), which holds because prepare_outbound numbers its
    // chunks from 0 in order. The 10000 bytes make three chunks, and the window of 2 yields
    // indexes 0 and 1 here.
    const FileChunk& c = t.chunks()[index];
    EXPECT_EQ(read_binary_file_chunk(write_binary_file_chunk(c)).value(), c);
  }
}

}  // namespace
}  // namespace velkor::file_transfer
