// The heap a BLE link holds when a hostile peer fills what it keeps, against
// what the interface header states: 64 messages being assembled, each up to
// 1 MiB of fragments and 6 KiB of bookkeeping; 1 MiB of what unfinished
// ones held; 1 MiB of completed messages (those awaiting the engine's
// verdict included), bookkeeping included. Measured on the real heap: what
// the sanitizer's allocator counts, or malloc's own figures without it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "transport/ble/ble_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#define VELKOR_HEAP_FROM_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELKOR_HEAP_FROM_SANITIZER 1
#endif
#endif

#ifdef VELKOR_HEAP_FROM_SANITIZER
// The sanitizer runtime's count of the bytes allocated and not freed
// (declared here: not every compiler ships its header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace velkor::transport::ble {
namespace {

using testing::BleFixture;
using testing::hand_in;
using testing::message_of_size;

// Bytes in use on the heap now.
std::uint64_t heap_in_use() {
#ifdef VELKOR_HEAP_FROM_SANITIZER
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Bytes in use on the heap beyond `before`.
std::uint64_t heap_since(std::uint64_t before) {
  const std::uint64_t now = heap_in_use();
  return now > before ? now - before : 0;
}

// What the header states a message being assembled holds at most besides
// its fragments' payloads: 512 fragments of 12 bytes of bookkeeping each,
// and the assembly's own entry with its table node.
constexpr std::uint64_t kAssemblyBookkeeping = 512 * 12 + 1024;

// The frames of a message of `size` encoded bytes and a fresh id, cut by a
// hostile peer into 512 fragments of one byte or none.
std::vector<Bytes> cut_into_512(std::size_t encoded) {
  core::Message m = message_of_size(encoded);
  m.id = platform::codec::Uuid::v4();
  const Bytes encoding = *serialize_for_transport(m);
  const std::string id = m.id.to_string();
  std::vector<Bytes> frames;
  for (std::uint16_t i = 0; i < MAX_FRAGMENT_COUNT; ++i) {
    const ByteView payload = i < encoding.size() ? ByteView(encoding).subspan(i, 1) : ByteView();
    frames.push_back(encode_fragment(id, i, MAX_FRAGMENT_COUNT, payload));
  }
  return frames;
}

// What the first message handed in allocates once for the whole process
// (the random source, the codecs), so that it is not counted as held.
void warm_up() {
  BleFixture f;
  for (const Bytes& frame : cut_into_512(300)) (void)hand_in(f.link, frame);
}

// 400 messages a hostile peer completes, each in 512 fragments of a byte
// or none, all taken by the engine (it knows them as duplicates), then 300
// ids of 512 empty fragments that complete into nothing that decodes: the
// link holds what the completed-message budget allows (some 270 of them).
TEST(BleHeldMemory, CompletedMessagesFromAHostilePeerStayWithinTheirBudget) {
  warm_up();
  BleFixture f;
  const std::uint64_t before = heap_in_use();
  for (int n = 0; n < 400; ++n) {
    const std::vector<Bytes> frames = cut_into_512(300);
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) ASSERT_EQ(f.link.process_fragment(frames[i]), std::nullopt);
    ASSERT_EQ(hand_in(f.link, frames.back()).size(), 1U);
  }
  for (int n = 0; n < 300; ++n) {
    const std::string id = platform::codec::Uuid::v4().to_string();
    for (std::uint16_t i = 0; i < MAX_FRAGMENT_COUNT; ++i) {
      (void)f.link.process_fragment(encode_fragment(id, i, MAX_FRAGMENT_COUNT, ByteView()));
    }
  }
  const std::uint64_t held = heap_since(before);
  EXPECT_GT(f.link.kept_completed_count(), 100U);
  EXPECT_LE(f.link.kept_completed_bytes(), MAX_KEPT_COMPLETED_BYTES);
  EXPECT_LE(held, MAX_KEPT_COMPLETED_BYTES) << f.link.kept_completed_count() << " kept";
  EXPECT_EQ(f.link.assembly_count(), 0U);
}

// Messages the engine is never asked about (a caller that does not drain
// the link): the copies awaiting its verdict share the same budget.
TEST(BleHeldMemory, CompletedMessagesAwaitingAVerdictShareThatBudget) {
  warm_up();
  BleFixture f;
  const std::uint64_t before = heap_in_use();
  for (int n = 0; n < 200; ++n) {
    const std::vector<Bytes> frames = cut_into_512(300);
    for (const Bytes& frame : frames) ASSERT_TRUE(f.link.on_fragment_received(frame));
    while (auto message = f.link.receive()) {
      if (!*message) break;
    }
  }
  const std::uint64_t held = heap_since(before);
  EXPECT_EQ(f.link.kept_completed_count(), 0U);
  EXPECT_LE(f.link.kept_completed_bytes(), MAX_KEPT_COMPLETED_BYTES);
  EXPECT_LE(held, MAX_KEPT_COMPLETED_BYTES);
}

// A hostile peer starts 200 messages of 512 fragments and sends all but
// one fragment of each, a byte each: 64 are being assembled, the others
// were evicted for room and what they held is kept; later they all expire
// into what is kept. Each stays within what the header states.
TEST(BleHeldMemory, AssembliesAndWhatUnfinishedOnesHeldStayWithinTheirBounds) {
  warm_up();
  BleFixture f;
  const std::uint64_t before = heap_in_use();
  for (int n = 0; n < 200; ++n) {
    const std::string id = platform::codec::Uuid::v4().to_string();
    for (std::uint16_t i = 0; i + 1 < MAX_FRAGMENT_COUNT; ++i) {
      ASSERT_TRUE(f.link.process_fragment(encode_fragment(id, i, MAX_FRAGMENT_COUNT, Bytes{'x'})));
    }
  }
  const std::uint64_t payload = (MAX_FRAGMENT_COUNT - 1) * std::uint64_t{MAX_ASSEMBLIES};
  const std::uint64_t held = heap_since(before);
  EXPECT_EQ(f.link.assembly_count(), MAX_ASSEMBLIES);
  EXPECT_EQ(f.link.kept_assembly_count(), MAX_KEPT_ASSEMBLIES);
  EXPECT_LE(f.link.kept_assembly_bytes(), MAX_KEPT_BYTES);
  EXPECT_LE(held, payload + MAX_ASSEMBLIES * kAssemblyBookkeeping + MAX_KEPT_BYTES);

  f.clock->advance_secs(31);
  EXPECT_FALSE(f.link.process_fragment(Bytes{1}));
  EXPECT_EQ(f.link.assembly_count(), 0U);
  EXPECT_LE(f.link.kept_assembly_bytes(), MAX_KEPT_BYTES);
  EXPECT_LE(heap_since(before), MAX_KEPT_BYTES);
}

}  // namespace
}  // namespace velkor::transport::ble
