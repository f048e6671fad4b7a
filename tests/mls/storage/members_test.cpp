// Two and three members in one process, each with its own backend behind
// its own adapter and nothing shared but the bytes they send: every step
// starts by loading the group from storage, as the engine does.
#include <gtest/gtest.h>

#include <memory>

#include "mls/storage/mls_namespaces.h"
#include "mls/storage/mls_storage_adapter.h"
#include "platform/crypto/random.h"
#include "platform/mls/group.h"
#include "platform/mls/key_packages.h"
#include "platform/mls/staged_welcome.h"
#include "test_backend.h"

namespace velkor::mls {
namespace {

namespace lib = platform::mls;
// A fixed clock. It is the time handed to each commit, and the lifetimes below are built around
// it, so added key packages lie inside their window whatever the real date is.
constexpr std::uint64_t kNow = 1'700'000'000;

// Holds one participant's name, storage and signing key, but deliberately no Group: the helpers
// load it afresh, so anything not written to storage is lost between two steps.
class Member {
 public:
  explicit Member(std::string name)
      : name_(std::move(name)),
        backend_(std::make_shared<testing::TestBackend>()),
        storage_(backend_),
        signer_(lib::generate_signature_key_pair(platform::crypto::system_random())) {}

  // The identity is simply the bytes of the name, which lets roster turn leaves back into readable
  // names.
  lib::Credential credential() const { return lib::BasicCredential{Bytes(name_.begin(), name_.end())}; }
  lib::KeyPackage key_package() {
    // Only the public key package leaves this method. What is needed to join stays in this
    // member's storage, so the matching welcome has to be joined by the same Member. The window
    // opens an hour before kNow and closes 30 days after it.
    auto bundle = lib::create_key_package(storage_, platform::crypto::system_random(), credential(), signer_,
                                          lib::Lifetime{kNow - 3600, kNow + 2592000}, false);
    EXPECT_TRUE(bundle.has_value());
    return bundle->key_package;
  }
  // ASSERT macros return from the enclosing function without a value, so they can appear only in
  // void helpers such as this one. Helpers that return something use EXPECT.
  void create(const Bytes& gid) {
    ASSERT_TRUE(lib::Group::create(storage_, platform::crypto::system_random(), lib::JoinConfig{}, gid, credential(),
                                   signer_, lib::Lifetime{kNow - 3600, kNow + 7257600})
                    .has_value());
  }
  // The result has two layers: the outer one reports a failed read, the inner one is empty when
  // the group does not exist. Hence the double dereference when moving the group out.
  lib::Group load(const Bytes& gid) {
    auto loaded = lib::Group::load(storage_, gid);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_TRUE(loaded->has_value());
    return std::move(**loaded);
  }
  // Creates a commit and adopts it at once, so the sender is one epoch ahead when this returns.
  // Existing members must then apply the returned commit, and new ones join from its welcome.
  // Empty add and remove lists give a self-update.
  lib::CommitBundle commit(const Bytes& gid, std::vector<lib::KeyPackage> add, std::vector<lib::LeafIndex> remove) {
    lib::Group group = load(gid);
    auto bundle = group.commit(storage_, platform::crypto::system_random(), signer_,
                               lib::CommitRequest{std::move(add), std::move(remove), kNow});
    EXPECT_TRUE(bundle.has_value()) << bundle.error().display();
    EXPECT_TRUE(group.merge_pending_commit(storage_).has_value());
    return std::move(*bundle);
  }
  // Joining takes two steps, and the counts between them show what each one writes. Staging must
  // leave the tree namespace empty; installing writes the group and uses up the key package. The
  // final count expects no package at all, so create just one per join.
  void join(const lib::MlsMessage& welcome, const Bytes& expected_gid) {
    auto staged = lib::StagedWelcome::stage(storage_, lib::JoinConfig{}, *welcome.message.get_if<lib::Welcome>());
    ASSERT_TRUE(staged.has_value()) << staged.error().display();
    EXPECT_EQ(staged->group_id(), expected_gid);
    EXPECT_EQ(backend_->count(kNsTree), 0u) << "staging writes no group state";
    // The staged welcome is moved because install consumes it; it must not be used again.
    ASSERT_TRUE(std::move(*staged).install(storage_).has_value());
    EXPECT_EQ(backend_->count(kNsLibKeyPackage), 0u) << "the used key package is gone";
  }
  lib::MlsMessage send(const Bytes& gid, std::string_view text) {
    // The loaded group is a temporary. Progress made by sending must therefore reach storage, or
    // the next send would start from the old state.
    auto message =
        load(gid).create_application_message(storage_, platform::crypto::system_random(), signer_, as_bytes(text));
    EXPECT_TRUE(message.has_value()) << message.error().display();
    return std::move(*message);
  }
  // Returns the outcome unchecked, so that a test can examine a refusal.
  std::expected<lib::ProcessedMessage, lib::MlsLibError> process(const Bytes& gid, const lib::MlsMessage& message) {
    return load(gid).process_message(storage_, message);
  }
  std::string read(const Bytes& gid, const lib::MlsMessage& message) {
    auto processed = process(gid, message);
    EXPECT_TRUE(processed.has_value()) << processed.error().display();
    // Leaves before the dereferences below, so a failed message shows as an empty string in the
    // caller's comparison.
    if (!processed) return {};
    EXPECT_EQ(std::get<lib::BasicCredential>(processed->sender_credential.value).identity.size() > 0, true);
    // std::get throws if the message was a commit; those go through apply instead.
    return std::string(as_text(std::get<lib::ApplicationMessage>(processed->content).data));
  }
  // Processing a commit only stages it. The merge on the same Group object makes the new epoch
  // take effect.
  void apply(const Bytes& gid, const lib::MlsMessage& commit) {
    lib::Group group = load(gid);
    auto processed = group.process_message(storage_, commit);
    ASSERT_TRUE(processed.has_value()) << processed.error().display();
    ASSERT_TRUE(group.merge_staged_commit(storage_, std::get<lib::StagedCommit>(std::move(processed->content))));
  }
  std::vector<std::string> roster(const Bytes& gid) {
    lib::Group group = load(gid);
    std::vector<std::string> names;
    // Names come out in the order of the occupied leaves, and the tests compare that order too.
    for (lib::LeafIndex l : group.tree().occupied_leaves()) {
      const Bytes& identity = std::get<lib::BasicCredential>(group.tree().leaf(l)->credential.value).identity;
      names.emplace_back(as_text(identity));
    }
    return names;
  }
  void delete_group(const Bytes& gid) { ASSERT_TRUE(load(gid).delete_state(storage_).has_value()); }
  testing::TestBackend& backend() { return *backend_; }

