/*
 * Checks the proof an acknowledgement frame carries in its metadata: either a short tag under a
 * key both ends derive, or a signature sent along with the signer's key. A helper builds the
 * frame, put_ack_tag or put_ack_signature adds the proof, and read_ack_proof turns the metadata
 * back into a form that decides which check runs. A seed plays one device and gives both its key
 * and its address, so a test can let the claimed sender and the real maker of a proof differ.
 * Reading looks at encoding and lengths; whether the proof holds is a separate, later step.
 */
#include "mls/control/ack_proof.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/message.h"
#include "mls/fixtures.h"
#include "platform/codec/base64.h"
#include "platform/codec/hex.h"

namespace velkor::mls::control {
namespace {

using namespace mls::testing;
using platform::crypto::SecretBytes;

constexpr std::string_view kSeed3 = "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7";

std::string address_of(std::string_view seed) { return *mls::derive_address(identity(seed).public_key()); }

// The acknowledgement `seed`'s owner sends `to` for one message.
core::Message ack_from(std::string_view seed, std::string to) {
  core::Message m;
  m.id = *platform::codec::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  m.sender = address_of(seed);
  m.recipient = std::move(to);
  m.app_id = "app";
  m.timestamp = 1700000000000;
  m.ttl = 8;
  // `ack_for` is the id of the acknowledged message, while `id` above belongs to this frame; they
  // differ so that a test can show which of the two a proof covers.
  m.metadata = {{"ack_for", "67e55044-10b1-426f-9247-bb680e5fe0c8"}, {"ack_hop_count", "0"}, {"ack_transport", "ble"}};
  return m;
}

// The key as the owner of `own_seed` computes it, from its own secret and the peer's public key.
// Failure throws, which ends the test with the error's text instead of dereferencing an empty
// result.
SecretBytes key_between(std::string_view own_seed, std::string_view peer_seed) {
  auto key = pairwise_ack_key(hex(own_seed), address_of(own_seed), identity(peer_seed).public_key(),
                              address_of(peer_seed));
  if (!key) throw std::runtime_error(key.error().display());
  return std::move(*key);
}

// Whether the frame's proof holds for its claimed sender: the tag under the
// key `verifier_seed` agrees with that sender, or the signature.
bool holds(const core::Message& ack, std::string_view verifier_seed, std::string_view claimed_seed) {
  auto carried = read_ack_proof(ack);
  // Two layers: the outer is empty when the metadata was refused, the inner when there is no proof
  // at all. Neither counts as holding.
  if (!carried || !*carried) return false;
  if ((*carried)->is_tag()) {
    // A key carried beside a tag is not consulted here; the tag is checked under the key derived
    // for `claimed_seed`.
    return ack_tag_matches(ack, key_between(verifier_seed, claimed_seed).view(), (*carried)->proof);
  }
  // The seeds play no part for a signature: the signer's key comes from the frame, and
  // check_ack_signature ties it to the sender.
  return check_ack_signature(ack, *(*carried)->signer_key, (*carried)->proof).has_value();
}

TEST(AckProof, TheStatementNamesTheIdBothPartiesAndTheReportedHopAndLink) {
  core::Message ack = ack_from(kSeed1, "bob");
  ack.sender = "al";
  // The label goes in without a length, then each field follows a four-byte big-endian length:
  // 0x24 is 36, the characters of the id. The explicit count of 4 is needed because a plain C
  // string would end at the first zero byte.
  const std::string expected = std::string("velkor-ack-v1") + std::string("\0\0\0\x24", 4) +
                               "67e55044-10b1-426f-9247-bb680e5fe0c8" + std::string("\0\0\0\x02", 4) + "al" +
                               std::string("\0\0\0\x03", 4) + "bob" + std::string("\0\0\0\x01", 4) + "0" +
                               std::string("\0\0\0\x03", 4) + "ble";
  EXPECT_EQ(std::string(as_text(ack_statement(ack))), expected);
  ack.metadata.erase("ack_transport");
  // Without a link the field stays in place as a zero length, so the text ends with the hop count
  // `0` and four zero bytes.
  EXPECT_TRUE(std::string(as_text(ack_statement(ack))).ends_with(std::string("0\0\0\0\0", 5)));
}

TEST(AckProof, BothEndsAgreeOnOneKeyAndEachPairOnItsOwn) {
  const SecretBytes one = key_between(kSeed1, kSeed2);
  EXPECT_EQ(one.view().size(), 32u);
  EXPECT_TRUE(one == key_between(kSeed2, kSeed1));
  EXPECT_FALSE(one == key_between(kSeed1, kSeed3));
  EXPECT_FALSE(one == key_between(kSeed3, kSeed2));
  // A key that is no usable point agrees on nothing.
  EXPECT_FALSE(pairwise_ack_key(hex(kSeed1), address_of(kSeed1), hex(kIdentityPoint), kIdentityPointAddress));
  EXPECT_FALSE(pairwise_ack_key(hex(kSeed1), address_of(kSeed1), hex(kNotAPoint), "vel1x"));
}

// Each form, made by the recipient (seed 2) for the sender (seed 1): what
// carriers change leaves it whole; any field it covers changed, a copy
// onto another id, or the claim of another acknowledger breaks it.
TEST(AckProof, AProofCoversWhatACarrierCannotChange) {
  const std::string alice = address_of(kSeed1);
  const std::vector<std::pair<std::string, std::function<void(core::Message&)>>> forms = {
      {"tag", [](core::Message& m) { put_ack_tag(m, key_between(kSeed2, kSeed1).view(), std::nullopt); }},
      {"tag with key",
       [](core::Message& m) {
         put_ack_tag(m, key_between(kSeed2, kSeed1).view(), ByteView(identity(kSeed2).public_key()));
       }},
      {"signature", [](core::Message& m) { ASSERT_TRUE(put_ack_signature(m, identity(kSeed2))); }},
  };
  const std::vector<std::pair<std::string, std::function<void(core::Message&)>>> kept = {
      {"hop count and ttl",
       [](core::Message& m) {
         // The frame's own hop count, not the covered `ack_hop_count` entry in the metadata.
         m.hop_count = 3;
         m.ttl = 2;
       }},
      {"frame id and time",
       [](core::Message& m) {
         m.id = platform::codec::Uuid{};
         m.timestamp = 1;
       }},
      {"transport peer", [](core::Message& m) { (void)m.set_transport_peer_id("relay"); }},
  };
  const std::vector<std::pair<std::string, std::function<void(core::Message&)>>> broken = {
      {"another id", [](core::Message& m) { m.metadata["ack_for"] = "67e55044-10b1-426f-9247-bb680e5fe0c9"; }},
      {"another hop count", [](core::Message& m) { m.metadata["ack_hop_count"] = "1"; }},
      {"another link", [](core::Message& m) { m.metadata["ack_transport"] = "wifiDirect"; }},
      {"another recipient", [](core::Message& m) { m.recipient = address_of(kSeed3); }},
      {"another acknowledger", [](core::Message& m) { m.sender = address_of(kSeed3); }},
  };
  for (const auto& [form, prove] : forms) {
    core::Message made = ack_from(kSeed2, alice);
    prove(made);
    // The untouched proof has to hold first, or the refusals below would say nothing about the
    // change.
    EXPECT_TRUE(holds(made, kSeed1, kSeed2)) << form;
    for (const auto& [what, change] : kept) {
      core::Message copy = made;
      change(copy);
      EXPECT_TRUE(holds(copy, kSeed1, kSeed2)) << form << ", " << what;
    }
    for (const auto& [what, change] : broken) {
      core::Message copy = made;
      change(copy);
      // With the sender changed, the recipient would use the key it shares with the claimed one,
      // so a tag made between seeds 2 and 1 is checked under the key of seeds 1 and 3.
      const bool claimed_by_another = copy.sender != made.sender;
      EXPECT_FALSE(holds(copy, kSeed1, claimed_by_another ? kSeed3 : kSeed2))
          << form << ", " << what;
    }
  }
}

TEST(AckProof, ADeviceProvesOnlyItsOwnAcknowledgements) {
  // Seed 3 signs a frame claiming seed 2's address: its key derives elsewhere.
  core::Message claimed = ack_from(kSeed2, address_of(kSeed1));
  ASSERT_TRUE(put_ack_signature(claimed, identity(kSeed3)));
  auto carried = read_ack_proof(claimed);
  ASSERT_TRUE(carried && *carried);
  EXPECT_EQ(check_ack_signature(claimed, *(*carried)->signer_key, (*carried)->proof).error().kind,
            ControlError::Kind::SenderMismatch);
  // Its tag is made under the key it agrees with seed 1, which is not seed 2's.
  core::Message tagged = ack_from(kSeed2, address_of(kSeed1));
  put_ack_tag(tagged, key_between(kSeed3, kSeed1).view(), std::nullopt);
  EXPECT_FALSE(holds(tagged, kSeed1, kSeed2));
  // The signature nobody made under the neutral element's key.
  core::Message forged = ack_from(kSeed2, address_of(kSeed1));
  // This is that key's own address, so a sender mismatch cannot be what refuses the frame.
  forged.sender = std::string(kIdentityPointAddress);
  EXPECT_FALSE(check_ack_signature(forged, hex(kIdentityPoint), small_order_forgery()));
}

TEST(AckProof, WhatAFrameCarriesIsReadStrictly) {
  const auto encoded = [](std::size_t bytes) { return platform::codec::base64_standard(Bytes(bytes, 7)); };
  // The decoded length picks the form: 16 bytes are a tag, 64 a signature, and the other lengths
  // tried are refused. A tag may come without a key, a signature may not, and a key of the wrong
  // length is refused even beside a tag of the right size. The 4096 characters are valid base64
  // for 3072 bytes, so there it is the size that fails.
  const struct {
    std::string name;
    std::map<std::string, std::string> metadata;
    std::string outcome;  // "none", "tag", "signature" or the error kind
  } rows[] = {
      {"no proof", {}, "none"},
      {"tag", {{"ack_proof", encoded(16)}}, "tag"},
      {"tag with its key", {{"ack_proof", encoded(16)}, {"ack_key", encoded(32)}}, "tag"},
      {"signature with its key", {{"ack_proof", encoded(64)}, {"ack_key", encoded(32)}}, "signature"},
      {"signature alone", {{"ack_proof", encoded(64)}}, "SignatureWithoutPublicKey"},
      {"15 bytes", {{"ack_proof", encoded(15)}}, "SignatureEncoding"},
      {"17 bytes", {{"ack_proof", encoded(17)}}, "SignatureEncoding"},
      {"65 bytes", {{"ack_proof", encoded(65)}, {"ack_key", encoded(32)}}, "SignatureEncoding"},
      {"no base64", {{"ack_proof", "not*base64"}}, "SignatureEncoding"},
      {"long text", {{"ack_proof", std::string(4096, 'A')}}, "SignatureEncoding"},
      {"key of 31 bytes", {{"ack_proof", encoded(64)}, {"ack_key", encoded(31)}}, "PublicKeyEncoding"},
      {"key of 33 bytes", {{"ack_proof", encoded(16)}, {"ack_key", encoded(33)}}, "PublicKeyEncoding"},
  };
  for (const auto& row : rows) {
    core::Message ack = ack_from(kSeed2, "bob");
    ack.metadata.insert(row.metadata.begin(), row.metadata.end());
    auto carried = read_ack_proof(ack);
    std::string outcome;
    if (!carried) {
      switch (carried.error().kind) {
        case ControlError::Kind::SignatureWithoutPublicKey: outcome = "SignatureWithoutPublicKey"; break;
        case ControlError::Kind::SignatureEncoding: outcome = "SignatureEncoding"; break;
        case ControlError::Kind::PublicKeyEncoding: outcome = "PublicKeyEncoding"; break;
        // No row expects `other`, so an unforeseen kind fails the comparison.
        default: outcome = "other";
      }
    } else {
      outcome = !*carried ? "none" : (*carried)->is_tag() ? "tag" : "signature";
    }
    EXPECT_EQ(outcome, row.outcome) << row.name;
  }
}

}  // namespace
}  // namespace velkor::mls::control
