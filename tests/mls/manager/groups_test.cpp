// Multi-user groups between managers in one process: the life of a group
// (create, add, messages, self-update, remove, leave), where a message
// stands for its sender and whom its seal anew opens for, the commit
// enforcement table, hostile inputs and a failing group delete.
#include <gtest/gtest.h>

#include "installs.h"
#include "mls/storage/mls_namespaces.h"
#include "platform/log/log.h"

namespace velkor::mls {
namespace {

using testing::Install;
using testing::must;
using testing::text_bytes;
using Kind = MlsError::Kind;
namespace log = platform::log;

// Sends the Welcome through its JSON form and back, as it would travel between clients, so a field
// lost in serialization shows up in each test that joins this way. Returns the roster the newcomer
// ends up with.
GroupRoster join(Install& who, const AddedMember& added) {
  return must(who.reload().process_welcome(WelcomeMessage::from_json(added.welcome.to_json()).value()));
}

// The epoch of the group's state marker.
std::uint64_t epoch_of(Install& who, const std::string& group_id) {
  // Reads the marker straight from the backend, low byte first: bytes 03 00 00 ... give 3, and 02
  // 01 00 ... give 2 + 256 = 258. A group without a marker makes at() throw, so call this only for
  // a group the install holds. The marker must not exceed eight bytes, or the shift would pass the
  // width of the result.
  const Bytes& marker = who.backend->entries.at({std::string(kNsGroupState), group_id});
  std::uint64_t epoch = 0;
  for (std::size_t i = 0; i < marker.size(); ++i) epoch |= std::uint64_t{marker[i]} << (8 * i);
  return epoch;
}

// alice creates a group and adds bob and carol; everybody is at one epoch.
struct Trio {
  // Creation is epoch 0, bob's add makes it 1 and carol's add makes it 2, the epoch the tests
  // below start from. Bob has to process carol's commit to follow, while carol enters at epoch 2
  // through her Welcome. Bob has no admin role stored at this point, so tests that need one set it
  // themselves.
  explicit Trio(bool enforcement = true)
      : clock(testing::start_clock()), alice(clock, enforcement), bob(clock, enforcement), carol(clock, enforcement) {
    group = must(alice->create_group("team")).group_id;
    join(bob, must(alice->add_member(group, bob.id, bob.key_package())));
    AddedMember carols = must(alice->add_member(group, carol.id, carol.key_package()));
    must(bob->decrypt(carols.commit, alice.id));
    join(carol, carols);
  }

