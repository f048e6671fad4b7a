// One-to-one sessions between managers in one process, each on its own
// storage and reloaded between steps: creation, the Welcome through its
// JSON, messages both ways, simultaneous creation, and hostile inputs.
#include <gtest/gtest.h>

#include "installs.h"
#include "mls/storage/mls_namespaces.h"

namespace velkor::mls {
namespace {

using testing::Install;
using testing::must;
using testing::text_bytes;
using Kind = MlsError::Kind;

// Drives one-to-one sessions between installs that share a clock but have separate backends. The
// usual path is to import the peer's key package, let the first encrypt_for_user create the
// session and leave a pending Welcome, have the peer process that Welcome, and then decrypt on
// either side. Many steps go through reload(), so what they need must come from storage and not
// from memory. Some tests put back an earlier copy of a backend's entries to play an install
// restored from an old backup.
TEST(MlsSessionId, BothEndsAgree) {
  testing::PeerInstall a;
  testing::PeerInstall b;
  const std::string ab = must(session_group_id(a.address(), b.address())).text();
  EXPECT_EQ(ab, must(session_group_id(b.address(), a.address())).text());
  // The two ids are put in sorted order, so both ends reach the same name whoever computes it; "a"
  // sorts before its longer form "ab".
  EXPECT_EQ(must(session_group_id("bob", "alice")).text(), "session:alice:bob");
  EXPECT_EQ(must(session_group_id("alice", "alice")).text(), "session:alice:alice");
  EXPECT_EQ(must(session_group_id("ab", "a")).text(), "session:a:ab");
  // An empty half is refused, while two equal ids are accepted just above.
  EXPECT_EQ(session_group_id("alice", "").error().kind, Kind::InvalidGroupId);
}

TEST(MlsSessions, CreateWelcomeAndTalkBothWays) {
  auto clock = testing::start_clock();
  Install alice(clock);
  Install bob(clock);
  // Creating a session consumes a key package of the peer, so without this import the first
  // encryption would fail with NoKeyPackage.
  must(alice->import_key_package(bob.id, bob.key_package()));

  EXPECT_FALSE(must(alice->has_session(bob.id)));
  // No session exists yet, so this one call creates it, stores the Welcome for Bob and seals the
  // message.
  auto first = must(alice.reload().encrypt_for_user(bob.id, text_bytes("hello bob")));
  EXPECT_EQ(first.sender_id, alice.id);
  EXPECT_EQ(first.message_type, sealed::MlsMessageType::Application);
  EXPECT_TRUE(must(alice->has_session(bob.id)));
  EXPECT_EQ(alice.backend->count(kNsContactKeyPackage), 0u) << "the contact key package is used up";
  std::optional<WelcomeMessage> pending = must(alice->pending_welcome(bob.id));
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->inviter_id, alice.id);
  // A session has no name, and the JSON says so with an explicit null.
  EXPECT_FALSE(pending->group_name.has_value());
  EXPECT_TRUE(pending->to_json().find(R"("group_name":null)") != std::string::npos);

  // A second message finds the session and leaves the pending Welcome alone.
  auto second = must(alice->encrypt_for_user(bob.id, text_bytes("again")));
  EXPECT_EQ(must(alice->pending_welcome(bob.id)), pending);

  // The Welcome takes the trip through its JSON form, as it would between two devices.
  WelcomeMessage received = WelcomeMessage::from_json(pending->to_json()).value();
  // Joining needs the private keys that belong to the key package Alice used, and after the reload
  // Bob has to find them in his storage.
  GroupRoster roster = must(bob.reload().process_session_welcome(received));
  EXPECT_TRUE(roster.is_session);
  // The creator is listed before the member it added.
  EXPECT_EQ(roster.members, (std::vector<std::string>{alice.id, bob.id}));
  EXPECT_EQ(roster.member_count, 2u);

  EXPECT_EQ(must(bob.reload().decrypt(first, alice.id)), text_bytes("hello bob"));
  EXPECT_EQ(must(bob.reload().decrypt_from_user(second, alice.id)), text_bytes("again"));
  auto reply = must(bob->encrypt_for_user(alice.id, text_bytes("hi alice")));
  EXPECT_FALSE(must(bob->pending_welcome(alice.id)).has_value()) << "bob joined; he creates nothing";
  EXPECT_EQ(must(alice.reload().decrypt(reply, bob.id)), text_bytes("hi alice"));