 private:
  std::string name_;
  // Declared ahead of storage_, since members are initialized in declaration order and the adapter
  // is built from this pointer. Sharing it lets the tests inspect what the adapter wrote.
  std::shared_ptr<testing::TestBackend> backend_;
  MlsStorageAdapter storage_;
  lib::SignatureKeyPair signer_;
};

Bytes gid_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(MlsMembers, TwoMembersTalkAndRefreshKeys) {
  Member alice("alice"), bob("bob");
  Bytes gid = gid_of("session:alice:bob");
  alice.create(gid);
  EXPECT_EQ(alice.load(gid).epoch(), 0u);
  lib::CommitBundle add = alice.commit(gid, {bob.key_package()}, {});
  ASSERT_TRUE(add.welcome.has_value());
  bob.join(*add.welcome, gid);
  EXPECT_EQ(bob.roster(gid), (std::vector<std::string>{"alice", "bob"}));
  // The creator holds leaf 0, so the first member added gets leaf 1.
  EXPECT_EQ(bob.load(gid).own_leaf_index(), lib::LeafIndex{1});

  // Several rounds in both directions show that sending and receiving continue correctly from
  // reloaded state within one epoch.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(bob.read(gid, alice.send(gid, "ping " + std::to_string(round))), "ping " + std::to_string(round));
    EXPECT_EQ(alice.read(gid, bob.send(gid, "pong")), "pong");
  }