  // Declared before the installs because members are initialized in declaration order and each
  // install takes the clock in its constructor.
  std::shared_ptr<platform::time::ManualClock> clock;
  Install alice;
  Install bob;
  Install carol;
  std::string group;
};

TEST(MlsGroups, LifeOfAGroup) {
  auto clock = testing::start_clock();
  Install alice(clock);
  Install bob(clock);
  Install carol(clock);
  GroupRoster created = must(alice->create_group("team"));
  EXPECT_TRUE(created.group_id.starts_with("group:"));
  // Six characters of prefix and 36 after it.
  EXPECT_EQ(created.group_id.size(), 6u + 36u);
  EXPECT_EQ(created.name, "team");
  EXPECT_EQ(created.members, std::vector<std::string>{alice.id});
  EXPECT_FALSE(created.is_session);
  const std::string group = created.group_id;
  GroupMetadata metadata = must(alice->group_metadata(group)).value();
  EXPECT_EQ(metadata.created_by, alice.id);
  // The creator is recorded as admin in its own metadata from the start, without a separate
  // set_member_role call.
  EXPECT_EQ(metadata.roles, (std::map<std::string, GroupRole>{{alice.id, GroupRole::Admin}}));

  AddedMember bobs = must(alice.reload().add_member(group, bob.id, bob.key_package()));
  EXPECT_EQ(bobs.welcome.timestamp_ms, bobs.commit.timestamp_ms);
  EXPECT_EQ(bobs.welcome.group_name, "team");
  EXPECT_EQ(bobs.commit.message_type, sealed::MlsMessageType::Commit);
  // The envelope of a commit carries the epoch it leads to, not the one it was made in: the new
  // group was at 0, and this first add gives 1.
  EXPECT_EQ(bobs.commit.epoch, 1u);
  GroupRoster joined = join(bob, bobs);
  EXPECT_EQ(joined.name, "team");
  EXPECT_EQ(joined.members, (std::vector<std::string>{alice.id, bob.id}));

  AddedMember carols = must(alice->add_member(group, carol.id, carol.key_package()));
  // Bob must merge this commit before carol's message below, which is sealed in epoch 2; at epoch
  // 1 he could not open it.
  must(bob.reload().decrypt(carols.commit, alice.id));
  join(carol, carols);
  EXPECT_EQ(must(alice->group_roster(group))->member_count, 3u);

  auto hello = must(carol.reload().encrypt_group_message(group, text_bytes("hello all")));
  EXPECT_EQ(must(alice.reload().decrypt(hello, carol.id)), text_bytes("hello all"));
  EXPECT_EQ(must(bob.reload().decrypt(hello, carol.id)), text_bytes("hello all"));

  // A self-update changes no membership but still moves the epoch, here from 2 to 3. The receivers
  // get success with an empty optional, which sets a processed commit apart from a message with
  // text.
  auto update = must(bob->self_update(group));
  EXPECT_EQ(update.epoch, 3u);
  EXPECT_FALSE(must(alice->decrypt(update, bob.id)).has_value());
  EXPECT_FALSE(must(carol->decrypt(update, bob.id)).has_value());
  EXPECT_EQ(epoch_of(alice, group), 3u);
  EXPECT_EQ(epoch_of(carol, group), 3u);

  // Carol is not given this commit. Alice and bob agree on the two-member roster without her, and
  // removing her a second time is an error, not a silent success.
  auto removal = must(alice->remove_member(group, carol.id));
  EXPECT_FALSE(must(bob->decrypt(removal, alice.id)).has_value());
  EXPECT_EQ(must(alice->group_roster(group))->members, (std::vector<std::string>{alice.id, bob.id}));
  EXPECT_EQ(must(bob->group_roster(group))->members, (std::vector<std::string>{alice.id, bob.id}));
  EXPECT_EQ(alice->remove_member(group, carol.id).error().display(), "User not found in group: " + carol.id);

  EXPECT_EQ(must(bob->list_group_ids()).size(), 1u);
  // The name is set in bob's own metadata, which is kept apart from the group state. Leaving
  // deletes the state, so the roster, the listing and sending all report the group as gone, while
  // the name can still be read.
  must(bob->set_group_name(group, "bob's view"));
  must(bob->leave_group(group));
  EXPECT_FALSE(must(bob->group_roster(group)).has_value());
  EXPECT_EQ(must(bob->group_metadata(group))->name, "bob's view") << "metadata outlives leaving";
  EXPECT_EQ(bob->encrypt_group_message(group, text_bytes("x")).error().display(), "Group not found: " + group);
  EXPECT_TRUE(must(bob->list_group_ids()).empty());
}

// Two leaves claiming one user id cannot both prove it (leaves need
// distinct keys), so they are put in through the library, as a faulty or
// hostile member's client could: the removal still reaches both.
TEST(MlsGroups, RemovingAUserRemovesEveryLeafClaimingIt) {
  auto clock = testing::start_clock();
  Install alice(clock);
  const std::string group = must(alice->create_group(std::nullopt)).group_id;
  // A library group over alice's own backend. It reads and writes the same entries as her manager
  // but passes by the manager's checks on leaves.
  MlsStorageAdapter adapter(alice.backend);
  const Bytes group_bytes(group.begin(), group.end());
  platform::mls::Group lib_group = platform::mls::Group::load(adapter, group_bytes).value().value();
  platform::mls::CommitRequest request;
  request.now_seconds = clock->now_unix_secs();
  for (int i = 0; i < 2; ++i) {
    // A new key pair on each pass gives the two leaves distinct signature keys, though both
    // credentials claim "carol".
    auto device = platform::mls::generate_signature_key_pair(platform::crypto::system_random());
    request.add.push_back(platform::mls::make_key_package(platform::crypto::system_random(),
                                                          platform::mls::BasicCredential{text_bytes("carol")}, device,
                                                          platform::mls::Lifetime{0, UINT64_MAX / 2}, false)
                              ->key_package);
  }
  // Signed with alice's own key pair, since the commit is made from her leaf. It stays pending
  // until the merge on the next line, which moves the stored group to epoch 1.
  ASSERT_TRUE(lib_group.commit(adapter, platform::crypto::system_random(), alice->signer()->library_pair(), request));
  ASSERT_TRUE(lib_group.merge_pending_commit(adapter));

  // Starts before the roster is read, because reading it logs one warning for each unproven leaf,
  // two here.
  log::ScopedCapture capture;
  GroupRoster before = must(alice.reload().group_roster(group)).value();
  // Leaves that do not prove their identity are left out of members and reported by count alone,
  // so a caller can tell that the tree holds more than the roster names.
  EXPECT_EQ(before.members, std::vector<std::string>{alice.id});
  EXPECT_EQ(before.unproven_leaf_count, 2u);
  EXPECT_EQ(std::ranges::count(testing::messages(capture.sink()),
                               "Skipping a group member whose leaf does not prove its own identity"),
            2);
  // Removal goes by the user id a leaf claims, proven or not; otherwise these two leaves, absent
  // from members, could not be removed by name. The library commit gave epoch 1, so epoch 2 shows
  // that one commit took out both; two commits would have ended at 3.
  auto removal = must(alice->remove_member(group, "carol"));
  EXPECT_EQ(removal.epoch, 2u) << "one commit";
  GroupRoster after = must(alice->group_roster(group)).value();
  EXPECT_EQ(after.unproven_leaf_count, 0u);
  EXPECT_EQ(after.member_count, 1u);
}

// One row of the table: how bob's metadata is set up, who commits an add, and what bob does with
// it.
struct EnforcementCase {
  const char* name;
  // An empty function leaves bob's metadata as Trio built it.
  std::function<void(Trio&)> arrange;  // at bob, the receiver
  // When false, carol commits; bob never has her stored as admin.
  bool committer_is_alice;
  bool refused;
  // A nullptr means the row makes no check on warnings. The others point into the strings at the
  // top of the test, which outlive the table.
  const char* warning;  // expected fail-open warning, or nullptr
};

TEST(MlsGroups, CommitEnforcement) {
  // Three separate reasons for not knowing the admins: no metadata at all, metadata without an
  // admin role, and metadata that cannot be read. Each merges the commit but logs its own text, so
  // the log tells them apart.
  const std::string no_metadata = "Commit enforcement: no group metadata \u2014 merging (unknown admin set fails open)";
  const std::string no_admin = "Commit enforcement: no admin role stored \u2014 merging (unknown admin set fails open)";
  const std::string unreadable =
      "Commit enforcement: could not read group metadata \u2014 merging (unknown admin set fails open)";
  auto alice_admin = [](Trio& t) { must(t.bob->set_member_role(t.group, t.alice.id, GroupRole::Admin)); };
  const EnforcementCase cases[] = {
      {"no metadata: a non-admin's add merges", nullptr, false, false, no_metadata.c_str()},
      {"only members: a non-admin's add merges",
       [](Trio& t) { must(t.bob->set_member_role(t.group, t.carol.id, GroupRole::Member)); }, false, false,
       no_admin.c_str()},
      {"an admin's add merges", alice_admin, true, false, nullptr},
      {"a non-admin's add is refused", alice_admin, false, true, nullptr},
      {"undecodable metadata fails open",
       [](Trio& t) {
         // Written past the manager, straight into storage. The record has created_at_ms alone,
         // where the one in the next row also has last_activity_ms and custom, and reading it
         // fails.
         ASSERT_TRUE(t.bob.backend->store(kNsGroupMetadata, t.group, as_bytes(R"({"created_at_ms":1})")).has_value());
       },
       false, false, unreadable.c_str()},
      {"a legacy admin entry counts",
       [](Trio& t) {
         // The role sits under custom as "role:" plus the user id, with the value in capitals. It
         // has to count as an admin role: alice is then the known admin and carol's add is
         // refused. Were it ignored, the row would merge as one with no admin stored.
         ASSERT_TRUE(t.bob.backend
                         ->store(kNsGroupMetadata, t.group,
                                 as_bytes(R"({"created_at_ms":1,"last_activity_ms":1,"custom":{"role:)" + t.alice.id +
                                          R"(":"ADMIN"}})"))
                         .has_value());
       },
       false, true, nullptr},
  };
  for (const EnforcementCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new trio for each row, because roles written at bob and a merged commit would change the
    // outcome of the next row.
    Trio t;
    if (c.arrange) c.arrange(t);
    Install dave(t.clock);
    Install& committer = c.committer_is_alice ? t.alice : t.carol;
    // The committer's own manager makes the commit in every row, even for carol. What is tested is
    // the receiver's decision, taken from the roles in bob's metadata.
    AddedMember added = must(committer->add_member(t.group, dave.id, dave.key_package()));
    const std::uint64_t before = epoch_of(t.bob, t.group);
    // Starts after the setup, in which bob already merged carol's add without a stored admin. Only
    // warnings from the commit under test may count towards the expected one.
    log::ScopedCapture capture;
    auto outcome = t.bob.reload().decrypt(added.commit, committer.id);
    if (c.refused) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().kind, Kind::CommitNotAuthorized);
      EXPECT_EQ(outcome.error().display(), "Commit not authorized: " + committer.id + " is not an admin of this group");
      // The error names who would have been added, so the caller can report the refused change
      // although nothing was merged. Bob stays at epoch 2, where an accepted commit takes him to
      // 3.
      EXPECT_EQ(outcome.error().added, std::vector<std::string>{dave.id});
      EXPECT_EQ(epoch_of(t.bob, t.group), before) << "not merged";
      EXPECT_TRUE(testing::logged(capture.sink(),
                                  "Commit enforcement: refusing an unauthorized membership commit before merge"));
    } else {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
      EXPECT_EQ(epoch_of(t.bob, t.group), before + 1);
    }
    if (c.warning != nullptr) {
      EXPECT_EQ(std::ranges::count(testing::messages(capture.sink()), c.warning), 1);
    }
  }

  // A self-update by a non-admin is no membership commit.
  Trio t;
  // Alice is the known admin here, as in the rows that refuse carol's add, so the commit passes
  // because it changes no membership and not because the admins are unknown.
  must(t.bob->set_member_role(t.group, t.alice.id, GroupRole::Admin));
  auto update = must(t.carol->self_update(t.group));
  EXPECT_TRUE(t.bob->decrypt(update, t.carol.id).has_value());
  // With enforcement off, nothing is checked.
  Trio off(false);
  // The same roles and the same add by carol as in the refused row; only the constructor flag
  // differs.
  must(off.bob->set_member_role(off.group, off.alice.id, GroupRole::Admin));
  Install dave(off.clock);
  AddedMember added = must(off.carol->add_member(off.group, dave.id, dave.key_package()));
  EXPECT_TRUE(off.bob->decrypt(added.commit, off.carol.id).has_value());
}

