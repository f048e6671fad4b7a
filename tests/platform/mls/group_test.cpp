// Groups between members that each keep their own storage: creation,
// adds with Welcome, application messages, removal, self-update, reloads
// from storage between steps, and the refusals of the state machine.
#include "platform/mls/group.h"

#include <gtest/gtest.h>

#include "memory_storage.h"
#include "platform/crypto/random.h"
#include "platform/mls/key_packages.h"
#include "platform/mls/leaf_validation.h"
#include "platform/mls/staged_welcome.h"

namespace velkor::platform::mls {
namespace {

using Kind = MlsLibError::Kind;
// Fixed time from which the lifetimes are measured, so that expiry checks do not depend on the day
// the test runs.
constexpr std::uint64_t kNow = 1'700'000'000;

// One participant with its own signing key and storage. The helpers load the group from storage on
// each call and drop it afterwards, so a step works only if the step before it saved everything it
// changed.
struct Member {
  explicit Member(std::string name)
      : identity(std::move(name)), signer(generate_signature_key_pair(crypto::system_random())) {}

  Credential credential() const { return BasicCredential{Bytes(identity.begin(), identity.end())}; }
  // The package is valid from one hour before kNow to one day after it. Only the public part is
  // returned; what the owner needs to open a Welcome stays in storage.
  KeyPackage key_package(bool last_resort = false) {
    auto bundle = create_key_package(storage, crypto::system_random(), credential(), signer,
                                     Lifetime{kNow - 3600, kNow + 86400}, last_resort);
    EXPECT_TRUE(bundle.has_value());
    return bundle->key_package;
  }
  // The group as it is in storage.
  Group load(const Bytes& group_id) {
    // The result has two layers: the outer one tells of a failed load, the inner one of a group
    // that is not there. Both must hold a value before the double dereference.
    auto loaded = Group::load(storage, group_id);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_TRUE(loaded->has_value());
    return std::move(**loaded);
  }
  Group join(const MlsMessage& welcome) {
    // The message must hold a Welcome, since the result of get_if is dereferenced directly.
    auto staged = StagedWelcome::stage(storage, JoinConfig{}, *welcome.message.get_if<Welcome>());
    EXPECT_TRUE(staged.has_value()) << staged.error().display();
    // install consumes the staged Welcome and writes the group to storage, from where load finds
    // it later.
    auto group = std::move(*staged).install(storage);
    EXPECT_TRUE(group.has_value()) << group.error().display();
    return std::move(*group);
  }
  MlsMessage send(const Bytes& group_id, std::string_view text) {
    Group group = load(group_id);
    // Storage is passed in because sending uses up a message key. The Group object is dropped on
    // return, and the next load has to go on from the following key.
    auto message = group.create_application_message(storage, crypto::system_random(), signer, as_bytes(text));
    EXPECT_TRUE(message.has_value()) << message.error().display();
    return std::move(*message);
  }
  // Returns the plain result, so that tests can look at a refusal; read is the variant that
  // expects success.
  std::expected<ProcessedMessage, MlsLibError> receive(const Bytes& group_id, const MlsMessage& message) {
    Group group = load(group_id);
    return group.process_message(storage, message);
  }
  std::string read(const Bytes& group_id, const MlsMessage& message) {
    auto processed = receive(group_id, message);
    EXPECT_TRUE(processed.has_value()) << processed.error().display();
    // EXPECT_TRUE records a failure but does not stop, so the missing content must not be reached.
    if (!processed) return {};
    return std::string(as_text(std::get<ApplicationMessage>(processed->content).data));
  }
  // What a receiver sees of a commit before merging it.
  struct Seen {
    LeafIndex committer;
    std::vector<CommittedProposal> proposals;
    std::optional<LeafNode> path_leaf;
    bool self_removed = false;
  };
  // Processes and merges a commit from another member.
  Seen apply(const Bytes& group_id, const MlsMessage& commit) {
    // The same Group object processes and merges. Between the two calls the commit is only staged,
    // and the group is still in its old epoch.
    Group group = load(group_id);
    auto processed = group.process_message(storage, commit);
    EXPECT_TRUE(processed.has_value()) << processed.error().display();
    if (!processed) return {};
    StagedCommit staged = std::get<StagedCommit>(std::move(processed->content));
    // Copied before the merge, which takes the staged commit by move.
    Seen seen{staged.committer, staged.proposals, staged.path_leaf, staged.self_removed};
    EXPECT_TRUE(group.merge_staged_commit(storage, std::move(staged)).has_value());
    return seen;
  }
  // Commits and merges at once, as the engine does.
  CommitBundle commit(const Bytes& group_id, CommitRequest request) {
    // The request is a copy, so its time can be set here. The 0 that tests pass as the last field
    // is always replaced by kNow.
    Group group = load(group_id);
    request.now_seconds = kNow;
    auto bundle = group.commit(storage, crypto::system_random(), signer, request);
    EXPECT_TRUE(bundle.has_value()) << bundle.error().display();
    // The committer enters the new epoch at once, before any other member has seen the commit.
    // Others reach it by passing the returned bundle's commit to apply or its Welcome to join.
    EXPECT_TRUE(group.merge_pending_commit(storage).has_value());
    return std::move(*bundle);
  }

