/*
 * Checks HPKE base mode over X25519, SHA-256 and AES-128-GCM, first against known answers and then
 * for round trips and refusals. The vector test derives key pairs from fixed input, sets up a
 * sender and a receiver context from them, and runs both through the same list of messages in
 * order, since each context counts its own messages. The remaining tests use fresh random keys, so
 * they check error kinds and sizes rather than exact bytes.
 */
#include "platform/mls/hpke.h"

#include <gtest/gtest.h>

#include "platform/codec/hex.h"
#include "platform/json/reader.h"
#include "scripted_random.h"
#include "support/bytes_of.h"
#include "vector_file.h"

namespace velkor::platform::mls {
namespace {

using testing::hex_member;

using test_support::bytes_of;

TEST(Hpke, BaseModeVectors) {
  json::Value vectors = testing::load_vectors("hpke/hpke-x25519-sha256-aes128gcm.json");
  ASSERT_TRUE(vectors.is_array());
  std::size_t base_entries = 0;
  for (const json::Value& v : vectors.as_array()) {
    // Entries for other modes are skipped, and the count after the loop makes sure that the filter
    // did not skip everything and let the test pass without checking anything.
    if (testing::u64_member(v, "mode") != 0) continue;
    ++base_entries;
    HpkeKeyPair receiver = hpke_derive_key_pair(hex_member(v, "ikmR"));
    EXPECT_EQ(bytes_of(receiver.private_key), hex_member(v, "skRm"));
    EXPECT_EQ(receiver.public_key, hex_member(v, "pkRm"));
    HpkeKeyPair ephemeral = hpke_derive_key_pair(hex_member(v, "ikmE"));
    EXPECT_EQ(bytes_of(ephemeral.private_key), hex_member(v, "skEm"));
    EXPECT_EQ(ephemeral.public_key, hex_member(v, "pkEm"));

    // GenerateKeyPair is DeriveKeyPair over random bytes: scripting the
    // randomness with ikmE reproduces the vector's ephemeral key.
    testing::ScriptedRandom random(hex_member(v, "ikmE"));
    Bytes info = hex_member(v, "info");
    auto sender = hpke_setup_base_s(receiver.public_key, info, random);
    ASSERT_TRUE(sender.has_value()) << sender.error().display();
    EXPECT_EQ(sender->enc, hex_member(v, "enc"));
    auto receiver_context = hpke_setup_base_r(hex_member(v, "enc"), receiver.private_key.view(), info);
    ASSERT_TRUE(receiver_context.has_value()) << receiver_context.error().display();

    const json::Array& encryptions = v.find("encryptions")->as_array();
    ASSERT_EQ(encryptions.size(), 257u);  // the sequence number crosses a byte boundary
    // Neither seal nor open is given a sequence number, so both contexts must handle the messages
    // in file order. The checks are fatal because one missed message would put the two out of step
    // for the rest.
    for (const json::Value& e : encryptions) {
      Bytes aad = hex_member(e, "aad");
      auto ct = sender->context.seal(aad, hex_member(e, "pt"));
      ASSERT_TRUE(ct.has_value());
      ASSERT_EQ(*ct, hex_member(e, "ct"));
      auto pt = receiver_context->open(aad, *ct);
      ASSERT_TRUE(pt.has_value());
      ASSERT_EQ(*pt, hex_member(e, "pt"));
    }
    // The exports run after 257 messages and still have to match, because exported secrets depend
    // on the context and not on its message counter.
    for (const json::Value& x : v.find("exports")->as_array()) {
      Bytes context = hex_member(x, "exporter_context");
      auto length = static_cast<std::size_t>(testing::u64_member(x, "L"));
      EXPECT_EQ(bytes_of(sender->context.export_secret(context, length).value()), hex_member(x, "exported_value"));
      EXPECT_EQ(bytes_of(receiver_context->export_secret(context, length).value()), hex_member(x, "exported_value"));
    }
  }
  EXPECT_EQ(base_entries, 1u);
}

TEST(Hpke, SingleShotRoundTripAndFailures) {
  HpkeKeyPair receiver = hpke_generate_key_pair(crypto::system_random());
  // The info and aad values differ, so the cases below can pass one in place of the other to get a
  // wrong value.
  const Bytes info = {1, 2, 3};
  const Bytes aad = {9};
  const Bytes plaintext(100, 0x5a);
  auto sealed = hpke_seal_base(receiver.public_key, info, aad, plaintext, crypto::system_random());
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->enc.size(), kHpkePublicKeySize);
  EXPECT_EQ(hpke_open_base(sealed->enc, receiver.private_key.view(), info, aad, sealed->ciphertext).value(), plaintext);

  // Wrong info, wrong aad, a flipped bit, another key: DecryptionFailed.
  HpkeKeyPair other = hpke_generate_key_pair(crypto::system_random());
  Bytes flipped = sealed->ciphertext;
  flipped[3] ^= 1;
  struct Case {
    const char* name;
    ByteView info, aad, ct, sk;
  };
  // The cases hold views, not copies, so the buffers and key pairs they point into must outlive
  // the loop. The 10-byte ciphertext is shorter than the 16-byte GCM tag, and it must be reported
  // like a failed tag rather than as bad input.
  for (const Case& c :
       {Case{"info", aad, aad, sealed->ciphertext, receiver.private_key.view()},
        Case{"aad", info, info, sealed->ciphertext, receiver.private_key.view()},
        Case{"bit", info, aad, flipped, receiver.private_key.view()},
        Case{"key", info, aad, sealed->ciphertext, other.private_key.view()},
        Case{"short", info, aad, ByteView(sealed->ciphertext).first(10), receiver.private_key.view()}}) {
    auto opened = hpke_open_base(sealed->enc, c.sk, c.info, c.aad, c.ct);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error().kind, MlsLibError::Kind::DecryptionFailed) << c.name;
  }
}

TEST(Hpke, RefusesBadKeysAndLengths) {
  HpkeKeyPair receiver = hpke_generate_key_pair(crypto::system_random());
  // A public key of the wrong size, and the all-zero (low-order) point.
  auto short_key = hpke_seal_base(Bytes(31, 1), {}, {}, {}, crypto::system_random());
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(short_key.error().kind, MlsLibError::Kind::InvalidInput);
  // This key has the right length, so it passes the size check and fails only in the X25519 step,
  // where a low-order point gives an all-zero shared secret. That is why the kind is Crypto here
  // and InvalidInput above.
  auto zero_point = hpke_seal_base(Bytes(32, 0), {}, {}, {}, crypto::system_random());
  ASSERT_FALSE(zero_point.has_value());
  EXPECT_EQ(zero_point.error().kind, MlsLibError::Kind::Crypto);
  auto bad_enc = hpke_setup_base_r(Bytes(32, 0), receiver.private_key.view(), {});
  ASSERT_FALSE(bad_enc.has_value());
  EXPECT_EQ(bad_enc.error().kind, MlsLibError::Kind::Crypto);
  EXPECT_FALSE(hpke_setup_base_r(receiver.public_key, Bytes(16, 1), {}).has_value());

  auto setup = hpke_setup_base_s(receiver.public_key, {}, crypto::system_random());
  ASSERT_TRUE(setup.has_value());
  // The limit is inclusive: the maximum itself is exported in full, and one byte more is refused.
  EXPECT_EQ(setup->context.export_secret({}, kHpkeMaxExportSize).value().size(), kHpkeMaxExportSize);
  auto too_long = setup->context.export_secret({}, kHpkeMaxExportSize + 1);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind, MlsLibError::Kind::InvalidInput);
}

}  // namespace
}  // namespace velkor::platform::mls
