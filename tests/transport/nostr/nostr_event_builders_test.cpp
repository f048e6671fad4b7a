/*
 * Checks the functions that build and sign each kind of Nostr event: plain and sealed frames,
 * username claims, key packages and deletions. Each test fixes the clock, builds an event,
 * compares its kind, tags and date, and where content is sealed decrypts it with the matching key.
 * Sealed frames get the closest look because they draw a one-time key, a nonce and a date offset
 * from the random source, in that order. A scripted source makes those draws predictable and can
 * run dry at a chosen step.
 */
#include "transport/nostr/nostr_event_builders.h"

#include <gtest/gtest.h>

#include "nostr_test_support.h"
#include "platform/codec/base64.h"
#include "platform/codec/hex.h"
#include "platform/time/clock.h"
#include "transport/nostr/nip44.h"

namespace velkor::transport::nostr {
namespace {

using testing::keys_from_hex;
using testing::ScriptedRandom;
using testing::unhex;
namespace codec = platform::codec;
using platform::time::ManualClock;

constexpr std::int64_t kNowSecs = 1'700'000'000;
constexpr std::string_view kAddress = "vel1qyqqzqsrqszsvpcgpy9qkrqdpc83qygjzvev7660";

// ManualClock counts in nanoseconds. The largest value used here, 1.7e18, still fits in a signed
// 64-bit integer, and negative seconds give a clock before the epoch.
ManualClock clock_at(std::int64_t secs) { return ManualClock(secs * 1'000'000'000); }

// A fixed secret keeps the public key, and the tags built from it, the same on every run.
NostrKeys own_keys() { return keys_from_hex("b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef"); }

Bytes base64(std::string_view text) { return *codec::base64_decode(text); }

// Verifies the event as it would be sent: the relay message is a JSON array with the event object
// at index 1. A mistake in serialization therefore fails here as well as a bad signature.
bool verifies(const NostrEvent& event) {
  return verify_event(testing::parse_json(event.to_relay_message()).as_array()[1]);
}

// Writes the number with its highest byte first, filling from the last index back. For 3600, which
// is 0x0E10, the final two bytes are 0x0E and 0x10 and the first six are zero.
Bytes be64(std::uint64_t v) {
  Bytes out(8);
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return out;
}

TEST(NostrBuilders, PlainFrameIsOneTaggedEvent) {
  const ManualClock clock = clock_at(kNowSecs);
  const std::string routing = *routing_tag_for_address(kAddress);
  auto event = build_tagged_event(own_keys(), kKindPlainFrame, routing, codec::base64_standard(as_bytes("frame")),
                                  static_cast<std::int64_t>(clock.now_unix_secs()));
  ASSERT_TRUE(event.has_value());
  // The kinds are written as plain numbers in these tests, so changing a constant in the builders
  // shows up as a failure instead of passing unnoticed.
  EXPECT_EQ(event->kind(), 4u);
  EXPECT_EQ(event->tags(), (NostrTags{{"p", routing}}));
  EXPECT_EQ(event->content(), "ZnJhbWU=");
  EXPECT_EQ(event->created_at(), kNowSecs);
  EXPECT_EQ(event->pubkey(), own_keys().public_key_hex());
  EXPECT_TRUE(verifies(*event));
}

TEST(NostrBuilders, SealedFrameOpensForTheRecipientOnly) {
  const ManualClock clock = clock_at(kNowSecs);
  const NostrKeys recipient = keys_from_hex("c90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b14e5c9");
  const std::string routing = *routing_tag_for_address(kAddress);
  const Bytes payload = {0xf5, 0x01, 0x02, 0x03};

  auto event = build_sealed_frame_event(routing, recipient.public_key_hex(), payload, clock);
  ASSERT_TRUE(event.has_value()) << event.error().display();
  EXPECT_EQ(event->kind(), 1059u);
  EXPECT_EQ(event->tags(), (NostrTags{{"p", routing}}));
  // The event carries the one-time public key, and the recipient needs it to decrypt. Nothing in
  // it names the real sender.
  EXPECT_NE(event->pubkey(), recipient.public_key_hex());
  // The date may be moved back by up to an hour, so the real random source can give any value from
  // 1,699,996,400 to 1,700,000,000.
  EXPECT_GE(event->created_at(), kNowSecs - 3600);
  EXPECT_LE(event->created_at(), kNowSecs);
  EXPECT_TRUE(verifies(*event));

  auto opened = nip44_decrypt(recipient, event->pubkey(), base64(event->content()));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, payload);
  // Another key pair derives a different shared key, so the NIP-44 authentication check fails and
  // no plaintext is returned.
  EXPECT_FALSE(nip44_decrypt(own_keys(), event->pubkey(), base64(event->content())).has_value());

  // Every frame gets its own pair.
  auto again = build_sealed_frame_event(routing, recipient.public_key_hex(), payload, clock);
  EXPECT_NE(again->pubkey(), event->pubkey());
}

// The offset is the 8-byte draw modulo 3601, which allows 0 to 3600 seconds inclusive. A draw of
// 3601 * 7 + 100 = 25,307 leaves 100, so the date is 100 seconds back. At clock 100 an offset of
// 3600 would give -3500, which is raised to 0.
TEST(NostrBuilders, SealedFrameBackdating) {
  const NostrKeys recipient = keys_from_hex("c90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b14e5c9");
  struct Case {
    std::int64_t now;
    std::uint64_t draw;  // the 8 random bytes, big-endian
    std::int64_t created_at;
  };
  const Case cases[] = {
      {kNowSecs, 0, kNowSecs},
      {kNowSecs, 3600, kNowSecs - 3600},
      {kNowSecs, 3601, kNowSecs},                        // 3601 mod 3601
      {kNowSecs, 3601ull * 7 + 100, kNowSecs - 100},
      {kNowSecs, UINT64_MAX, kNowSecs - static_cast<std::int64_t>(UINT64_MAX % 3601)},
      {100, 3600, 0},                                    // never below zero
      {-50, 10, 0},                                      // clock before the epoch reads as 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.draw);
    const ManualClock clock = clock_at(c.now);
    ScriptedRandom random;
    // The pushes must follow the order in which the builder draws. If it drew in another order,
    // the public key or the date compared below would not match.
    random.push(Bytes(32, 0x11));  // ephemeral secret
    random.push(Bytes(32, 0x22));  // NIP-44 nonce
    random.push(be64(c.draw));
    auto event = build_sealed_frame_event("tag", recipient.public_key_hex(), Bytes{1}, clock, random);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->created_at(), c.created_at);
    EXPECT_EQ(event->pubkey(), derive_signing_keys(Bytes(32, 0x11))->public_key_hex());
    // Exactly 72 bytes were used: 32 + 32 + 8. Even the largest draw is reduced as it is and not
    // drawn again.
    EXPECT_EQ(random.left(), 0u);
  }
}

TEST(NostrBuilders, SealedFrameWhenTheRandomSourceFails) {
  const ManualClock clock = clock_at(kNowSecs);
  const std::string recipient = own_keys().public_key_hex();
  ScriptedRandom no_offset;
  // One push of 64 bytes serves two draws of 32. The missing offset is not an error: the frame is
  // still built and simply carries the current time.
  no_offset.push(Bytes(64, 0x33));  // secret and nonce, then dry
  auto event = build_sealed_frame_event("tag", recipient, Bytes{1}, clock, no_offset);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->created_at(), kNowSecs);