// Where a group message stands for its sender, as the resend of a group
// copy asks it: its generation in the epoch it was sealed in, none for
// another member's message, another epoch or a group gone. The receiver
// tells one its window passed from one still ahead of it.
TEST(MlsGroups, AGroupMessageIsPlacedInItsEpochAndItsReceiverTellsOneBehindItsWindow) {
  Trio t;
  const sealed::EncryptedMessage first = must(t.alice->encrypt_group_message(t.group, text_bytes("one")));
  std::vector<sealed::EncryptedMessage> later;
  // With the first message this makes 34 in one epoch, just enough to put the first one 33
  // generations behind the last, one more than the window of 32.
  for (int i = 0; i < 33; ++i) later.push_back(must(t.alice->encrypt_group_message(t.group, text_bytes("later"))));
  // Takes only the ciphertext and finds the generation from alice's stored state. The epoch tag is
  // equal for messages of one epoch, so two positions can be compared only when their tags match.
  const std::optional<SessionSealing> placed_first = must(t.alice.reload().sealing_in_group(t.group, first.ciphertext));
  const std::optional<SessionSealing> placed_last = must(t.alice->sealing_in_group(t.group, later.back().ciphertext));
  ASSERT_TRUE(placed_first && placed_last);
  EXPECT_EQ(placed_last->generation, placed_first->generation + 33);
  EXPECT_EQ(placed_first->window, 32u);
  EXPECT_EQ(placed_first->epoch_tag, placed_last->epoch_tag);
  const sealed::EncryptedMessage from_bob = must(t.bob->encrypt_group_message(t.group, text_bytes("bob")));
  // Not being placed is an empty optional inside a success, not an error, both for bob's message
  // and for a group alice does not hold.
  EXPECT_FALSE(must(t.alice->sealing_in_group(t.group, from_bob.ciphertext)).has_value());
  EXPECT_FALSE(must(t.alice->sealing_in_group("group:elsewhere", first.ciphertext)).has_value());

  // bob opens the newest first: the second message (32 behind) still opens,
  // the first (33 behind) never will.
  must(t.bob.reload().decrypt(later.back(), t.alice.id));
  // If the first message has generation g, the newest has g + 33 and this one g + 1. The distance
  // of 32 is still within the window, while g itself is one too far back.
  EXPECT_EQ(must(t.bob->decrypt(later.front(), t.alice.id)), text_bytes("later"));
  auto behind = t.bob->decrypt(first, t.alice.id);
  ASSERT_FALSE(behind.has_value());
  // The first flag says the message lies outside what the ratchet can reach, the second that it
  // lies behind. A message too far ahead is out of reach too, so the first flag alone would not
  // tell the two apart.
  EXPECT_TRUE(behind.error().ratchet_out_of_reach && behind.error().ratchet_behind);

  // Moves alice to the next epoch, after which even her newest message, placed a moment ago, has
  // no position any more.
  must(t.alice->self_update(t.group));
  EXPECT_FALSE(must(t.alice->sealing_in_group(t.group, later.back().ciphertext)).has_value());
}

