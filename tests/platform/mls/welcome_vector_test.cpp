// The welcome vector exercises, with exact bytes, what a joiner needs
// before it has a ratchet tree: the key-package reference, DecryptWithLabel
// of the group secrets, the welcome key and nonce, the to-be-signed forms
// of KeyPackage, LeafNode and GroupInfo, and the key schedule from the
// joiner secret up to the confirmation tag.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/crypto/aead.h"
#include "platform/mls/framing.h"
#include "platform/mls/key_schedule.h"
#include "platform/mls/labelled_crypto.h"
#include "vector_file.h"

namespace velkor::platform::mls {
namespace {

using testing::hex_member;

TEST(WelcomeVector, JoinerReachesTheConfirmedEpoch) {
  json::Value vectors = testing::load_vectors("mls/welcome.cs1.json");
  ASSERT_TRUE(vectors.is_array());
  ASSERT_EQ(vectors.as_array().size(), 1u);
  const json::Value& v = vectors.as_array()[0];

  auto key_package_message = decode<MlsMessage>(hex_member(v, "key_package"));
  ASSERT_TRUE(key_package_message.has_value());
  const KeyPackage& key_package = *key_package_message->message.get_if<KeyPackage>();
  const LeafNode& leaf = key_package.leaf_node;
  EXPECT_TRUE(
      verify_with_label(leaf.signature_key, "KeyPackageTBS", key_package_tbs(key_package), key_package.signature)
          .has_value());
  EXPECT_TRUE(
      verify_with_label(leaf.signature_key, "LeafNodeTBS", leaf_node_tbs(leaf, {}, 0), leaf.signature).has_value());

  auto welcome_message = decode<MlsMessage>(hex_member(v, "welcome"));
  ASSERT_TRUE(welcome_message.has_value());
  const Welcome& welcome = *welcome_message->message.get_if<Welcome>();
  Bytes ref = make_key_package_ref(key_package);
  auto entry = std::find_if(welcome.secrets.begin(), welcome.secrets.end(),
                            [&](const EncryptedGroupSecrets& s) { return s.new_member == ref; });
  ASSERT_NE(entry, welcome.secrets.end());

  auto secrets_bytes =
      decrypt_with_label(hex_member(v, "init_priv"), "Welcome", welcome.encrypted_group_info,
                         entry->encrypted_group_secrets.kem_output, entry->encrypted_group_secrets.ciphertext);
  ASSERT_TRUE(secrets_bytes.has_value()) << secrets_bytes.error().display();
  auto group_secrets = decode<GroupSecrets>(secrets_bytes->view());
  ASSERT_TRUE(group_secrets.has_value());
  ASSERT_TRUE(group_secrets->psks.empty());

  // The welcome secret does not depend on the group context.
  KeyScheduleEpoch probe = derive_epoch_from_joiner(group_secrets->joiner_secret.clone(), zero_secret().view(), {});
  WelcomeKeys keys = welcome_keys(probe.welcome_secret.view());
  auto group_info_bytes = crypto::aes128gcm_open(keys.key.view(), keys.nonce.view(), {}, welcome.encrypted_group_info);
  ASSERT_TRUE(group_info_bytes.has_value());
  auto group_info = decode<GroupInfo>(*group_info_bytes);
  ASSERT_TRUE(group_info.has_value()) << group_info.error().display();
  EXPECT_TRUE(
      verify_with_label(hex_member(v, "signer_pub"), "GroupInfoTBS", group_info_tbs(*group_info), group_info->signature)
          .has_value());

  KeyScheduleEpoch epoch = derive_epoch_from_joiner(std::move(group_secrets->joiner_secret), zero_secret().view(),
                                                    group_info->group_context);
  EXPECT_EQ(
      confirmation_tag(epoch.secrets.confirmation_key.view(), group_info->group_context.confirmed_transcript_hash),
      group_info->confirmation_tag);
}

}  // namespace
}  // namespace velkor::platform::mls