  ScriptedRandom no_nonce;
  // Enough for the one-time secret only. Without a nonce nothing can be encrypted, so the build
  // fails, and the NIP-44 prefix tells this apart from the failed secret draw below.
  no_nonce.push(Bytes(32, 0x33));
  EXPECT_EQ(build_sealed_frame_event("tag", recipient, Bytes{1}, clock, no_nonce).error(),
            NostrCryptoError::crypto("NIP-44: OS RNG failure: System random source failed"));
  ScriptedRandom dry;
  EXPECT_EQ(build_sealed_frame_event("tag", recipient, Bytes{1}, clock, dry).error(),
            NostrCryptoError::crypto("OS RNG failure: System random source failed"));
}

TEST(NostrBuilders, SealKeyTextErrors) {
  const ManualClock clock = clock_at(kNowSecs);
  const NostrKeys keys = own_keys();
  // Dropping two hex digits removes one byte. The rest is still valid hex, so it passes the
  // decoder and is stopped by the length check on the 31 bytes.
  const std::string short_key = keys.public_key_hex().substr(2);
  struct Case {
    const char* name;
    std::expected<NostrEvent, NostrCryptoError> result;
    std::string expected_prefix;
  };
  // The first three cases fail while the hex is decoded, and their prefix names the key's role.
  // The other three decode and fail inside NIP-44. Sixty-four 'f' digits have the right length but
  // exceed the curve's field prime, so they cannot be a point's x coordinate. The last case has a
  // good key and fails because NIP-44 does not encrypt an empty plaintext.
  const Case cases[] = {
      {"sealed frame, not hex", build_sealed_frame_event("t", "xyz", Bytes{1}, clock),
       "Invalid recipient encryption pubkey: "},
      {"claim, not hex", build_username_claim_event(keys, "t", "zz", Bytes{1}, clock), "Invalid discovery-seal pubkey: "},
      {"key package, not hex", build_key_package_event(keys, "t", "0g", "slot", Bytes{1}, clock),
       "Invalid record-seal pubkey: "},
      {"sealed frame, 31-byte key", build_sealed_frame_event("t", short_key, Bytes{1}, clock),
       "NIP-44: peer public key must be 32 bytes"},
      {"claim, off the curve", build_username_claim_event(keys, "t", std::string(64, 'f'), Bytes{1}, clock),
       "NIP-44: peer public key is not a valid curve point"},
      {"key package, empty publication", build_key_package_event(keys, "t", keys.public_key_hex(), "s", {}, clock),
       "NIP-44: plaintext must be at least 1 byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().kind, NostrCryptoError::Kind::Crypto);
    // Only the start is compared, because the hex decoder adds its own text after the prefix.
    EXPECT_TRUE(c.result.error().text.starts_with(c.expected_prefix)) << c.result.error().text;
  }
  // The decoder's own message follows the prefix.
  EXPECT_GT(cases[0].result.error().text.size(), cases[0].expected_prefix.size());
}

TEST(NostrBuilders, DeletionOfOwnClaim) {
  const ManualClock clock = clock_at(kNowSecs);
  const NostrKeys keys = own_keys();
  const std::string tag = *discovery_tag_for_username("alice");
  auto event = build_deletion_event(keys, tag, clock);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->kind(), 5u);
  EXPECT_EQ(event->content(), "");
  EXPECT_EQ(event->created_at(), kNowSecs);
  // The "a" tag repeats the kind, signer and "d" tag of the claim being deleted. If any of the
  // three differed, it would point at another record.
  EXPECT_EQ(event->tags(), (NostrTags{{"a", "30777:" + keys.public_key_hex() + ":" + tag}, {"k", "30777"}}));
  EXPECT_TRUE(verifies(*event));
  // A clock before the epoch gives date 0 and not a negative one, as with sealed frames.
  EXPECT_EQ(build_deletion_event(keys, tag, clock_at(-10))->created_at(), 0);
}

TEST(NostrBuilders, UsernameClaimOpensWithTheDiscoverySealKey) {
  const ManualClock clock = clock_at(kNowSecs);
  const NostrKeys keys = own_keys();
  const std::string tag = *discovery_tag_for_username("alice");
  const NostrKeys seal = *derive_discovery_seal_keys("alice");
  const Bytes claim = {'{', '}'};
  auto event = build_username_claim_event(keys, tag, seal.public_key_hex(), claim, clock);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->kind(), 30777u);
  // Both tags hold the same value: "d" identifies the record among the signer's claims, and "p" is
  // the tag that a search by username can match.
  EXPECT_EQ(event->tags(), (NostrTags{{"d", tag}, {"p", tag}}));
  // Unlike a sealed frame, a claim carries the exact clock time and is signed with the long-term
  // key.
  EXPECT_EQ(event->created_at(), kNowSecs);
  EXPECT_EQ(event->pubkey(), keys.public_key_hex());
  EXPECT_TRUE(verifies(*event));
  // Anyone who knows the username derives the seal pair and reads the claim.
  EXPECT_EQ(*nip44_decrypt(*derive_discovery_seal_keys("alice"), keys.public_key_hex(), base64(event->content())), claim);
}