// A group message sealed again for a copy of it opens only at leaves that
// could open its first seal: in the same epoch always; in a later one only
// when the first seal's readers are known and every leaf now is among them
// (a member removed and added again keeps its key), never after a leaf
// joined.
TEST(MlsGroups, AMessageIsSealedAnewOnlyForLeavesThatCouldOpenItsFirstSeal) {
  enum class Change { None, CarolRemoved, CarolRemovedAndAddedAgain, DaveAdded };
  const struct {
    const char* label;
    Change change;
    // Whether the readers of the first seal are handed to the second call. The same-epoch row
    // leaves them out and still succeeds, which shows they matter only once the epoch has changed.
    bool readers_known;
    bool sealed_anew;
  } cases[] = {
      {"same epoch", Change::None, false, true},
      {"member removed", Change::CarolRemoved, true, true},
      {"member removed, first readers not known", Change::CarolRemoved, false, false},
      {"member removed and added again", Change::CarolRemovedAndAddedAgain, true, true},
      {"member added", Change::DaveAdded, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Trio t;
    const GroupSeal first = must(t.alice->seal_group_message(t.group, text_bytes("before")));
    // The readers count alice's own leaf along with those of bob and carol.
    EXPECT_EQ(first.readers.size(), 3u);
    // The position returned with the seal has to match the one worked out later from the
    // ciphertext, so a caller may keep either.
    const std::optional<SessionSealing> placed = must(t.alice->sealing_in_group(t.group, first.message.ciphertext));
    ASSERT_TRUE(placed.has_value());
    EXPECT_EQ(first.position.generation, placed->generation);
    EXPECT_EQ(first.position.epoch_tag, placed->epoch_tag);
    Install dave(t.clock);
    if (c.change == Change::CarolRemoved || c.change == Change::CarolRemovedAndAddedAgain) {
      // Bob follows each commit because he has to open the new seal at the end, and that is sealed
      // in alice's current epoch.
      must(t.bob->decrypt(must(t.alice->remove_member(t.group, t.carol.id)), t.alice.id));
    }
    if (c.change == Change::CarolRemovedAndAddedAgain) {
      // Carol's Welcome is not processed: the decision depends on the leaves in alice's tree, and
      // carol's new leaf is again among the three first readers.
      must(t.bob->decrypt(must(t.alice->add_member(t.group, t.carol.id, t.carol.key_package())).commit, t.alice.id));
    }
    if (c.change == Change::DaveAdded) {
      AddedMember daves = must(t.alice->add_member(t.group, dave.id, dave.key_package()));
      must(t.bob->decrypt(daves.commit, t.alice.id));
      join(dave, daves);
    }
    // The readers are passed by pointer, with nullptr for not known. After dave's add the tree has
    // four leaves and his is not among the three readers, so the result is an empty optional.
    // Declining is an ordinary outcome here, which is why must() accepts it.
    const std::optional<GroupSeal> anew = must(t.alice->seal_group_message_anew(
        t.group, text_bytes("before"), first.message.ciphertext, c.readers_known ? &first.readers : nullptr));
    ASSERT_EQ(anew.has_value(), c.sealed_anew);
    if (!anew) continue;
    EXPECT_EQ(must(t.bob->decrypt(anew->message, t.alice.id)), text_bytes("before"));
  }
}

TEST(MlsGroups, HostileInputsAreRefusedWithoutMerging) {
  Trio t;
  auto message = must(t.alice->encrypt_group_message(t.group, text_bytes("from alice")));
  // The sender given by the caller is compared with the one the message itself proves. The error
  // holds the claimed id first and the actual one second.
  auto claimed_carol = t.bob->decrypt(message, t.carol.id);
  ASSERT_FALSE(claimed_carol.has_value());
  EXPECT_EQ(claimed_carol.error(), MlsError::sender_identity_mismatch(t.carol.id, t.alice.id));

  // A message of an epoch that is gone.
  auto old = must(t.alice->encrypt_group_message(t.group, text_bytes("old")));
  auto update = must(t.alice->self_update(t.group));
  must(t.bob->decrypt(update, t.alice.id));
  auto desync = t.bob->decrypt(old, t.alice.id);
  ASSERT_FALSE(desync.has_value());
  EXPECT_EQ(desync.error().kind, Kind::SessionDesync);

  // Welcomes: the session namespace, another installed id, no Welcome at all.
  Install dave(t.clock);
  AddedMember added = must(t.alice->add_member(t.group, dave.id, dave.key_package()));
  // Each bad Welcome is a copy of one good Welcome with a single field changed, so each refusal
  // can be put down to that field.
  WelcomeMessage reserved = added.welcome;
  reserved.group_id = "session:" + dave.id + ":" + t.alice.id;
  EXPECT_EQ(dave->process_group_welcome(reserved).error().kind, Kind::ReservedSessionNamespace);
  WelcomeMessage elsewhere = added.welcome;
  // The id outside the Welcome no longer agrees with the group id found inside it. Bob's kind of
  // marker must not appear at dave either, so the count of zero shows that neither refusal left a
  // group behind.
  elsewhere.group_id = "group:elsewhere";
  auto mismatch = dave->process_group_welcome(elsewhere);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(), MlsError::welcome_group_id_mismatch("group:elsewhere", t.group));
  EXPECT_EQ(dave.backend->count(kNsGroupState), 0u);
  WelcomeMessage commit_bytes = added.welcome;
  // Valid bytes of the wrong kind: a commit in the place of the Welcome.
  commit_bytes.welcome_data = added.commit.ciphertext;
  EXPECT_EQ(dave->process_group_welcome(commit_bytes).error().display(),
            "Welcome processing failed: Not a Welcome message");
  // The reverse mix-up, a Welcome handed to decrypt. It ends in an error about the wire format and
  // does not join or change a group.
  EXPECT_EQ(
      t.bob
          ->decrypt(sealed::EncryptedMessage{sealed::GroupId::create(t.group).value(), sealed::MlsMessageType::Welcome,
                                             0, added.welcome.welcome_data, t.alice.id, 0},
                    t.alice.id)
          .error()
          .display(),
      "Decryption failed: Invalid protocol message: WrongWireFormat");
}

