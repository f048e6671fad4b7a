// The session and manual MLS methods: their answers before MLS exists, the
// group-id check before the lock, and the key-package pool after it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "ffi/api/velkor_api.h"
#include "mls_api_fixture.h"

namespace velkor::ffi {
namespace {

// No engine in these tests is this peer: it stands for one that has never been met, so the session
// queries about it must come back empty.
constexpr std::string_view kPeer = "vel1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq";

// Only the group id and the type vary. The three ciphertext bytes are no MLS message, so the
// result fits calls that are expected to fail, never one that should decrypt.
EncryptedMessage message_in(std::string group_id, std::string type) {
  return EncryptedMessage{.group_id = std::move(group_id),
                          .message_type = std::move(type),
                          .epoch = 0,
                          .ciphertext = Bytes{1, 2, 3},
                          .sender_id = std::string(kPeer),
                          .timestamp_ms = 0};
}

// Queries answer with an empty value, while calls that need MLS answer with an error. That error
// has two wordings, with and without the "MLS error: " prefix, and the table pins which method
// gives which, so moving a method's check to another layer shows up here.
TEST(HostSessionMethods, BeforeMlsEachMethodAnswersByItsPath) {
  auto api = testing::make_mls_api(false);
  EXPECT_FALSE(api->is_mls_initialized());
  EXPECT_FALSE(api->mls_has_session(kPeer));
  EXPECT_TRUE(api->mls_list_sessions().empty());
  EXPECT_TRUE(api->mls_get_pending_key_packages().empty());
  EXPECT_EQ(api->mls_get_pending_welcome(kPeer), std::nullopt);
  EXPECT_FALSE(api->has_pending_key_package(kPeer));

  using Failing = std::function<std::optional<VelkorError>()>;
  // The calls return results of different value types. Reducing each to an optional error gives
  // all rows one signature, and an empty optional then means the call succeeded.
  auto error_of = [](const auto& result) -> std::optional<VelkorError> {
    if (result) return std::nullopt;
    return result.error();
  };
  // The rows capture this by reference, so it has to outlive the loop that runs them.
  WelcomeMessage welcome;
  welcome.group_id = "session:x";
  welcome.welcome_data = {1};
  welcome.inviter_id = std::string(kPeer);
  struct Row {
    const char* name;
    Failing call;
    const char* display;
  };
  // Building the table calls nothing: each lambda runs when the loop reaches its row, under that
  // row's trace.
  const Row rows[] = {
      {"encrypt_for_user", [&] { return error_of(api->mls_encrypt_for_user(kPeer, Bytes{1})); }, "MLS not initialized"},
      {"generate_key_package", [&] { return error_of(api->mls_generate_key_package()); }, "MLS not initialized"},
      {"get_or_create_key_package", [&] { return error_of(api->mls_get_or_create_key_package()); },
       "MLS not initialized"},
      {"mark_key_package_synced", [&] { return error_of(api->mls_mark_key_package_synced("p")); },
       "MLS not initialized"},
      {"clear_pending_welcome", [&] { return error_of(api->mls_clear_pending_welcome(kPeer)); },
       "MLS not initialized"},
      {"process_welcome", [&] { return error_of(api->mls_process_welcome(welcome)); },
       "MLS error: MLS encryption not initialized"},
      {"decrypt_from_user", [&] { return error_of(api->mls_decrypt_from_user(message_in("session:x", "commit"))); },
       "MLS error: MLS encryption not initialized"},
      {"delete_session", [&] { return error_of(api->mls_delete_session(kPeer)); },
       "MLS error: MLS encryption not initialized"},
      {"create_session", [&] { return error_of(api->mls_create_session(kPeer)); },
       "MLS error: MLS encryption not initialized"},
      {"join_session", [&] { return error_of(api->mls_join_session(welcome)); },
       "MLS error: MLS encryption not initialized"},
      {"decrypt", [&] { return error_of(api->mls_decrypt(message_in("session:x", "Application"))); },
       "MLS error: MLS encryption not initialized"},
      {"import_key_package", [&] { return error_of(api->mls_import_key_package(kPeer, Bytes{1, 2})); },
       "MLS error: MLS encryption not initialized"},
      {"rekey_session", [&] { return error_of(api->rekey_session(kPeer)); }, "MLS not initialized"},
      {"establish_secure_session", [&] { return error_of(api->establish_secure_session(kPeer)); },
       "MLS not initialized"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto error = row.call();
    // Guards the dereference below. A method that succeeds ends the whole test here, so the rows
    // after it do not run.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->display(), row.display);
  }
}

TEST(HostSessionMethods, GroupIdIsCheckedBeforeTheLock) {
  auto api = testing::make_mls_api(true);
  // The trace prints the length, 0, 4 or 4097, which tells the three ids apart and keeps the long
  // one out of the output.
  for (const std::string& bad : {std::string(), std::string("a::b"), std::string(4097, 'g')}) {
    SCOPED_TRACE(bad.size());
    auto decrypted = api->mls_decrypt_from_user(message_in(bad, "Application"));
    ASSERT_FALSE(decrypted.has_value());
    EXPECT_EQ(decrypted.error().kind(), VelkorError::Kind::Mls);
    WelcomeMessage welcome;
    welcome.group_id = bad;
    // Both calls are made while the list is built, before the first of them is checked.
    for (auto joined : {api->mls_process_welcome(welcome), api->mls_join_session(welcome)}) {
      ASSERT_FALSE(joined.has_value());
      EXPECT_EQ(joined.error().kind(), VelkorError::Kind::Mls);
    }
    auto plain = api->mls_decrypt(message_in(bad, "Application"));
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().kind(), VelkorError::Kind::Mls);
  }
}

// One engine and no peer: a package is generated, found among the pending ones, marked as synced,
// and the pool is asked for a package again.
TEST(HostSessionMethods, KeyPackagePoolAfterMls) {
  auto api = testing::make_mls_api(true);
  EXPECT_TRUE(api->is_mls_initialized());
  auto generated = api->mls_generate_key_package();
  ASSERT_TRUE(generated.has_value()) << generated.error().display();
  EXPECT_FALSE(generated->key_package_data.empty());
  EXPECT_EQ(generated->user_id, api->local_address());
  EXPECT_FALSE(generated->synced);
  // Taken before the package is marked, so the copy in the list is compared with `generated` while
  // both are still unsynced.
  const auto pending = api->mls_get_pending_key_packages();
  EXPECT_NE(std::find(pending.begin(), pending.end(), *generated), pending.end());
  ASSERT_TRUE(api->mls_mark_key_package_synced(generated->package_id).has_value());
  EXPECT_TRUE(api->mls_get_or_create_key_package().has_value());
  EXPECT_TRUE(api->mls_list_sessions().empty());
  // The engine's own packages do not count here: the state speaks of the peer's package, and none
  // was imported.
  auto state = api->get_establishment_state(kPeer);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state, protocol::EstablishmentState::NoKeyPackage);
}

// Two host objects set a session up by hand: the creator records it
// Pending and sends nothing, the joiner is confirmed by the Welcome, and
// messages decrypt both ways through the manual paths.
TEST(HostSessionMethods, ManualSessionBetweenTwoEngines) {
  // No transport joins the two engines. The test itself carries the key package to Alice, the
  // Welcome to Bob and then each sealed message, so a step left out is never made up for in the
  // background.
  auto alice = testing::make_mls_api(true);
  auto bob = testing::make_mls_api(true);
  const std::string alice_id = *alice->local_address();
  const std::string bob_id = *bob->local_address();

  // Bob keeps the private half of this package, so the same engine has to join later with the
  // Welcome made from it.
  auto bob_package = bob->mls_generate_key_package();
  ASSERT_TRUE(bob_package.has_value());
  // Bytes that do not parse are refused first, which also shows that a failed import does not
  // stand in the way of the good one after it.
  auto refused = alice->mls_import_key_package(bob_id, Bytes{1, 2, 3});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().display().starts_with("MLS error: MLS error: ")) << refused.error().display();
  ASSERT_TRUE(alice->mls_import_key_package(bob_id, bob_package->key_package_data).has_value());