  EXPECT_EQ(must(alice->list_sessions()), std::vector<std::string>{bob.id});
  EXPECT_EQ(must(bob->list_sessions()), std::vector<std::string>{alice.id});
  EXPECT_TRUE(must(alice->list_group_ids()).empty()) << "sessions are no groups";

  // The pending Welcome outlives Bob's reply; it stays until it is cleared explicitly.
  must(alice->clear_pending_welcome(bob.id));
  EXPECT_FALSE(must(alice->pending_welcome(bob.id)).has_value());
  must(alice->delete_session(bob.id));
  EXPECT_FALSE(must(alice->has_session(bob.id)));
  // Deleting a session that is already gone succeeds.
  must(alice->delete_session(bob.id));
}

// Where a sealed message stands in the session it was sealed in, as the
// resend path asks it: its generation while the session epoch stands, none
// for another member's message or once the session was made anew.
TEST(MlsSessions, ASealedMessageIsPlacedInItsSessionUntilTheSessionIsMadeAnew) {
  auto clock = testing::start_clock();
  Install alice(clock);
  Install bob(clock);
  must(alice->import_key_package(bob.id, bob.key_package()));
  const sealed::EncryptedMessage first = must(alice->encrypt_for_user(bob.id, text_bytes("one")));
  const sealed::EncryptedMessage second = must(alice.reload().encrypt_for_user(bob.id, text_bytes("two")));
  const std::optional<SessionSealing> placed_first = must(alice.reload().sealing_in_session(bob.id, first));
  const std::optional<SessionSealing> placed_second = must(alice->sealing_in_session(bob.id, second));
  ASSERT_TRUE(placed_first && placed_second);
  // Each message takes the next generation of the sender's ratchet, and the count carries on
  // across the reload between the two.
  EXPECT_EQ(placed_second->generation, placed_first->generation + 1);
  EXPECT_EQ(placed_first->window, 32u);
  // Sending does not change the epoch, so both messages carry the same tag.
  EXPECT_EQ(placed_first->epoch_tag, placed_second->epoch_tag);

  // Bob has to join before he can reply; his message sits in the same session but on his own
  // ratchet, so Alice gets no placing for it.
  must(bob.reload().process_session_welcome(*must(alice->pending_welcome(bob.id))));
  const sealed::EncryptedMessage reply = must(bob->encrypt_for_user(alice.id, text_bytes("reply")));
  EXPECT_FALSE(must(alice->sealing_in_session(bob.id, reply)).has_value());

  must(alice->delete_session(bob.id));
  EXPECT_FALSE(must(alice->sealing_in_session(bob.id, first)).has_value());
  // The first key package was used up by the first session, so making the session anew takes
  // another.
  must(alice->import_key_package(bob.id, bob.key_package()));
  (void)must(alice->encrypt_for_user(bob.id, text_bytes("anew")));
  // The new session has the same id, since that depends only on the two addresses. The old message
  // must still not be placed in it, or its generation would be read against the wrong ratchet.
  EXPECT_FALSE(must(alice.reload().sealing_in_session(bob.id, first)).has_value());
}

// A message whose key the receiver's sender ratchet no longer reaches is
// marked as such; a replay of one already opened is not.
TEST(MlsSessions, KeysOutOfReachAreToldFromReplays) {
  auto clock = testing::start_clock();
  Install alice(clock);
  Install bob(clock);
  must(alice->import_key_package(bob.id, bob.key_package()));
  const sealed::EncryptedMessage late = must(alice->encrypt_for_user(bob.id, text_bytes("late")));
  must(bob.reload().process_session_welcome(*must(alice->pending_welcome(bob.id))));
  // The late message, 39 newer ones and the newest make 41, so the newest lies 40 generations past
  // the late one. Opening it moves Bob's ratchet beyond the 32 generations it keeps within reach,
  // and the late key is gone.
  for (int i = 0; i < 39; ++i) (void)must(alice->encrypt_for_user(bob.id, text_bytes("newer")));
  const sealed::EncryptedMessage newest = must(alice->encrypt_for_user(bob.id, text_bytes("newest")));
  (void)must(bob.reload().decrypt(newest, alice.id));

  auto behind = bob.reload().decrypt(late, alice.id);
  ASSERT_FALSE(behind.has_value());
  EXPECT_EQ(behind.error().kind, Kind::Decryption);
  EXPECT_TRUE(behind.error().ratchet_out_of_reach) << behind.error().display();
  // The same message again: its key was spent by opening it, not left behind, so the flag stays
  // unset although the error kind is the same.
  auto replay = bob.reload().decrypt(newest, alice.id);
  ASSERT_FALSE(replay.has_value());
  EXPECT_EQ(replay.error().kind, Kind::Decryption);
  EXPECT_FALSE(replay.error().ratchet_out_of_reach) << replay.error().display();
}

// Alice put back to an older copy of her storage seals new messages under
// keys Bob already opened others with: each is marked as coming from a
// sender that went back, while a copy of a message Bob opened, handed to
// him again after his restart, is a replay.
TEST(MlsSessions, AMessageUnderAKeyTheSenderSpentBeforeItWentBackIsToldFromAReplay) {
  auto clock = testing::start_clock();
  Install alice(clock);
  Install bob(clock);
  must(alice->import_key_package(bob.id, bob.key_package()));
  (void)must(alice->encrypt_for_user(bob.id, text_bytes("first")));
  must(bob.reload().process_session_welcome(*must(alice->pending_welcome(bob.id))));
  // The copy is taken with "first" already sent. If that used generation n, "one" and "two" use
  // n+1 and n+2, and after the copy is put back "one again" and "two again" use those same two,
  // while "three" gets n+3, which Bob has not opened yet.
  const auto copy = alice.backend->entries;
  std::vector<sealed::EncryptedMessage> opened;
  for (const char* text : {"one", "two"}) {
    opened.push_back(must(alice->encrypt_for_user(bob.id, text_bytes(text))));
    (void)must(bob.reload().decrypt(opened.back(), alice.id));
  }

  // Swapping the entries changes storage only; the reload in the loop makes Alice work from them.
  // Each message then saves its own ratchet step, so the second one does not repeat the first.
  alice.backend->entries = copy;
  for (const char* text : {"one again", "two again"}) {
    auto reused = bob.reload().decrypt(must(alice.reload().encrypt_for_user(bob.id, text_bytes(text))), alice.id);
    ASSERT_FALSE(reused.has_value()) << text;
    EXPECT_EQ(reused.error().kind, Kind::Decryption);
    // The generation is one Bob has already spent but the message is not the one he opened with
    // it, which points to a sender that went back.
    EXPECT_TRUE(reused.error().sender_rewound) << reused.error().display();
    EXPECT_FALSE(reused.error().ratchet_out_of_reach);
  }
  // These are the very messages Bob opened earlier. That he still knows them after a reload means
  // that what separates a replay from a reused key is kept in his storage.
  for (const sealed::EncryptedMessage& again : opened) {
    auto replay = bob.reload().decrypt(again, alice.id);
    ASSERT_FALSE(replay.has_value());
    EXPECT_EQ(replay.error().kind, Kind::Decryption);
    EXPECT_TRUE(replay.error().display().ends_with("was already used")) << replay.error().display();
    EXPECT_FALSE(replay.error().sender_rewound) << replay.error().display();
  }
  // Past what Bob opened, the sender that went back is understood again.
  EXPECT_EQ(must(bob.reload().decrypt(must(alice->encrypt_for_user(bob.id, text_bytes("three"))), alice.id)),
            text_bytes("three"));
}

// Alice put back to a copy of her storage older than the session the two
// made anew seals under the session Bob replaced: same id, same epoch,
// and Bob's error says it was sealed elsewhere.
TEST(MlsSessions, AMessageSealedUnderASessionSinceReplacedIsMarkedAsSealedElsewhere) {
  auto clock = testing::start_clock();
  Install alice(clock);
  Install bob(clock);
  must(alice->import_key_package(bob.id, bob.key_package()));
  (void)must(alice->encrypt_for_user(bob.id, text_bytes("first")));
  must(bob->process_session_welcome(*must(alice->pending_welcome(bob.id))));
  // This copy holds the first session, which both sides replace below.
  const auto copy = alice.backend->entries;

  // Both sides must drop the old session first: with it in place, encrypt_for_user would go on
  // using it instead of creating a new one.
  must(alice->delete_session(bob.id));
  must(bob->delete_session(alice.id));
  must(alice->import_key_package(bob.id, bob.key_package()));
  const sealed::EncryptedMessage anew = must(alice->encrypt_for_user(bob.id, text_bytes("anew")));
  must(bob->process_session_welcome(*must(alice->pending_welcome(bob.id))));
  EXPECT_EQ(must(bob.reload().decrypt(anew, alice.id)), text_bytes("anew"));

  alice.backend->entries = copy;
  const sealed::EncryptedMessage elsewhere = must(alice.reload().encrypt_for_user(bob.id, text_bytes("elsewhere")));
  // The id depends only on the two addresses and the epoch number is equal too, so neither can
  // tell the two sessions apart. The mark has to come from something else.
  EXPECT_EQ(elsewhere.epoch, anew.epoch);
  auto refused = bob.reload().decrypt(elsewhere, alice.id);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::Decryption);
  EXPECT_TRUE(refused.error().sealed_elsewhere) << refused.error().display();
  EXPECT_FALSE(refused.error().sender_rewound);
  EXPECT_FALSE(refused.error().ratchet_out_of_reach);
}