// A key package whose credential names "carol", which its key does not
// derive to; only a client bypassing the manager's checks commits it.
platform::mls::KeyPackage unproven_package(std::uint64_t now_secs) {
  // The key pair is drawn at random and has no tie to the name in the credential. The lifetime
  // runs from a minute before now to an hour after, so the package is valid in time and can be
  // refused only for its address.
  auto device = platform::mls::generate_signature_key_pair(platform::crypto::system_random());
  return platform::mls::make_key_package(platform::crypto::system_random(),
                                         platform::mls::BasicCredential{text_bytes("carol")}, device,
                                         platform::mls::Lifetime{now_secs - 60, now_secs + 3600}, false)
      ->key_package;
}

TEST(MlsGroups, LeavesThatDoNotProveTheirAddressAreRefused) {
  Trio t;
  MlsStorageAdapter adapter(t.alice.backend);
  const Bytes group_bytes = text_bytes(t.group);
  platform::mls::CommitRequest request;
  request.now_seconds = t.clock->now_unix_secs();
  // The request is built once and committed once, in the block below; the second half of the test
  // builds on that same commit.
  request.add.push_back(unproven_package(request.now_seconds));

  // A commit adding such a leaf, processed at bob.
  {
    platform::mls::Group forged = platform::mls::Group::load(adapter, group_bytes).value().value();
    // Signed with alice's real key, so bob sees a genuine commit from a member and has only the
    // added leaf to object to. The commit is left pending in alice's storage and is not merged
    // here.
    auto bundle = forged.commit(adapter, platform::crypto::system_random(), t.alice->signer()->library_pair(), request);
    ASSERT_TRUE(bundle.has_value());
    sealed::EncryptedMessage envelope{sealed::GroupId::create(t.group).value(),
                                      sealed::MlsMessageType::Commit,
                                      forged.epoch(),
                                      platform::mls::encode(bundle->commit),
                                      t.alice.id,
                                      0};
    // Bob's epoch is read before and after, since a refusal that came after the merge would return
    // the same error but leave the bad leaf in his tree.
    const std::uint64_t before = epoch_of(t.bob, t.group);
    auto refused = t.bob.reload().decrypt(envelope, t.alice.id);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Kind::LeafAddressMismatch);
    EXPECT_TRUE(refused.error().display().starts_with("committed Add proposal's leaf signature key derives to '"));
    EXPECT_EQ(epoch_of(t.bob, t.group), before) << "not merged";
  }

  // Merged at alice, such a leaf travels in the tree of her next Welcome:
  // the newcomer refuses it before storing anything.
  platform::mls::Group pending = platform::mls::Group::load(adapter, group_bytes).value().value();
  ASSERT_TRUE(pending.merge_pending_commit(adapter).has_value());
  Install dave(t.clock);
  // Dave's own leaf is in order. His Welcome carries the whole tree, and it is the leaf claiming
  // "carol" in there that he refuses, so a newcomer checks every leaf and not just his own or the
  // inviter's.
  AddedMember added = must(t.alice.reload().add_member(t.group, dave.id, dave.key_package()));
  auto refused = dave->process_welcome(added.welcome);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::LeafAddressMismatch);
  EXPECT_TRUE(refused.error().display().starts_with("Welcome ratchet-tree leaf signature key derives to '"));
  EXPECT_TRUE(refused.error().display().ends_with("not the address its credential claims ('carol')"));
  // No marker means the group was not installed even in part, and dave can process another Welcome
  // later.
  EXPECT_EQ(dave.backend->count(kNsGroupState), 0u);
}