  auto welcome = alice->mls_create_session(bob_id);
  ASSERT_TRUE(welcome.has_value()) << welcome.error().display();
  EXPECT_EQ(welcome->inviter_id, alice_id);
  EXPECT_TRUE(welcome->group_id.starts_with("session:"));
  EXPECT_EQ(alice->get_establishment_state(bob_id), protocol::EstablishmentState::SessionPending);
  // A second create is refused and must leave the pending session alone, because Bob joins below
  // with the Welcome of the first.
  auto again = alice->mls_create_session(bob_id);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), VelkorError::Kind::Mls);
  EXPECT_EQ(alice->get_establishment_state(bob_id), protocol::EstablishmentState::SessionPending);

  auto joined = bob->mls_join_session(*welcome);
  ASSERT_TRUE(joined.has_value()) << joined.error().display();
  EXPECT_TRUE(joined->is_session);
  EXPECT_EQ(joined->group_id, welcome->group_id);
  EXPECT_TRUE(bob->mls_has_session(alice_id));
  // Joining is enough to confirm Bob's side, though nothing has gone back to Alice yet.
  EXPECT_EQ(bob->get_establishment_state(alice_id), protocol::EstablishmentState::SessionConfirmed);

  const Bytes hello{'h', 'i'};
  // Alice seals before anything from Bob has reached her: the manual path does not wait for her
  // side to be confirmed.
  auto to_bob = alice->mls_encrypt_for_user(bob_id, hello);
  ASSERT_TRUE(to_bob.has_value()) << to_bob.error().display();
  EXPECT_EQ(to_bob->message_type, "Application");
  auto at_bob = bob->mls_decrypt(*to_bob);
  ASSERT_TRUE(at_bob.has_value()) << at_bob.error().display();
  EXPECT_EQ(*at_bob, hello);

  const Bytes reply{'o', 'k'};
  auto to_alice = bob->mls_encrypt_for_user(alice_id, reply);
  ASSERT_TRUE(to_alice.has_value()) << to_alice.error().display();
  // Bob opened his message with mls_decrypt and Alice opens hers with mls_decrypt_from_user, so
  // each manual path is used once on a good message.
  auto at_alice = alice->mls_decrypt_from_user(*to_alice);
  ASSERT_TRUE(at_alice.has_value()) << at_alice.error().display();
  EXPECT_EQ(*at_alice, reply);
  // A replay of a consumed message is the MLS component's error, shown with
  // both prefixes.
  auto replayed = alice->mls_decrypt(*to_alice);
  // The first opening went through the other method, so a message consumed by one path is spent
  // for both.
  ASSERT_FALSE(replayed.has_value());
  EXPECT_TRUE(replayed.error().display().starts_with("MLS error: MLS error: ")) << replayed.error().display();
}

}  // namespace
}  // namespace velkor::ffi
