// Files between two engines that seal everything, over BLE alone, as hosts
// with the built-in file stores drive them: a file queued with texts while
// the peer is away, a send cut by a restart that the host answers, a
// receiver restarted or out of disk part-way, a peer away past the stale
// limit, and a send the call refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "mls/storage/test_backend.h"
#include "platform/codec/base64.h"
#include "protocol/storage/memory_state_storage.h"
#include "sealed_pair.h"

namespace velkor::ffi {
namespace {

using testing::count_mentioning;
using testing::HostNode;
using testing::SealedPair;

// Five chunks of at most 4096 bytes, two in flight at a time over BLE.
constexpr std::size_t kFileBytes = 20'000;

Bytes sample_file(std::size_t size = kFileBytes) {
  Bytes bytes(size);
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
    pair.run_until([&] { return pair.bob_received_file(file_id); }, 120);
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

  pair.run_until([&] { return pair.bob_received_file(file_id); }, 120);
  EXPECT_TRUE(pair.bob_received_file(file_id));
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
  EXPECT_FALSE(pair.bob_received_file(interrupted));

  pair.meet();
  const std::string resent = pair.send_file(file);
  EXPECT_FALSE(pair.alice.api->cancel_file_transfer(resent).has_value());  // a send under way goes on
  pair.run_until([&] { return pair.bob_received_file(resent); }, 60);
  EXPECT_TRUE(pair.bob_received_file(resent));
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

// A receiver that restarts part-way through a file gets it whole: the
// chunks it acknowledged before are still held after the restart. While
// its storage refuses writes it acknowledges nothing it could not store
// (with a full disk nothing decrypts either), and the file completes once
// the storage has room again. The sender reports the file sent only when
// the receiver has it.
TEST(FileTransferHostMesh, AReceiverRestartedPartWayThroughAFileReceivesItWhole) {
  using Full = testing::HostMesh::FullStorages;
  constexpr std::size_t kChunks = 74;  // 300 KB in chunks of 4096 bytes
  struct Case {
    std::string_view name;
    testing::BobStorage storage;
    Full full;
  };
  const Bytes file = sample_file(300'000);
  const std::string file_data = platform::codec::base64_standard(file);
  for (const Case& c : {Case{"restart", testing::BobStorage::FileStores, Full::None},
                        Case{"full protocol-state storage, then restart", testing::BobStorage::Provided, Full::ProtocolState},
                        Case{"full disk, then restart", testing::BobStorage::Provided, Full::Both}}) {
    SCOPED_TRACE(c.name);
    SealedPair pair({.bob_storage = c.storage});
    const std::string file_id = pair.send_file(file);
    pair.run_until([&] { return pair.bob_progress(file_id) >= kChunks / 3; }, 120);
    ASSERT_LT(pair.bob_progress(file_id), kChunks);
    if (c.full != Full::None) {
      pair.mesh.set_disk_full(pair.bob.user_id, c.full);
      const std::size_t held = pair.bob_progress(file_id);
      pair.run_until([] { return false; }, 20);
      EXPECT_EQ(pair.bob_progress(file_id), held);
      EXPECT_TRUE(pair.alice.events_of("media_sent").empty());
      pair.mesh.set_disk_full(pair.bob.user_id, Full::None);
    }
    pair.restart_bob();
    pair.meet();
    pair.run_until([&] { return pair.bob_received_file(file_id); }, 600);

    const auto received = pair.bob.events_of("file_received");
    EXPECT_EQ(count_mentioning(received, file_id), 1U);
    EXPECT_EQ(count_mentioning(received, file_data), 1U);
    EXPECT_EQ(count_mentioning(pair.alice.events_of("media_sent"), file_id), 1U);
    EXPECT_TRUE(pair.alice.events_of("media_send_failed").empty());
    EXPECT_TRUE(pair.bob.events_of("file_receive_failed").empty());
    pair.restart_bob();  // what was held for the file went with its delivery
    EXPECT_EQ(count_mentioning(pair.bob.events_of("file_received"), file_id), 1U);
  }
}

// A file whose sender goes away for good part-way ends failed on both
// sides, also when the receiver restarted in between; once it failed, a
// restart does not bring it back.
TEST(FileTransferHostMesh, AFileWhoseSenderGoesAwayEndsFailedOnBothSides) {
  SealedPair pair;
  const std::string file_id = pair.send_file(sample_file(300'000));
  pair.run_until([&] { return pair.bob_progress(file_id) >= 20; }, 120);
  pair.mesh.part_air(pair.alice.user_id, pair.bob.user_id);
  pair.restart_bob();
  const auto failed_at = [&](const HostNode& node, std::string_view type) {
    return count_mentioning(node.events_of(type), file_id);
  };
  pair.run_until([&] { return failed_at(pair.bob, "file_receive_failed") > 0; }, 400);
  EXPECT_EQ(failed_at(pair.alice, "media_send_failed"), 1U);
  EXPECT_EQ(failed_at(pair.bob, "file_receive_failed"), 1U);
  EXPECT_EQ(count_mentioning(pair.bob.events_of("file_receive_failed"), R"("reason":"stale_timeout")"), 1U);

  pair.restart_bob();
  pair.run_until([] { return false; }, 330);
  EXPECT_EQ(failed_at(pair.bob, "file_receive_failed"), 1U);
  EXPECT_TRUE(pair.alice.events_of("media_sent").empty());
  EXPECT_TRUE(pair.bob.events_of("file_received").empty());
}

// A file to a peer away past the stale limit is reported failed, and then
// nothing of it leaves: the peer, back in range, never receives it.
TEST(FileTransferHostMesh, AFileReportedFailedIsNeverReceived) {
  SealedPair pair;
  pair.mesh.part_air(pair.alice.user_id, pair.bob.user_id);
  const std::string file_id = pair.send_file(sample_file(5'000));
  pair.run_until([&] { return !pair.alice.events_of("media_send_failed").empty(); }, 330);
  const auto failed = pair.alice.events_of("media_send_failed");
  ASSERT_EQ(count_mentioning(failed, file_id), 1U);
  EXPECT_EQ(count_mentioning(failed, R"("reason":"stale_timeout")"), 1U);

  pair.mesh.heal_air(pair.alice.user_id, pair.bob.user_id);
  const std::string text_id = pair.send_text("still here");
  pair.run_until([] { return false; }, 120);
  EXPECT_EQ(count_mentioning(pair.bob.events_of("message_received"), "still here"), 1U);
  EXPECT_EQ(pair.bob_progress(file_id), 0U);
  EXPECT_FALSE(pair.bob_received_file(file_id));
  EXPECT_TRUE(pair.alice.events_of("media_sent").empty());
}

// A send the call refuses is not the host's: no event names its file.
TEST(FileTransferHostMesh, ARefusedSendRaisesNoEvent) {
  SealedPair pair;
  core::MediaMetadata metadata;
  metadata.mime_type = "image/png";
  metadata.file_size = kFileBytes;
  metadata.thumbnail_base64 = std::string(300'000, 'A');  // more than chunk 0 can carry
  const auto refused =
      pair.alice.api->send_media(pair.bob.user_id, sample_file(), "big.png", core::ContentType::Image, metadata);
  ASSERT_FALSE(refused.has_value());
  pair.run_until([] { return false; }, 5);
  for (const std::string_view type : {"file_progress", "media_send_failed", "media_sent"}) {
    EXPECT_TRUE(pair.alice.events_of(type).empty()) << type;
  }
  EXPECT_TRUE(pair.bob.events_of("file_progress").empty());
}

// Two devices with a session queue texts and a file for each other while
// apart, then meet only in short windows (three rounds of the air, then 2 s
// apart) over an air that loses some fragments. A chunk that missed a
// window goes out in the next one rather than at its back-off, so each file
// goes on while its chunks cross, and ends with the same verdict on both
// sides: received, and reported sent.
TEST(FileTransferHostMesh, FilesCrossingInShortWindowsEndWithMatchingVerdicts) {
  constexpr int kTexts = 20;
  constexpr int kWindowRounds = 3;
  const Bytes file = sample_file(100'000);  // 25 chunks of 4096 bytes
  for (const std::uint32_t seed : {1U, 2U, 3U}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    SealedPair pair;
    pair.go_apart();
    for (int i = 0; i < kTexts; ++i) {
      pair.send_text("to bob " + std::to_string(i));
      SealedPair::send_text(pair.bob, pair.alice, "to alice " + std::to_string(i));
    }
    const std::string to_bob = pair.send_file(file);
    const auto bob_sent = pair.bob.api->send_file(pair.alice.user_id, file, "back.bin");
    ASSERT_TRUE(bob_sent.has_value());
    const std::string to_alice = *bob_sent;
    pair.mesh.set_loss(0.01, seed);

    const auto tick = [&] {
      for (HostNode* node : {&pair.alice, &pair.bob}) EXPECT_TRUE(node->api->process().has_value());
    };
    // Once both senders reported their file sent and every text arrived, no
    // verdict can change.
    const auto texts_in = [&](const HostNode& to, const std::string& prefix) {
      return count_mentioning(to.events_of("message_received"), R"(")" + prefix) == kTexts;
    };
    const auto all_done = [&] {
      return count_mentioning(pair.alice.events_of("media_sent"), to_bob) > 0 &&
             count_mentioning(pair.bob.events_of("media_sent"), to_alice) > 0 && texts_in(pair.bob, "to bob ") &&
             texts_in(pair.alice, "to alice ");
    };
    for (int elapsed = 0; elapsed < 400 && (elapsed % 20 != 0 || !all_done()); elapsed += 2) {
      pair.come_back();
      for (int round = 0; round < kWindowRounds; ++round) {
        pair.mesh.route();
        pair.mesh.clock().advance_millis(100);
        tick();
      }
      pair.go_apart();
      for (int second = 0; second < 2; ++second) {
        pair.mesh.clock().advance_secs(1);
        tick();
      }
    }

    for (const auto& [from, to, prefix, file_id] :
         {std::tuple<HostNode*, HostNode*, std::string, std::string>{&pair.alice, &pair.bob, "to bob ", to_bob},
          std::tuple<HostNode*, HostNode*, std::string, std::string>{&pair.bob, &pair.alice, "to alice ", to_alice}}) {
      SCOPED_TRACE(prefix);
      const auto received = to->events_of("message_received");
      for (int i = 0; i < kTexts; ++i) {
        const std::string text = R"(")" + prefix + std::to_string(i) + R"(")";
        EXPECT_EQ(count_mentioning(received, text), 1U) << text;
      }
      const std::size_t delivered = count_mentioning(to->events_of("file_received"), file_id);
      const std::size_t sent = count_mentioning(from->events_of("media_sent"), file_id);
      const std::size_t failed = count_mentioning(from->events_of("media_send_failed"), file_id);
      EXPECT_EQ(delivered, 1U);
      EXPECT_EQ(sent, 1U);
      EXPECT_EQ(failed, 0U);
      EXPECT_TRUE(to->events_of("file_receive_failed").empty());
    }
  }
}

// A storage that refuses to delete the held-chunk records its rule picks,
// as one that lost write access part-way might, and with `marks_refused`
// also to store the mark of a transfer's end.
class ChunkDeletesRefused final : public protocol::testing::RefusingStorage {
 public:
  ChunkDeletesRefused(std::shared_ptr<protocol::ProtocolStateStorage> inner,
                      std::function<bool(std::string_view key)> refused, bool marks_refused)
      : RefusingStorage(std::move(inner)), refused_(std::move(refused)), marks_refused_(marks_refused) {}

  std::expected<void, protocol::StateStoreError> delete_record(std::string_view category,
                                                               std::string_view key_id) override {
    if (refusing && category == kHeldChunks && refused_(key_id)) {
      return std::unexpected(protocol::StateStoreError::delete_failed("read-only"));
    }
    return RefusingStorage::delete_record(category, key_id);
  }
  std::expected<void, protocol::StateStoreError> store(std::string_view category, std::string_view key_id,
                                                       ByteView value) override {
    if (refusing && marks_refused_ && category == kHeldChunks && key_id.ends_with(".ended")) {
      return std::unexpected(protocol::StateStoreError::store_failed("read-only"));
    }
    return RefusingStorage::store(category, key_id, value);
  }

  static constexpr std::string_view kHeldChunks = "inbound_chunks";
  bool refusing = true;

 private:
  std::optional<protocol::StateStoreError> refuse(protocol::testing::StorageOp, std::string_view) override {
    return std::nullopt;
  }
  std::function<bool(std::string_view)> refused_;
  bool marks_refused_;
};

// A receiver whose storage could not delete the chunks it held for a file
// it delivered: the leftovers go once the storage deletes again, at the
// next maintenance, or at the start of an app relaunched over a healthy
// storage, which does not take them up as a transfer again, also when the
// storage refused the mark of the transfer's end too (the secure storage
// keeps it then). The file is delivered once and never reported failed.
// With the secure storage refusing that mark as well, the leftovers come
// back as a transfer that cannot complete: reported failed, never
// delivered again.
TEST(FileTransferHostMesh, LeftoversOfADeliveredFileAreDeletedNotDeliveredAgain) {
  struct Case {
    std::string_view name;
    std::function<bool(std::string_view key)> refused;
    bool healed_while_running = false;
    bool marks_refused = false;
    bool secure_marks_refused = false;
  };
  const auto ends_with = [](std::string_view suffix) {
    return [suffix = std::string(suffix)](std::string_view key) { return key.ends_with(suffix); };
  };
  const Bytes file = sample_file();  // five chunks
  const auto every = [](std::string_view) { return true; };
  for (const Case& c : {Case{"every chunk record", every}, Case{"chunk 0's record", ends_with(".0")},
                        Case{"chunk 3's record", ends_with(".3")},
                        Case{"every chunk record, deletes back while running", every, true},
                        Case{"chunk 0's record, deletes back while running", ends_with(".0"), true},
                        Case{"every chunk record and the end's mark", every, false, true},
                        Case{"chunk 0's record and the end's mark", ends_with(".0"), false, true},
                        Case{"every chunk record and the end's mark, deletes back while running", every, true, true},
                        Case{"every chunk record and the end's mark in both storages", every, false, true, true}}) {
    SCOPED_TRACE(c.name);
    testing::HostMesh mesh;
    HostNode& alice = mesh.add_mls_node(testing::kBleOnly, testing::Sealing::Required);
    auto secure = std::make_shared<mls::testing::TestBackend>();
    if (c.secure_marks_refused) {
      secure->failure = [](const mls::testing::TestBackend::Call& call) -> std::optional<mls::MlsStorageError> {
        if (call.op != "store" || call.name_space != "ended_inbound_transfers") return std::nullopt;
        return mls::MlsStorageError{mls::MlsStorageError::Kind::StoreFailed, "read-only"};
      };
    }
    auto records = std::make_shared<protocol::testing::StateRecords>();
    auto refusing = std::make_shared<ChunkDeletesRefused>(
        std::make_shared<protocol::testing::MemoryStateStorage>(records), c.refused, c.marks_refused);
    HostNode& bob = mesh.add_hosted_node({secure, refusing}, testing::kBleOnly, testing::Sealing::Required);
    const auto run = [&](int secs) {
      for (int second = 0; second < secs; ++second) {
        mesh.settle(256);
        mesh.clock().advance_secs(1);
        for (HostNode* node : {&alice, &bob}) EXPECT_TRUE(node->api->process().has_value());
      }
      mesh.settle(256);
    };
    const auto held_records = [&] {
      return std::ranges::count_if(*records, [](const auto& entry) {
        return entry.first.first == ChunkDeletesRefused::kHeldChunks;
      });
    };
    const auto secure_marks = [&] { return secure->count("ended_inbound_transfers"); };
    mesh.link_ble(alice.user_id, bob.user_id);
    run(10);
    auto sent = alice.api->send_file(bob.user_id, file, "big.bin");
    ASSERT_TRUE(sent.has_value()) << sent.error().display();
    const std::string file_id = *sent;
    run(30);
    ASSERT_EQ(count_mentioning(bob.events_of("file_received"), file_id), 1U);
    ASSERT_GT(held_records(), 0);
    EXPECT_EQ(secure_marks(), c.marks_refused && !c.secure_marks_refused ? 1U : 0U);
    if (c.healed_while_running) {
      refusing->refusing = false;
      run(1);
      EXPECT_EQ(held_records(), 0);
      EXPECT_EQ(secure_marks(), 0U);
    }

    mesh.part_air(alice.user_id, bob.user_id);
    secure->failure = nullptr;
    mesh.relaunch(bob.user_id, {secure, std::make_shared<protocol::testing::MemoryStateStorage>(records)});
    const bool marked = !c.secure_marks_refused;
    if (marked) {
      EXPECT_EQ(held_records(), 0);
      EXPECT_EQ(secure_marks(), 0U);
    }
    run(330);
    EXPECT_EQ(held_records(), 0);
    EXPECT_EQ(count_mentioning(bob.events_of("file_received"), file_id), 1U);
    EXPECT_EQ(count_mentioning(bob.events_of("file_receive_failed"), file_id), marked ? 0U : 1U);
    EXPECT_EQ(count_mentioning(alice.events_of("media_sent"), file_id), 1U);
  }
}

}  // namespace
}  // namespace velkor::ffi