TEST(MlsGroups, AFailingDeleteStopsAtTheFailingEntry) {
  Trio t;
  // Fails each delete in this one namespace and lets all other calls through, so the deletion
  // breaks off at a known place.
  t.bob.backend->failure = [](const testing::TestBackend::Call& c) -> std::optional<MlsStorageError> {
    if (c.op == "delete" && c.name_space == kNsMessageSecrets) {
      return MlsStorageError{MlsStorageError::Kind::DeleteFailed, "stuck"};
    }
    return std::nullopt;
  };
  auto left = t.bob->leave_group(t.group);
  ASSERT_FALSE(left.has_value());
  EXPECT_EQ(left.error().kind, Kind::Storage);
  EXPECT_EQ(left.error().storage.kind, MlsStorageError::Kind::DeleteFailed);
  // The storage error keeps its kind, and its text gains a prefix saying which operation failed.
  EXPECT_TRUE(left.error().storage.text.starts_with("Failed to delete group from provider storage: "));
  // Entries deleted before the failing one are gone and are not put back, so a failed leave can
  // leave the group partly deleted.
  for (std::string_view gone : {kNsTree, kNsConfirmationTag, kNsGroupContext, kNsInterimTranscriptHash, kNsOwnLeafIndex,
                                kNsGroupEpochSecrets}) {
    EXPECT_EQ(t.bob.backend->count(gone), 0u) << gone;
  }
  // The failing entry and those that come after it are still there, the manager's own marker among
  // them. Bob holds a single group, so a count of 1 means that this group's entry was kept.
  for (std::string_view kept :
       {kNsMessageSecrets, kNsResumptionPskStore, kNsLibGroupState, kNsEpochKeyPairs, kNsGroupState}) {
    EXPECT_EQ(t.bob.backend->count(kept), 1u) << kept;
  }
}

}  // namespace
}  // namespace velkor::mls