TEST(MlsSessions, BothSidesCreatingAtOnceEndOnOneGroup) {
  auto clock = testing::start_clock();
  Install alice(clock);
  Install bob(clock);
  // Each side holds the other's key package and sends before seeing any Welcome, so two separate
  // groups now exist under one session id.
  must(alice->import_key_package(bob.id, bob.key_package()));
  must(bob->import_key_package(alice.id, alice.key_package()));
  must(alice->encrypt_for_user(bob.id, text_bytes("from alice")));
  must(bob->encrypt_for_user(alice.id, text_bytes("from bob")));

  // Alice adopts Bob's Welcome: her own group and her pending Welcome go.
  WelcomeMessage bobs = must(bob->pending_welcome(alice.id)).value();
  must(alice.reload().process_session_welcome(bobs));
  EXPECT_FALSE(must(alice->pending_welcome(bob.id)).has_value());

  // Bob never processes a Welcome from Alice, so he can open this only if she really moved over to
  // his group.
  auto to_bob = must(alice->encrypt_for_user(bob.id, text_bytes("on your group")));
  EXPECT_EQ(must(bob.reload().decrypt(to_bob, alice.id)), text_bytes("on your group"));
  // encrypt_in_session never creates a session, so its success shows that Bob still has the one he
  // made.
  auto to_alice = must(bob->encrypt_in_session(alice.id, text_bytes("yes")));
  EXPECT_EQ(must(alice->decrypt(to_alice, bob.id)), text_bytes("yes"));
}

