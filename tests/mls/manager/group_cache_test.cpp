// The groups a manager keeps in memory between operations: storage stays
// the source of truth for another manager over the same storage, after a
// failed write, and with more groups than the cache holds.
#include <gtest/gtest.h>

#include "installs.h"
#include "mls/manager/group_cache.h"
#include "mls/storage/mls_namespaces.h"

namespace velkor::mls {
namespace {

using testing::Install;
using testing::must;
using testing::text_bytes;

// Alice and Bob with a session, Bob joined; each side's first manager has
// the session cached.
struct Session {
  Session() : alice(clock), bob(clock) {
    must(alice->import_key_package(bob.id, bob.key_package()));
    auto first = must(alice->encrypt_for_user(bob.id, text_bytes("first")));
    must(bob->process_session_welcome(must(alice->pending_welcome(bob.id)).value()));
    EXPECT_EQ(must(bob->decrypt(first, alice.id)), text_bytes("first"));
  }

  // Another manager over the same storage as `install`.
  std::unique_ptr<MlsManager> second_manager(Install& install) {
    auto manager = std::make_unique<MlsManager>(install.backend, install.id, clock);
    must(manager->load_or_create_identity());
    return manager;
  }

  std::shared_ptr<platform::time::ManualClock> clock = testing::start_clock();
  Install alice;
  Install bob;
};

TEST(MlsGroupCache, WritesThroughAnotherManagerOverTheSameStorageAreSeen) {
  Session s;
  auto alice2 = s.second_manager(s.alice);
  auto bob2 = s.second_manager(s.bob);

  // Sending alternates between Alice's two managers: each message must
  // take the next generation, or Bob would refuse it as used.
  std::vector<sealed::EncryptedMessage> sent;
  for (int i = 0; i < 4; ++i) {
    MlsManager& sender = i % 2 == 0 ? *alice2 : *s.alice.manager;
    sent.push_back(must(sender.encrypt_in_session(s.bob.id, text_bytes("m" + std::to_string(i)))));
  }
  // Receiving alternates between Bob's two managers; what one consumed the
  // other must know, so a replay is refused by both.
  for (int i = 0; i < 4; ++i) {
    MlsManager& receiver = i % 2 == 0 ? *s.bob.manager : *bob2;
    EXPECT_EQ(must(receiver.decrypt(sent[i], s.alice.id)), text_bytes("m" + std::to_string(i))) << i;
  }
  EXPECT_FALSE(s.bob->decrypt(sent[1], s.alice.id).has_value()) << "a replay of what the other manager read";
  EXPECT_FALSE(bob2->decrypt(sent[2], s.alice.id).has_value());
  // A refused message took the group out of the cache without writing it
  // back; the next message is read from what storage holds.
  auto after_refusal = must(s.alice->encrypt_in_session(s.bob.id, text_bytes("after")));
  EXPECT_EQ(must(s.bob->decrypt(after_refusal, s.alice.id)), text_bytes("after"));

  // A deletion through one manager is seen by the other.
  must(alice2->delete_session(s.bob.id));
  EXPECT_FALSE(must(s.alice->has_session(s.bob.id)));
  EXPECT_FALSE(s.alice->encrypt_in_session(s.bob.id, text_bytes("gone")).has_value());
}

TEST(MlsGroupCache, AFailedWriteLeavesTheManagerAsStorageHasIt) {
  // One failing store: the ratchet state the library writes, or the epoch
  // marker the manager writes after it.
  for (std::string_view failing : {kNsMessageSecrets, kNsGroupState}) {
    Session s;
    if (failing == kNsGroupState) {
      // A marker that does not hold the epoch is written again (one that
      // does is left as it is).
      for (auto& [slot, value] : s.alice.backend->entries) {
        if (slot.first == kNsGroupState) value = Bytes(8, 0xFF);
      }
    }
    bool fail_once = true;
    s.alice.backend->failure = [&](const testing::TestBackend::Call& c) -> std::optional<MlsStorageError> {
      if (c.op == "store" && c.name_space == failing && std::exchange(fail_once, false)) {
        return MlsStorageError{MlsStorageError::Kind::StoreFailed, "disk full"};
      }
      return std::nullopt;
    };
    EXPECT_FALSE(s.alice->encrypt_in_session(s.bob.id, text_bytes("lost")).has_value()) << failing;

    auto next = must(s.alice->encrypt_in_session(s.bob.id, text_bytes("next")));
    auto fresh = s.second_manager(s.alice);
    auto after = must(fresh->encrypt_in_session(s.bob.id, text_bytes("after")));
    auto last = must(s.alice->encrypt_in_session(s.bob.id, text_bytes("last")));
    EXPECT_EQ(must(s.bob->decrypt(next, s.alice.id)), text_bytes("next")) << failing;
    EXPECT_EQ(must(s.bob->decrypt(after, s.alice.id)), text_bytes("after")) << failing;
    EXPECT_EQ(must(s.bob->decrypt(last, s.alice.id)), text_bytes("last")) << failing;
  }
}

TEST(MlsGroupCache, StaysWithinItsBoundWithManyGroups) {
  auto clock = testing::start_clock();
  Install alice(clock);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < GroupCache::kCapacity + 4; ++i) ids.push_back(must(alice->create_group("g")).group_id);
  EXPECT_EQ(MlsManagerTestAccess::cached_groups(*alice.manager), GroupCache::kCapacity);

  // The first groups left the cache and still load from storage.
  for (const std::string& id : ids) EXPECT_TRUE(must(alice->group_roster(id)).has_value()) << id;
  must(alice->encrypt_group_message(ids.front(), text_bytes("still here")));
  EXPECT_EQ(MlsManagerTestAccess::cached_groups(*alice.manager), GroupCache::kCapacity);
}

}  // namespace
}  // namespace velkor::mls