TEST(NostrBuilders, KeyPackageOpensWithTheRecordSealKey) {
  const ManualClock clock = clock_at(kNowSecs);
  const NostrKeys keys = own_keys();
  const std::string routing = *routing_tag_for_address(kAddress);
  const NostrKeys seal = *derive_record_seal_keys(kAddress);
  // NIP-44 pads 300 bytes to 320, so the comparison at the end also shows that the padding is
  // removed again.
  const Bytes publication(300, 0x7a);
  auto event = build_key_package_event(keys, routing, seal.public_key_hex(), "slot-1", publication, clock);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->kind(), 30443u);
  EXPECT_EQ(event->tags(), (NostrTags{{"d", "slot-1"}, {"p", routing}}));
  // Here "d" is the slot and "p" the routing tag, so one owner can have several slots under the
  // same routing tag. Using the routing tag for both would make the slots share one record
  // address.
  EXPECT_NE(event->tags()[0][1], event->tags()[1][1]);
  EXPECT_EQ(event->created_at(), kNowSecs);
  EXPECT_TRUE(verifies(*event));
  // Opening takes the seal's secret and the signer's public key, the mirror image of the pair used
  // to seal, and both give the same shared key.
  EXPECT_EQ(*nip44_decrypt(seal, keys.public_key_hex(), base64(event->content())), publication);
}

}  // namespace
}  // namespace velkor::transport::nostr