  // Self-updates in turn advance both to the same epochs.
  alice.apply(gid, bob.commit(gid, {}, {}).commit);
  bob.apply(gid, alice.commit(gid, {}, {}).commit);
  // Creation is epoch 0, adding Bob makes 1, Bob's self-update 2 and Alice's 3.
  EXPECT_EQ(alice.load(gid).epoch(), 3u);
  EXPECT_EQ(bob.load(gid).epoch(), 3u);
  EXPECT_EQ(bob.read(gid, alice.send(gid, "after updates")), "after updates");
  EXPECT_EQ(alice.backend().count(kNsEpochKeyPairs), 1u) << "one key-pair slot per group in steady state";
  EXPECT_EQ(bob.backend().count(kNsEpochKeyPairs), 1u);
}

TEST(MlsMembers, ThreeMembersWithRemovalAndAPastEpochMessage) {
  Member alice("alice"), bob("bob"), carol("carol");
  Bytes gid = gid_of("group:6f1c2a9e-0c52-4a7e-9a57-3b1d2c4e5f60");
  alice.create(gid);
  lib::CommitBundle add_bob = alice.commit(gid, {bob.key_package()}, {});
  bob.join(*add_bob.welcome, gid);
  // Bob, already a member, follows by applying the commit. Carol enters epoch 2 directly through
  // the welcome and never applies the commit that added her.
  lib::CommitBundle add_carol = alice.commit(gid, {carol.key_package()}, {});
  bob.apply(gid, add_carol.commit);
  carol.join(*add_carol.welcome, gid);
  EXPECT_EQ(carol.roster(gid), (std::vector<std::string>{"alice", "bob", "carol"}));

  lib::MlsMessage from_bob = bob.send(gid, "hello from bob");
  EXPECT_EQ(alice.read(gid, from_bob), "hello from bob");
  EXPECT_EQ(carol.read(gid, from_bob), "hello from bob");
  lib::MlsMessage from_carol = carol.send(gid, "hello from carol");
  EXPECT_EQ(alice.read(gid, from_carol), "hello from carol");
  EXPECT_EQ(bob.read(gid, from_carol), "hello from carol");

  // Carol writes in epoch 2; Alice removes Bob before the message arrives.
  lib::MlsMessage stale = carol.send(gid, "too late");
  // Leaf 1 is Bob, the first member added. This commit takes the group from epoch 2 to 3.
  lib::CommitBundle remove_bob = alice.commit(gid, {}, {lib::LeafIndex{1}});
  carol.apply(gid, remove_bob.commit);
  // The removed member processes the commit as well; that is what turns his stored group inactive.
  bob.apply(gid, remove_bob.commit);
  // Carol is still a member, so the refusal comes from the epoch alone: her message belongs to
  // epoch 2 and Alice is at 3.
  auto refused = alice.process(gid, stale);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, lib::MlsLibError::Kind::EpochTooOld);

  // Values are stored as JSON, so the quotes are part of the expected bytes.
  EXPECT_EQ(bob.backend().only_value(kNsLibGroupState), "\"Inactive\"");
  EXPECT_EQ(bob.load(gid).status(), lib::GroupStatus::Inactive);
  EXPECT_EQ(bob.backend().count(kNsEpochKeyPairs), 0u) << "a removed member keeps no private keys";
  // Removal leaves an inactive group behind in storage. Deleting it is a separate step, after
  // which nothing may remain.
  bob.delete_group(gid);
  EXPECT_TRUE(bob.backend().entries.empty());
  EXPECT_EQ(alice.roster(gid), (std::vector<std::string>{"alice", "carol"}));
  EXPECT_EQ(carol.read(gid, alice.send(gid, "bob is gone")), "bob is gone");
  EXPECT_EQ(alice.read(gid, carol.send(gid, "noted")), "noted");

  carol.apply(gid, alice.commit(gid, {}, {}).commit);
  alice.apply(gid, carol.commit(gid, {}, {}).commit);
  // Both self-updates count, so each side should have moved from epoch 3 to 5.
  EXPECT_EQ(alice.load(gid).epoch(), carol.load(gid).epoch());
  EXPECT_EQ(carol.read(gid, alice.send(gid, "fresh keys")), "fresh keys");
}

}  // namespace
}  // namespace velkor::mls