TEST(MlsSessions, AFailedKeyPackageDeleteStillHandsOutTheWelcome) {
  auto clock = testing::start_clock();
  Install alice(clock);
  Install bob(clock);
  must(alice->import_key_package(bob.id, bob.key_package()));
  // Only deletes of contact key packages fail; the new session and its pending Welcome are stored
  // as usual.
  alice.backend->failure = [](const testing::TestBackend::Call& c) -> std::optional<MlsStorageError> {
    if (c.op == "delete" && c.name_space == kNsContactKeyPackage) {
      return MlsStorageError{MlsStorageError::Kind::DeleteFailed, "stuck"};
    }
    return std::nullopt;
  };
  platform::log::ScopedCapture capture;
  // By this point the session exists, so the failed delete is logged instead of returned. An error
  // here would keep from the caller a Welcome that Bob needs in order to join.
  WelcomeMessage welcome = must(alice->create_session(bob.id));
  EXPECT_TRUE(testing::logged(capture.sink(), "Failed to delete the contact key package a new session used"));
  EXPECT_TRUE(must(alice->has_session(bob.id)));
  must(bob->process_session_welcome(welcome));
  EXPECT_TRUE(must(bob->has_session(alice.id)));
}

TEST(MlsSessions, RefusalsChangeNothing) {
  auto clock = testing::start_clock();
  Install alice(clock);
  Install bob(clock);
  Install carol(clock);
  // The two calls differ when there is no session: encrypt_for_user tries to create one and lacks
  // a key package, while encrypt_in_session reports the missing session.
  EXPECT_EQ(alice->encrypt_for_user(bob.id, text_bytes("x")).error().kind, Kind::NoKeyPackage);
  EXPECT_EQ(alice->encrypt_in_session(bob.id, text_bytes("x")).error().kind, Kind::SessionNotFound);
  EXPECT_EQ(alice.backend->count(kNsGroupState), 0u);

  must(alice->import_key_package(bob.id, bob.key_package()));
  auto message = must(alice->encrypt_for_user(bob.id, text_bytes("x")));
  WelcomeMessage welcome = must(alice->pending_welcome(bob.id)).value();
  // Creating the session used up Bob's package, and its absence is reported although a session
  // exists. Only after a second import does the next call reach the complaint about the existing
  // session.
  EXPECT_EQ(alice->create_session(bob.id).error().kind, Kind::NoKeyPackage);
  must(alice->import_key_package(bob.id, bob.key_package()));
  EXPECT_EQ(alice->create_session(bob.id).error().display(),
            "Group creation failed: Session already exists with user: " + bob.id);

  // Bob has prepared his own Welcome and holds Alice's key package; a
  // refused Welcome from Alice keeps both.
  must(bob->import_key_package(alice.id, alice.key_package()));
  must(bob->import_key_package(carol.id, carol.key_package()));
  must(bob->encrypt_for_user(carol.id, text_bytes("to carol")));
  must(bob->import_key_package(alice.id, alice.key_package()));
  ASSERT_TRUE(bob.backend->store(kNsPendingWelcome, alice.id, as_bytes(welcome.to_json())).has_value());
  // The whole store is copied, Carol's session included, so any stray write or delete during the
  // refusals shows up in the comparison.
  const auto before = bob.backend->entries;

  WelcomeMessage other_slot = welcome;
  // The id names the session of Alice and Carol, while a Welcome from Alice to Bob must name the
  // session of those two.
  other_slot.group_id = must(session_group_id(alice.id, carol.id)).text();
  EXPECT_EQ(bob->process_session_welcome(other_slot).error().kind, Kind::WelcomeIdentityMismatch);
  WelcomeMessage bad_inviter = welcome;
  bad_inviter.inviter_id = "";
  EXPECT_EQ(bob->process_session_welcome(bad_inviter).error().display(), "Invalid user id: User ID cannot be empty");
  WelcomeMessage not_welcome = welcome;
  // A sealed message is well-formed MLS, so it parses and is refused for not being a Welcome; the
  // two stray bytes further down already fail in parsing.
  not_welcome.welcome_data = message.ciphertext;
  EXPECT_EQ(bob->process_session_welcome(not_welcome).error().display(),
            "Welcome processing failed: Not a Welcome message");
  WelcomeMessage garbage = welcome;
  garbage.welcome_data = Bytes{1, 2};
  EXPECT_EQ(bob->process_session_welcome(garbage).error().kind, Kind::Deserialization);
  EXPECT_EQ(bob.backend->entries, before) << "nothing stored, nothing deleted";

  // An envelope naming another pair's session is refused before any load.
  bob.backend->calls.clear();
  // The message names the session of Alice and Bob, which does not fit a sender called Carol. The
  // ids alone settle that, so the backend need not be asked.
  auto mismatch = bob->decrypt_from_user(message, carol.id);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind, Kind::SessionIdentityMismatch);
  EXPECT_TRUE(bob.backend->calls.empty());
  // With the right sender the ids agree, and the lookup finds no group because every Welcome above
  // was refused.
  EXPECT_EQ(bob->decrypt_from_user(message, alice.id).error().kind, Kind::GroupNotFound);
}

}  // namespace
}  // namespace velkor::mls
