/*
 * Checks the MLS key schedule, PSK combination and transcript hashes against known answers for one
 * cipher suite. In the key schedule test each epoch's derived init secret feeds the next, so the
 * epochs form a chain and must run in order. The transcript test follows a commit from the old
 * interim hash through the confirmed hash and confirmation tag to the new interim hash. Limits and
 * mismatched inputs are checked for their error kind.
 */
#include "platform/mls/key_schedule.h"

#include <gtest/gtest.h>

#include "platform/mls/transcript_hash.h"
#include "support/bytes_of.h"
#include "vector_file.h"

namespace velkor::platform::mls {
namespace {

using testing::hex_member;

using test_support::bytes_of;

TEST(KeySchedule, Vectors) {
  json::Value vectors = testing::load_vectors("mls/key-schedule.cs1.json");
  ASSERT_TRUE(vectors.is_array());
  ASSERT_EQ(vectors.as_array().size(), 1u);
  const json::Value& v = vectors.as_array()[0];
  Bytes group_id = hex_member(v, "group_id");
  Bytes init_secret = hex_member(v, "initial_init_secret");
  const json::Array& epochs = v.find("epochs")->as_array();
  ASSERT_EQ(epochs.size(), 5u);
  // The loop index doubles as the epoch number in the group context, so the entries must be stored
  // in order starting from epoch 0.
  for (std::uint64_t epoch = 0; epoch < epochs.size(); ++epoch) {
    SCOPED_TRACE(epoch);
    const json::Value& e = epochs[epoch];
    GroupContext context{ProtocolVersion::Mls10,
                         kCipherSuite,
                         group_id,
                         epoch,
                         hex_member(e, "tree_hash"),
                         hex_member(e, "confirmed_transcript_hash"),
                         {}};
    // The encoding is checked before any secret because the derivation takes the context as input;
    // a wrong encoding would otherwise show up only as a set of wrong secrets.
    EXPECT_EQ(encode(context), hex_member(e, "group_context"));

    KeyScheduleEpoch derived =
        derive_epoch(init_secret, hex_member(e, "commit_secret"), hex_member(e, "psk_secret"), context);
    EXPECT_EQ(bytes_of(derived.joiner_secret), hex_member(e, "joiner_secret"));
    EXPECT_EQ(bytes_of(derived.welcome_secret), hex_member(e, "welcome_secret"));
    const EpochSecrets& s = derived.secrets;
    EXPECT_EQ(bytes_of(s.init_secret), hex_member(e, "init_secret"));
    EXPECT_EQ(bytes_of(s.sender_data_secret), hex_member(e, "sender_data_secret"));
    EXPECT_EQ(bytes_of(s.encryption_secret), hex_member(e, "encryption_secret"));
    EXPECT_EQ(bytes_of(s.exporter_secret), hex_member(e, "exporter_secret"));
    EXPECT_EQ(bytes_of(s.epoch_authenticator), hex_member(e, "epoch_authenticator"));
    EXPECT_EQ(bytes_of(s.external_secret), hex_member(e, "external_secret"));
    EXPECT_EQ(bytes_of(s.confirmation_key), hex_member(e, "confirmation_key"));
    EXPECT_EQ(bytes_of(s.membership_key), hex_member(e, "membership_key"));
    EXPECT_EQ(bytes_of(s.resumption_psk), hex_member(e, "resumption_psk"));
    EXPECT_EQ(external_key_pair(s.external_secret.view()).public_key, hex_member(e, "external_pub"));

    // A joiner reaches the same epoch from the joiner secret alone.
    KeyScheduleEpoch joined =
        derive_epoch_from_joiner(derived.joiner_secret.clone(), hex_member(e, "psk_secret"), context);
    EXPECT_EQ(joined.secrets.epoch_authenticator, s.epoch_authenticator);
    EXPECT_EQ(joined.welcome_secret, derived.welcome_secret);

    const json::Value& exporter = *e.find("exporter");
    // The label is used as the text it is written as.
    auto exported =
        mls_exporter(s.exporter_secret.view(), testing::text_member(exporter, "label"), hex_member(exporter, "context"),
                     static_cast<std::size_t>(testing::u64_member(exporter, "length")));
    ASSERT_TRUE(exported.has_value());
    EXPECT_EQ(bytes_of(*exported), hex_member(exporter, "secret"));

    // The next epoch starts from the value derived here, not from the one in the file, so epoch 1
    // is right only if epoch 0 was.
    init_secret = bytes_of(s.init_secret);
  }
}

TEST(KeySchedule, WelcomeKeysAndExporterLimit) {
  WelcomeKeys keys = welcome_keys(Bytes(32, 3));
  // These are the AES-128-GCM sizes: a 16-byte key and a 12-byte nonce.
  EXPECT_EQ(keys.key.size(), 16u);
  EXPECT_EQ(keys.nonce.size(), 12u);
  // HKDF-Expand yields at most 255 hash blocks, and with SHA-256 that is 255 * 32 = 8160 bytes. A
  // length of 8161 would need a 256th block, which the one-byte block counter cannot number, so it
  // must be refused.
  EXPECT_EQ(mls_exporter(Bytes(32, 1), "label", {}, 8160).value().size(), 8160u);
  auto too_long = mls_exporter(Bytes(32, 1), "label", {}, 8161);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind, MlsLibError::Kind::InvalidInput);
}

TEST(PskSecret, Vectors) {
  json::Value vectors = testing::load_vectors("mls/psk_secret.cs1.json");
  ASSERT_TRUE(vectors.is_array());
  ASSERT_EQ(vectors.as_array().size(), 11u);
  for (const json::Value& v : vectors.as_array()) {
    std::vector<PreSharedKeyId> ids;
    std::vector<SecretBytes> psks;
    // The two vectors run in parallel: the secret at index i belongs to the id at index i, so both
    // must grow together and in file order.
    for (const json::Value& psk : v.find("psks")->as_array()) {
      ids.push_back(PreSharedKeyId{ExternalPskId{hex_member(psk, "psk_id")}, hex_member(psk, "psk_nonce")});
      psks.emplace_back(hex_member(psk, "psk"));
    }
    SCOPED_TRACE(ids.size());
    auto secret = psk_secret(ids, psks);
    ASSERT_TRUE(secret.has_value());
    EXPECT_EQ(bytes_of(*secret), hex_member(v, "psk_secret"));
  }
  // One id with no secret to go with it: a count mismatch has to be refused rather than combined
  // as far as it goes.
  std::vector<PreSharedKeyId> one_id(1);
  EXPECT_EQ(psk_secret(one_id, {}).error().kind, MlsLibError::Kind::InvalidInput);
}

TEST(TranscriptHashes, Vector) {
  json::Value vectors = testing::load_vectors("mls/transcript-hashes.cs1.json");
  ASSERT_TRUE(vectors.is_array());
  ASSERT_EQ(vectors.as_array().size(), 1u);
  const json::Value& v = vectors.as_array()[0];
  auto content = decode<AuthenticatedContent>(hex_member(v, "authenticated_content"));
  ASSERT_TRUE(content.has_value()) << content.error().display();
  ASSERT_EQ(content->content.content_type(), ContentType::Commit);
  // The content must encode back to the same bytes, since the transcript hash is taken over
  // encoded content and any difference would change it.
  EXPECT_EQ(encode(*content), hex_member(v, "authenticated_content"));

  // Each step uses the result of the one before: the confirmed hash is the input of the
  // confirmation tag, and hash and tag together give the next interim hash.
  auto confirmed = confirmed_transcript_hash(hex_member(v, "interim_transcript_hash_before"), *content);
  ASSERT_TRUE(confirmed.has_value());
  EXPECT_EQ(*confirmed, hex_member(v, "confirmed_transcript_hash_after"));
  EXPECT_EQ(confirmation_tag(hex_member(v, "confirmation_key"), *confirmed), content->auth.confirmation_tag);
  EXPECT_EQ(interim_transcript_hash(*confirmed, content->auth.confirmation_tag),
            hex_member(v, "interim_transcript_hash_after"));

  // Only commits enter the transcript, so the same message with its body swapped for application
  // data must be refused.
  AuthenticatedContent application = *content;
  application.content.content = ApplicationData{};
  EXPECT_EQ(confirmed_transcript_hash({}, application).error().kind, MlsLibError::Kind::InvalidInput);
}

}  // namespace
}  // namespace velkor::platform::mls