  std::string identity;
  SignatureKeyPair signer;
  // Tests also copy this as a whole to take a snapshot and assign it back to rewind the member.
  testing::MemoryStorage storage;
};

Bytes id_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(Group, TwoMembersAddWelcomeMessagesAndSelfUpdate) {
  Member alice("alice"), bob("bob");
  Bytes gid = id_of("group:one");
  auto created = Group::create(alice.storage, crypto::system_random(), JoinConfig{}, gid, alice.credential(),
                               alice.signer, Lifetime{kNow - 3600, kNow + 7257600});
  ASSERT_TRUE(created.has_value()) << created.error().display();
  EXPECT_EQ(created->epoch(), 0u);
  // The creator sits at leaf 0 of epoch 0, and the lifetime passed to create ends up in that leaf
  // unchanged.
  EXPECT_EQ(created->tree().leaf(LeafIndex{0})->source.get_if<Lifetime>()->not_after, kNow + 7257600);

  // The first list holds key packages to add, the second leaf indices to remove.
  CommitBundle add = alice.commit(gid, CommitRequest{{bob.key_package()}, {}, 0});
  ASSERT_TRUE(add.welcome.has_value());
  // With the default JoinConfig even commits travel encrypted; the Mixed policy in a later test
  // sends them as PublicMessage.
  EXPECT_EQ(add.commit.wire_format(), WireFormat::PrivateMessage);
  auto staged = StagedWelcome::stage(bob.storage, JoinConfig{}, *add.welcome->message.get_if<Welcome>());
  ASSERT_TRUE(staged.has_value()) << staged.error().display();
  EXPECT_EQ(staged->group_id(), gid);
  // Bob gets the first free leaf after Alice's.
  EXPECT_EQ(staged->own_leaf_index(), LeafIndex{1});
  EXPECT_EQ(staged->tree().leaf_count(), 2u);
  // Bob's key package was the only entry in his storage. Staging took it out, so staging the same
  // Welcome again would need the earlier storage back.
  EXPECT_EQ(bob.storage.size(), 0u) << "staging stores nothing and consumes the key package";
  ASSERT_TRUE(std::move(*staged).install(bob.storage).has_value());

  EXPECT_EQ(bob.read(gid, alice.send(gid, "hello bob")), "hello bob");
  EXPECT_EQ(alice.read(gid, bob.send(gid, "hello alice")), "hello alice");
  // Alice went from epoch 0 to 1 by merging her add, and Bob joined directly in epoch 1.
  EXPECT_EQ(alice.load(gid).epoch(), 1u);
  EXPECT_EQ(bob.load(gid).export_secret("test", {}, 32)->view().size(), 32u);
  // Equal exports show that both sides derived the same epoch secrets.
  EXPECT_TRUE(*alice.load(gid).export_secret("test", {}, 32) == *bob.load(gid).export_secret("test", {}, 32));

  // Bob refreshes his keys; Alice sees a commit with only a path.
  CommitBundle update = bob.commit(gid, CommitRequest{});
  EXPECT_FALSE(update.welcome.has_value());
  Member::Seen seen = alice.apply(gid, update.commit);
  EXPECT_TRUE(seen.proposals.empty());
  EXPECT_EQ(seen.committer, LeafIndex{1});
  ASSERT_TRUE(seen.path_leaf.has_value());
  EXPECT_EQ(alice.load(gid).epoch(), 2u);
  // After the merge Alice's tree holds the key that the path announced, not Bob's former one.
  EXPECT_EQ(alice.load(gid).tree().leaf(LeafIndex{1})->encryption_key, seen.path_leaf->encryption_key);
  EXPECT_EQ(bob.read(gid, alice.send(gid, "after update")), "after update");
  Group at_alice = alice.load(gid);
  Group at_bob = bob.load(gid);
  EXPECT_TRUE(std::ranges::equal(at_alice.epoch_authenticator(), at_bob.epoch_authenticator()));
}

TEST(Group, ThreeMembersRemovalLeavesTheRemovedInactive) {
  Member alice("alice"), bob("bob"), carol("carol");
  Bytes gid = id_of("group:three");
  ASSERT_TRUE(Group::create(alice.storage, crypto::system_random(), JoinConfig{}, gid, alice.credential(), alice.signer,
                            Lifetime{kNow, kNow + 100})
                  .has_value());
  // One commit adds both. Its single Welcome has one secrets entry per new member, and each joins
  // from the same message.
  CommitBundle add = alice.commit(gid, CommitRequest{{bob.key_package(), carol.key_package()}, {}, 0});
  ASSERT_EQ(add.welcome->message.get_if<Welcome>()->secrets.size(), 2u);
  bob.join(*add.welcome);
  carol.join(*add.welcome);
  // Leaves are filled in the order of the list: Bob gets 1 and Carol 2.
  EXPECT_EQ(carol.load(gid).own_leaf_index(), LeafIndex{2});

  MlsMessage from_carol = carol.send(gid, "hi all");
  EXPECT_EQ(alice.read(gid, from_carol), "hi all");
  EXPECT_EQ(bob.read(gid, from_carol), "hi all");

  // A message of epoch 1 arrives after the next commit was merged.
  MlsMessage late = bob.send(gid, "late");
  CommitBundle removal = alice.commit(gid, CommitRequest{{}, {LeafIndex{1}}, 0});
  Member::Seen at_carol = carol.apply(gid, removal.commit);
  ASSERT_EQ(at_carol.proposals.size(), 1u);
  // The removal names Bob by his leaf index, 1, and is credited to leaf 0, Alice, who made the
  // commit.
  EXPECT_EQ(at_carol.proposals[0].proposal.get_if<Remove>()->removed, 1u);
  EXPECT_EQ(at_carol.proposals[0].proposer, LeafIndex{0});
  EXPECT_FALSE(at_carol.self_removed);
  // Carol is in epoch 2 and the message belongs to epoch 1. Under the default JoinConfig one epoch
  // back is already too old, and a second try gives the same answer.
  EXPECT_EQ(carol.receive(gid, late).error().kind, Kind::EpochTooOld);
  EXPECT_EQ(carol.receive(gid, late).error().display(), "The message is from an epoch too far in the past.");

  // Bob can still process the commit that removes him. Merging it marks his group inactive instead
  // of deleting it, so it still loads, but sending and committing are refused.
  Member::Seen at_bob = bob.apply(gid, removal.commit);
  EXPECT_TRUE(at_bob.self_removed);
  Group removed = bob.load(gid);
  EXPECT_EQ(removed.status(), GroupStatus::Inactive);
  EXPECT_EQ(
      removed.create_application_message(bob.storage, crypto::system_random(), bob.signer, as_bytes("x")).error().kind,
      Kind::InvalidState);
  EXPECT_EQ(removed.commit(bob.storage, crypto::system_random(), bob.signer, {}).error().kind, Kind::InvalidState);

  EXPECT_EQ(carol.read(gid, alice.send(gid, "just us")), "just us");
  EXPECT_EQ(alice.read(gid, carol.send(gid, "indeed")), "indeed");
  // The removed leaf becomes blank and leaf returns null for it; the leaves after it do not move
  // up.
  EXPECT_EQ(alice.load(gid).tree().leaf(LeafIndex{1}), nullptr);
}

TEST(Group, RefusalsOfTheStateMachine) {
  Member alice("alice"), bob("bob");
  Bytes gid = id_of("group:refusals");
  ASSERT_TRUE(Group::create(alice.storage, crypto::system_random(), JoinConfig{}, gid, alice.credential(), alice.signer,
                            Lifetime{kNow, kNow + 100})
                  .has_value());
  CommitBundle add = alice.commit(gid, CommitRequest{{bob.key_package()}, {}, 0});
  bob.join(*add.welcome);

  // A second commit while one is pending.
  Group pending = alice.load(gid);
  ASSERT_TRUE(pending.commit(alice.storage, crypto::system_random(), alice.signer, {}).has_value());
  // The pending commit is visible to a freshly loaded group, so it is in storage and not just in
  // the object that made it.
  EXPECT_EQ(alice.load(gid).status(), GroupStatus::PendingCommit);
  EXPECT_EQ(alice.load(gid).commit(alice.storage, crypto::system_random(), alice.signer, {}).error().kind,
            Kind::InvalidState);
  // Merging clears the pending commit. A second merge finds none and is refused.
  ASSERT_TRUE(pending.merge_pending_commit(alice.storage).has_value());
  EXPECT_EQ(pending.merge_pending_commit(alice.storage).error().kind, Kind::InvalidState);

  // A message for an epoch the receiver has not reached yet.
  MlsMessage ahead = alice.send(gid, "ahead");
  // Alice merged an empty commit that Bob never received, so she is in epoch 2 and he is in epoch
  // 1. A message from ahead gets another error than one from behind, which is EpochTooOld.
  EXPECT_EQ(bob.receive(gid, ahead).error().kind, Kind::WrongEpoch);
  EXPECT_EQ(bob.receive(gid, ahead).error().display(), "Message epoch differs from the group's epoch.");

  // Other wire formats and foreign groups.
  EXPECT_EQ(bob.receive(gid, *add.welcome).error().kind, Kind::InvalidInput);
  Member outsider("outsider");
  EXPECT_EQ(bob.receive(gid, MlsMessage{ProtocolVersion::Mls10, outsider.key_package()}).error().kind,
            Kind::InvalidInput);
  // The refusal is Unsupported rather than InvalidInput: the kind is known, but this group was
  // joined with the default policy.
  MlsMessage public_message{ProtocolVersion::Mls10, PublicMessage{}};
  EXPECT_EQ(bob.receive(gid, public_message).error().kind, Kind::Unsupported);

  // A loaded group that does not exist.
  auto missing = Group::load(bob.storage, id_of("group:none"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST(Group, QueuedProposalsBlockApplicationMessages) {
  Member alice("alice"), bob("bob");
  Bytes gid = id_of("group:queue");
  JoinConfig mixed;
  mixed.wire_format_policy = WireFormatPolicy::Mixed;
  ASSERT_TRUE(Group::create(alice.storage, crypto::system_random(), mixed, gid, alice.credential(), alice.signer,
                            Lifetime{kNow, kNow + 100})
                  .has_value());
  Group group = alice.load(gid);
  auto bundle =
      group.commit(alice.storage, crypto::system_random(), alice.signer, CommitRequest{{bob.key_package()}, {}, kNow});
  ASSERT_TRUE(bundle.has_value());
  EXPECT_EQ(bundle->commit.wire_format(), WireFormat::PublicMessage);
  ASSERT_TRUE(group.merge_pending_commit(alice.storage).has_value());
  // Bob joins with the same policy as Alice: each side passes its own JoinConfig.
  auto staged = StagedWelcome::stage(bob.storage, mixed, *bundle->welcome->message.get_if<Welcome>());
  ASSERT_TRUE(staged.has_value());
  Group at_bob = *std::move(*staged).install(bob.storage);

  // The proposal is built by hand and put straight into the queue, with the group's current epoch,
  // instead of arriving through process_message.
  AuthenticatedContent proposal;
  proposal.wire_format = WireFormat::PublicMessage;
  QueuedProposal queued{Bytes(32, 1), proposal};
  queued.content.content.epoch = at_bob.epoch();
  queued.content.content.content = Proposal(Remove{0});
  ASSERT_TRUE(at_bob.queue_proposal(bob.storage, queued).has_value());
  // Read through a fresh load, which shows that the queue is stored.
  EXPECT_EQ(bob.load(gid).queued_proposals().size(), 1u);
  // While a proposal waits for a commit, application messages are refused.
  EXPECT_EQ(
      at_bob.create_application_message(bob.storage, crypto::system_random(), bob.signer, as_bytes("x")).error().kind,
      Kind::InvalidState);
}

TEST(KeyPackages, ValidationAndLastResortUse) {
  Member alice("alice"), bob("bob");
  KeyPackage kp = bob.key_package();
  LeafContext now{{}, 0, {}, kNow};
  EXPECT_TRUE(validate_key_package(kp, now).has_value());
  // Both ends of the lifetime are inclusive: kNow + 86400 is still valid and kNow + 86401 has
  // expired. One second before the start, kNow - 3601, is too early.
  EXPECT_EQ(validate_key_package(kp, LeafContext{{}, 0, {}, kNow + 86401}).error().kind, Kind::LifetimeExpired);
  EXPECT_EQ(validate_key_package(kp, LeafContext{{}, 0, {}, kNow - 3601}).error().kind, Kind::LifetimeNotStarted);
  EXPECT_TRUE(validate_key_package(kp, LeafContext{{}, 0, {}, kNow + 86400}).has_value());
  KeyPackage tampered = kp;
  // One flipped bit in the last byte is enough to spoil the signature.
  tampered.signature.back() ^= 1;
  EXPECT_EQ(validate_key_package(tampered, now).error().kind, Kind::InvalidSignature);
  KeyPackage same_keys = kp;
  // The init key must differ from the leaf's encryption key. The change also breaks the signature
  // over the package, so only the refusal is checked, not its kind.
  same_keys.init_key = same_keys.leaf_node.encryption_key;
  EXPECT_FALSE(validate_key_package(same_keys, now).has_value());
  EXPECT_FALSE(is_last_resort(kp));

  // A last-resort package survives the Welcome that uses it.
  Bytes gid = id_of("group:last-resort");
  ASSERT_TRUE(Group::create(alice.storage, crypto::system_random(), JoinConfig{}, gid, alice.credential(), alice.signer,
                            Lifetime{kNow, kNow + 100})
                  .has_value());
  KeyPackage reusable = bob.key_package(true);
  EXPECT_TRUE(is_last_resort(reusable));
  EXPECT_TRUE(validate_key_package(reusable, now).has_value());
  CommitBundle add = alice.commit(gid, CommitRequest{{reusable}, {}, 0});
  bob.join(*add.welcome);
  // Bob has joined with this package and it is still stored, whereas an ordinary one is consumed
  // by staging. The package kp is there because no Welcome has used it.
  EXPECT_TRUE(bob.storage.contains(StorageEntry::KeyPackage, KeyPackageRefKey{make_key_package_ref(reusable)}));
  EXPECT_TRUE(bob.storage.contains(StorageEntry::KeyPackage, KeyPackageRefKey{make_key_package_ref(kp)}));

  // An expired key package cannot be added.
  Group group = alice.load(gid);
  // Calls the group directly, as Member::commit would set the time back to kNow. kNow + 90000 lies
  // 3600 seconds past the end of the package's lifetime.
  auto refused =
      group.commit(alice.storage, crypto::system_random(), alice.signer, CommitRequest{{kp}, {}, kNow + 90000});
  EXPECT_EQ(refused.error().kind, Kind::LifetimeExpired);
}

TEST(Group, DeleteRemovesEveryEntry) {
  Member alice("alice"), bob("bob");
  Bytes gid = id_of("group:delete");
  ASSERT_TRUE(Group::create(alice.storage, crypto::system_random(), JoinConfig{}, gid, alice.credential(), alice.signer,
                            Lifetime{kNow, kNow + 100})
                  .has_value());
  alice.commit(gid, CommitRequest{{bob.key_package()}, {}, 0});
  // A second epoch makes sure that entries left over from an earlier one would be noticed.
  alice.commit(gid, CommitRequest{});
  EXPECT_GT(alice.storage.size(), 0u);
  ASSERT_TRUE(alice.load(gid).delete_state(alice.storage).has_value());
  // Alice never made a key package for herself, so all that her storage held belonged to the group
  // and nothing may remain.
  EXPECT_EQ(alice.storage.size(), 0u);
}

}  // namespace
}  // namespace velkor::platform::mls

namespace velkor::platform::mls {
namespace {

// Seeded bit flips of a Welcome and of a commit sent as PublicMessage: each
// copy either fails to decode or is refused with an error, never a fault.
TEST(Group, DamagedWelcomesAndCommitsFailCleanly) {
  Member alice("alice"), bob("bob"), carol("carol");
  Bytes gid = id_of("group:damage");
  JoinConfig mixed;
  // The Mixed policy makes the commit a PublicMessage, so flips also reach fields that are not
  // encrypted.
  mixed.wire_format_policy = WireFormatPolicy::Mixed;
  ASSERT_TRUE(Group::create(alice.storage, crypto::system_random(), mixed, gid, alice.credential(), alice.signer,
                            Lifetime{kNow, kNow + 100})
                  .has_value());
  Group group = alice.load(gid);
  CommitBundle add = *group.commit(alice.storage, crypto::system_random(), alice.signer,
                                   CommitRequest{{bob.key_package(), carol.key_package()}, {}, kNow});
  ASSERT_TRUE(group.merge_pending_commit(alice.storage).has_value());
  Bytes welcome = encode(*add.welcome);
  // Taken before staging, which removes the key package. Each damaged Welcome below needs a
  // storage that still has it.
  testing::MemoryStorage bob_before = bob.storage;
  ASSERT_TRUE(StagedWelcome::stage(bob.storage, mixed, *add.welcome->message.get_if<Welcome>()).has_value());
  // Put back after the trial run, so that the same Welcome can be staged again and installed this
  // time.
  bob.storage = bob_before;
  auto staged = StagedWelcome::stage(bob.storage, mixed, *add.welcome->message.get_if<Welcome>());
  ASSERT_TRUE(std::move(*staged).install(bob.storage).has_value());

  // The commit removes Carol at leaf 2, so Bob stays a member and can process it. Alice does not
  // need to merge it.
  Group committer = alice.load(gid);
  CommitBundle removal =
      *committer.commit(alice.storage, crypto::system_random(), alice.signer, CommitRequest{{}, {LeafIndex{2}}, kNow});
  Bytes commit = encode(removal.commit);
  // Bob's state right after joining, one epoch before the removal; each trial on the commit starts
  // from here.
  testing::MemoryStorage bob_joined = bob.storage;

  // A fixed seed gives the same flips on every run, so a failure can be repeated. It must not be
  // zero, because the shifts and XORs below would then return zero forever.
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int i = 0; i < 150; ++i) {
    Bytes damaged = welcome;
    // Flips one bit of one byte. In an assignment the right side is evaluated first, so the bit is
    // drawn before the position, in the same order with every compiler.
    damaged[next() % damaged.size()] ^= static_cast<std::uint8_t>(1u << (next() % 8));
    auto message = decode<MlsMessage>(damaged);
    // A flip can leave a message that decodes but is of another kind, which stage cannot be given.
    if (!message || !message->message.holds<Welcome>()) continue;
    testing::MemoryStorage storage = bob_before;
    auto result = StagedWelcome::stage(storage, mixed, *message->message.get_if<Welcome>());
    // Some flips may pass, such as one in Carol's entry of the secrets, which Bob does not open.
    // The group he stages must still be the right one.
    if (result) {
      EXPECT_EQ(result->group_id(), gid) << "a flip that still stages changed nothing that matters";
    }
  }
  for (int i = 0; i < 150; ++i) {
    Bytes damaged = commit;
    damaged[next() % damaged.size()] ^= static_cast<std::uint8_t>(1u << (next() % 8));
    auto message = decode<MlsMessage>(damaged);
    if (!message) continue;
    // Rewound before each trial, since process_message may change the storage it is given.
    bob.storage = bob_joined;
    // Unlike with the Welcome, no flip may pass here: a copy that still decodes must be refused.
    EXPECT_FALSE(bob.load(gid).process_message(bob.storage, *message).has_value()) << "flip " << i;
  }
  bob.storage = bob_joined;
  // The control case: the undamaged commit is accepted from the same snapshot, so the refusals
  // above came from the flips and not from Bob's state.
  auto intact = bob.load(gid).process_message(bob.storage, removal.commit);
  ASSERT_TRUE(intact.has_value()) << intact.error().display();
}

}  // namespace
}  // namespace velkor::platform::mls
