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

constexpr std::string_view kPeer = "vel1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq";

EncryptedMessage message_in(std::string group_id, std::string type) {
  return EncryptedMessage{.group_id = std::move(group_id),
                          .message_type = std::move(type),
                          .epoch = 0,
                          .ciphertext = Bytes{1, 2, 3},
                          .sender_id = std::string(kPeer),
                          .timestamp_ms = 0};
}

TEST(HostSessionMethods, BeforeMlsEachMethodAnswersByItsPath) {
  auto api = testing::make_mls_api(false);
  EXPECT_FALSE(api->is_mls_initialized());
  EXPECT_FALSE(api->mls_has_session(kPeer));
  EXPECT_TRUE(api->mls_list_sessions().empty());
  EXPECT_TRUE(api->mls_get_pending_key_packages().empty());
  EXPECT_EQ(api->mls_get_pending_welcome(kPeer), std::nullopt);
  EXPECT_FALSE(api->has_pending_key_package(kPeer));

  using Failing = std::function<std::optional<VelkorError>()>;
  auto error_of = [](const auto& result) -> std::optional<VelkorError> {
    if (result) return std::nullopt;
    return result.error();
  };
  WelcomeMessage welcome;
  welcome.group_id = "session:x";
  welcome.welcome_data = {1};
  welcome.inviter_id = std::string(kPeer);
  struct Row {
    const char* name;
    Failing call;
    const char* display;
  };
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
      {"establish_secure_session", [&] { return error_of(api->establish_secure_session(kPeer)); },
       "MLS not initialized"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto error = row.call();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->display(), row.display);
  }
}

TEST(HostSessionMethods, GroupIdIsCheckedBeforeTheLock) {
  auto api = testing::make_mls_api(true);
  for (const std::string& bad : {std::string(), std::string("a::b"), std::string(4097, 'g')}) {
    SCOPED_TRACE(bad.size());
    auto decrypted = api->mls_decrypt_from_user(message_in(bad, "Application"));
    ASSERT_FALSE(decrypted.has_value());
    EXPECT_EQ(decrypted.error().kind(), VelkorError::Kind::Mls);
    WelcomeMessage welcome;
    welcome.group_id = bad;
    auto joined = api->mls_process_welcome(welcome);
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error().kind(), VelkorError::Kind::Mls);
  }
}

TEST(HostSessionMethods, KeyPackagePoolAfterMls) {
  auto api = testing::make_mls_api(true);
  EXPECT_TRUE(api->is_mls_initialized());
  auto generated = api->mls_generate_key_package();
  ASSERT_TRUE(generated.has_value()) << generated.error().display();
  EXPECT_FALSE(generated->key_package_data.empty());
  EXPECT_EQ(generated->user_id, api->local_address());
  EXPECT_FALSE(generated->synced);
  const auto pending = api->mls_get_pending_key_packages();
  EXPECT_NE(std::find(pending.begin(), pending.end(), *generated), pending.end());
  ASSERT_TRUE(api->mls_mark_key_package_synced(generated->package_id).has_value());
  EXPECT_TRUE(api->mls_get_or_create_key_package().has_value());
  EXPECT_TRUE(api->mls_list_sessions().empty());
  auto state = api->get_establishment_state(kPeer);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state, protocol::EstablishmentState::NoKeyPackage);
}

}  // namespace
}  // namespace velkor::ffi
