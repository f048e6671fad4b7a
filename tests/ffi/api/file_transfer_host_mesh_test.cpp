// Files between two engines that seal everything, over BLE alone, as hosts
// with the built-in file stores drive them: a file queued with texts while
// the peer is away, and a send cut by a restart that the host answers.
#include <gtest/gtest.h>

#include "sealed_pair.h"
#include "platform/codec/base64.h"

namespace velkor::ffi {
namespace {

using testing::count_mentioning;
using testing::SealedPair;

// Five chunks of at most 4096 bytes, two in flight at a time over BLE.
constexpr std::size_t kFileBytes = 20'000;

Bytes sample_file() {
  Bytes bytes(kFileBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 9));
  return bytes;
}

// A file sealed while its peer is away must not fall behind for good what
// is sealed after it: the peer keeps the keys of only a few dozen older
// messages, so on its return a chunk or text that the peer's window has
// passed is sealed again.
TEST(FileTransferHostMesh, AFileQueuedWithTextsWhileThePeerIsAwayArrivesWhenItComesBack) {
  struct Case {
    int texts_before;
    int texts_after;
  };
  const Bytes file = sample_file();
  const std::string file_data = platform::codec::base64_standard(file);
  for (const Case c : {Case{20, 0}, Case{0, 20}}) {
    SCOPED_TRACE(::testing::Message() << c.texts_before << " texts before, " << c.texts_after << " after");
    SealedPair pair;
    pair.part();
    for (int i = 0; i < c.texts_before; ++i) pair.send_text("before " + std::to_string(i));
    const std::string file_id = pair.send_file(file);
    for (int i = 0; i < c.texts_after; ++i) pair.send_text("after " + std::to_string(i));
    pair.run_until([] { return false; }, 3);

    pair.meet();
    pair.run_until([&] { return pair.bob_received(file_id); }, 120);
    const auto received = pair.bob.events_of("file_received");
    EXPECT_EQ(count_mentioning(received, file_id), 1U);
    EXPECT_EQ(count_mentioning(received, file_data), 1U);
    EXPECT_EQ(pair.bob.events_of("message_received").size(),
              static_cast<std::size_t>(c.texts_before + c.texts_after));
    EXPECT_TRUE(pair.bob.events_of("message_decryption_failed").empty());
    EXPECT_EQ(count_mentioning(pair.alice.events_of("media_sent"), file_id), 1U);
    EXPECT_TRUE(pair.alice.events_of("media_send_failed").empty());
  }
}

// A chunk that reaches the peer only after more later messages than the
// peer keeps keys for (32 older ones) fails to decrypt there and is left
// unacknowledged; its resend, sealed again, completes the file.
TEST(FileTransferHostMesh, AChunkThatArrivedTooLateToDecryptGoesThroughWhenResent) {
  constexpr int kTextsPastTheChunks = 40;
  SealedPair pair;
  const std::string file_id = pair.send_file(sample_file());
  std::vector<Bytes> held;  // the first window, kept off the air
  while (auto fragment = pair.alice.api->ble_get_next_fragment()) held.push_back(std::move(fragment->data));
  ASSERT_FALSE(held.empty());
  for (int i = 0; i < kTextsPastTheChunks; ++i) pair.send_text("text " + std::to_string(i));
  pair.mesh.settle(256);
  ASSERT_EQ(pair.bob.events_of("message_received").size(), static_cast<std::size_t>(kTextsPastTheChunks));
  for (const Bytes& fragment : held) EXPECT_TRUE(pair.bob.api->ble_fragment_received(pair.alice.user_id, fragment));
  EXPECT_EQ(pair.bob.events_of("message_decryption_failed").size(), 2U);

  pair.run_until([&] { return pair.bob_received(file_id); }, 120);
  EXPECT_TRUE(pair.bob_received(file_id));
  EXPECT_EQ(count_mentioning(pair.alice.events_of("media_sent"), file_id), 1U);
  EXPECT_EQ(pair.bob.events_of("message_decryption_failed").size(), 2U);
}

// A send cut by a restart is announced at every start until the host
// answers: a resend under a new id does not answer it, cancelling the old
// id does.
TEST(FileTransferHostMesh, AnInterruptedSendIsAnnouncedUntilTheHostCancelsIt) {
  SealedPair pair;
  const Bytes file = sample_file();
  const std::string interrupted = pair.send_file(file);
  pair.mesh.settle(256);  // the first window reaches bob
  const auto announcements = [&] {
    return count_mentioning(pair.alice.events_of("media_resend_required"), interrupted);
  };
  pair.restart_alice();
  EXPECT_EQ(announcements(), 1U);
  EXPECT_FALSE(pair.bob_received(interrupted));

  pair.meet();
  const std::string resent = pair.send_file(file);
  EXPECT_FALSE(pair.alice.api->cancel_file_transfer(resent).has_value());  // a send under way goes on
  pair.run_until([&] { return pair.bob_received(resent); }, 60);
  EXPECT_TRUE(pair.bob_received(resent));
  pair.restart_alice();
  EXPECT_EQ(announcements(), 2U);

  EXPECT_TRUE(pair.alice.api->cancel_file_transfer(interrupted).has_value());
  const auto again = pair.alice.api->cancel_file_transfer(interrupted);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "Invalid state: File transfer not found");
  pair.restart_alice();
  pair.restart_alice();
  EXPECT_EQ(announcements(), 2U);
}

}  // namespace
}  // namespace velkor::ffi
