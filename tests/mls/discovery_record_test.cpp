/*
 * Checks the signed documents that tie a username to an address, a public key and a Nostr author.
 * Parsing turns text into either a record or a retraction; a record then has to be verified
 * against the username that was asked for and the Nostr key it was published under. The two steps
 * share the work: parsing refuses bad syntax, types, number ranges and names not in normal form,
 * while the version, decoded field lengths, matches and signature wait for verification. Several
 * tests start from one good record or its text and change a piece of it.
 */
#include "mls/discovery_record.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"

namespace velkor::mls {
namespace {

using namespace testing;
using ErrorKind = DiscoveryError::Kind;

const Bytes kNostrAuthor = [] {
  Bytes out;
  for (int i = 0; i < 32; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}();

// Computed independently (Python) for the RFC 8032 TEST 1 key.
const std::string kSig = "hUGYGudj+hbvib/Bc8+Z5LU0KDgAlqo9GEZbFl6CZ/9FX/KFMTbvecgzdjc879y3ypcwD/u1JIMSHEYzky9MAQ==";
// Built from kSig, so it must stay after it: within a file such objects are initialised in order
// of definition. The key order matters too, as serialize() is compared with this text.
const std::string kRecordJson =
    "{\"v\":1,\"username\":\"alice\",\"address\":\"vel1qysluvwl5922yctzd0u9gpr06gn3k7ldfvs0xn4g\","
    "\"pubkey\":\"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\","
    "\"nostr_author\":\"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\","
    "\"issued_at_ms\":1700000000000,\"sig\":\"" + kSig + "\"}";

DiscoveryRecordV1 signed_record() {
  DiscoveryRecordV1 record;
  record.username = "alice";
  record.address = *core::parse_address(kAddress1);
  record.pubkey = hex(kPublic1);
  record.nostr_author = kNostrAuthor;
  record.issued_at_ms = 1700000000000;
  // The payload covers the fields set so far and not `sig`, so those must be final before signing.
  auto payload = discovery_signing_payload(record);
  auto signature = sign_data(identity(), *payload);
  record.sig = to_bytes(*signature);
  return record;
}

std::string parse_error(const std::string& text) {
  auto parsed = parse_discovery_document(text);
  if (!parsed) return parsed.error().display();
  return std::holds_alternative<DiscoveryRetracted>(*parsed) ? "retracted" : "record";
}

std::string verify_text(const DiscoveryRecordV1& record, std::string_view queried = "alice",
                        const Bytes& author = kNostrAuthor) {
  auto verified = verify_discovery_record(record, queried, author);
  return verified ? "ok" : verified.error().display();
}

TEST(DiscoveryRecord, SigningPayloadAndSignatureMatchAnIndependentComputation) {
  const DiscoveryRecordV1 record = signed_record();
  auto payload = discovery_signing_payload(record);
  ASSERT_TRUE(payload.has_value());
  // After the bare label each field has a four-byte big-endian length: 0x2c is the 44 characters
  // of the address. The time takes 8 bytes, where 0x018bcfe56800 is 1700000000000.
  EXPECT_EQ(*payload,
            hex("76656c6b6f722d646973632d7631"                                                  // "velkor-disc-v1"
                "0000000101"                                                                    // the constant 1
                "00000005616c696365"                                                            // "alice"
                "0000002c76656c317179736c7576776c353932327963747a643075396770723036676e336b376c6466767330786e3467"
                "00000020d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"    // pubkey
                "00000020000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"    // nostr_author
                "000000080000018bcfe56800"));                                                   // issued_at_ms
  EXPECT_EQ(record.serialize(), kRecordJson);
  // The first field is the constant 1, not the record's version.
  DiscoveryRecordV1 v7 = record;
  v7.v = 7;
  // So the signature does not cover `v`; verification checks the version by itself.
  EXPECT_EQ(*discovery_signing_payload(v7), *payload);
}

TEST(DiscoveryRecord, ParsesObjectAndArrayFormsAndVerifies) {
  const DiscoveryRecordV1 expected = signed_record();
  // The fields by position, in the same order as the object's keys. The hex is in capitals here
  // and must decode to the same bytes.
  const std::string array_form =
      "[1,\"alice\",\"vel1qysluvwl5922yctzd0u9gpr06gn3k7ldfvs0xn4g\",\"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\","
      "\"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F\",1700000000000,\"" + kSig + "\"]";
  // substr(1) drops the opening brace, which the new text brings itself. The unknown key and its
  // nested value are to be skipped.
  const std::string with_extra_key = "{\"note\":{\"any\":[1]}," + kRecordJson.substr(1);
  for (const std::string& text : {kRecordJson, array_form, with_extra_key, " \n" + kRecordJson + "\t"}) {
    auto parsed = parse_discovery_document(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
    ASSERT_TRUE(std::holds_alternative<DiscoveryRecordV1>(*parsed));
    const auto& record = std::get<DiscoveryRecordV1>(*parsed);
    EXPECT_EQ(record, expected);
    EXPECT_EQ(verify_text(record), "ok");
  }
}

TEST(DiscoveryRecord, Tombstones) {
  EXPECT_EQ(DiscoveryTombstoneV1{}.serialize(), "{\"v\":1,\"retracted\":true}");
  EXPECT_EQ(parse_error("{\"v\":1,\"retracted\":true}"), "retracted");
  // The version has to be present but need not be 1: 2 retracts as well.
  EXPECT_EQ(parse_error("{\"v\":2,\"retracted\":true}"), "retracted");
  EXPECT_EQ(parse_error("[1,true]"), "retracted");
  EXPECT_EQ(parse_error("{\"retracted\":true,\"v\":1,\"other\":0}"), "retracted");
  // Not a retraction: read as a record, which lacks its username.
  EXPECT_EQ(parse_error("{\"v\":1,\"retracted\":false}"),
            "Deserialization failed: Discovery record is malformed: missing field `username`");
  EXPECT_EQ(parse_error("{\"retracted\":true}"),
            "Deserialization failed: Discovery record is malformed: missing field `v`");
  // A repeated key spoils the retraction; read as a record, where `retracted` is merely unknown,
  // the text lacks its username.
  EXPECT_EQ(parse_error("{\"v\":1,\"retracted\":true,\"retracted\":true}"),
            "Deserialization failed: Discovery record is malformed: missing field `username`");
}

TEST(DiscoveryRecord, MalformedDocuments) {
  const std::string prefix = "Deserialization failed: Discovery record is malformed: ";
  // Changes the first match and throws when there is none, so a row cannot run on unchanged text
  // by mistake.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("no " + from);
    return text.replace(at, from.size(), to);
  };
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {replace(kRecordJson, "}", ",\"sig\":\"" + kSig + "\"}"), "duplicate field `sig`"},
      {replace(kRecordJson, "\"alice\"", "\"cafe\\u0301\""), "username is not in normalized form"},
      {replace(kRecordJson, "\"alice\"", "\"Alice\""), "username is not in normalized form"},
      {replace(kRecordJson, "\"alice\"", "\" \""), "username is empty or whitespace after normalization"},
      {replace(kRecordJson, "\"alice\"", "\"a\\u200bb\""), "username contains a control or format character"},
      {replace(kRecordJson, "vel1qysl", "VEL1QYSL"), "address is not lowercase (the canonical form is lowercase-only)"},
      {replace(kRecordJson, "\"v\":1", "\"v\":256"), "invalid value: integer `256`, expected u8"},
      {replace(kRecordJson, "1700000000000", "-1"), "invalid value: integer `-1`, expected u64"},
      {replace(kRecordJson, "1700000000000", "1.5"), "invalid type: floating point `1.5`, expected u64"},
      {"\"text\"", "invalid type: string \"text\", expected struct DiscoveryRecordV1"},
      {"[1,\"alice\"]", "invalid length 2, expected struct DiscoveryRecordV1 with 7 elements"},
      {"", ""},
      {kRecordJson + " x", ""},
  };
  for (const auto& c : cases) {
    const std::string error = parse_error(c.text);
    ASSERT_TRUE(error.starts_with(prefix)) << c.text << " -> " << error;
    if (!c.error.empty()) {
      EXPECT_EQ(error, prefix + c.error) << c.text;
    }
  }
  // Padding must be canonical and the alphabet standard; hex needs whole bytes.
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"URo=\"", "URo\""}, {"URo=\"", "URo==\""},
                                 {"11qYAYKx", "11qYAYK_"}, {"1c1d1e1f\"", "1c1d1e1\""}, {"1c1d1e1f\"", "1c1d1e1g\""}}) {
    // In turn: padding missing, padding doubled, a url-safe character, 63 hex digits in place of
    // 64, and a letter outside hex.
    EXPECT_TRUE(parse_error(replace(kRecordJson, from, to)).starts_with(prefix)) << to;
  }
}

TEST(DiscoveryRecord, OddFieldLengthsParseThenFailVerification) {
  DiscoveryRecordV1 record = signed_record();
  // 31 bytes still encode to good base64, so the parser lets them through and the length check in
  // verification reports them.
  record.pubkey.resize(31);
  auto parsed = parse_discovery_document(record.serialize());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(verify_text(std::get<DiscoveryRecordV1>(*parsed)), "discovery record field 'pubkey' is 31 bytes, expected 32");
}

TEST(DiscoveryRecord, VerificationChecksInOrder) {
  const DiscoveryRecordV1 good = signed_record();
  auto with = [&](auto change) {
    DiscoveryRecordV1 record = good;
    change(record);
    return record;
  };
  struct Case {
    const char* name;
    DiscoveryRecordV1 record;
    std::string queried;
    Bytes author;
    std::string display;
  };
  // Many rows carry a second fault that would be found later, and the expected text names the
  // earlier one. In the first, version 2 and an empty pubkey meet, and the version is reported.
  // Changing the address also breaks the signature, which covers it, yet the address is named. The
  // rows that join a broken signature with an empty or foreign author show that the author is
  // compared after the signature.
  const Case cases[] = {
      {"version before lengths", with([](auto& r) { r.v = 2; r.pubkey.clear(); }), "alice", kNostrAuthor,
       "discovery record version is 2, expected 1"},
      {"pubkey before nostr_author", with([](auto& r) { r.pubkey.resize(33); r.nostr_author.clear(); }), "alice",
       kNostrAuthor, "discovery record field 'pubkey' is 33 bytes, expected 32"},
      {"nostr_author before sig", with([](auto& r) { r.nostr_author.resize(31); r.sig.clear(); }), "alice", kNostrAuthor,
       "discovery record field 'nostr_author' is 31 bytes, expected 32"},
      {"sig before username", with([](auto& r) { r.sig.resize(65); }), "bob", kNostrAuthor,
       "discovery record field 'sig' is 65 bytes, expected 64"},
      {"username", good, "bob", kNostrAuthor, "discovery record claims 'alice' but 'bob' was queried"},
      {"username byte for byte", good, "Alice", kNostrAuthor, "discovery record claims 'alice' but 'Alice' was queried"},
      {"address before signature", with([](auto& r) { r.address = *core::parse_address(kIdentityPointAddress); }),
       "alice", {}, "discovery record address is not the address its public key derives to"},
      {"issue time changed", with([](auto& r) { r.issued_at_ms += 1; }), "alice", {},
       "discovery record signature does not verify"},
      {"signature before author", with([](auto& r) { r.sig[0] ^= 1; }), "alice", Bytes(32, 9),
       "discovery record signature does not verify"},
      {"foreign author", good, "alice", Bytes(32, 9), "discovery record was published under a foreign Nostr key"},
      {"short author", good, "alice", Bytes(kNostrAuthor.begin(), kNostrAuthor.end() - 1),
       "discovery record was published under a foreign Nostr key"},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_text(c.record, c.queried, c.author), c.display) << c.name;

  // The error also carries both names as data, so a caller need not take them from the text.
  auto error = verify_discovery_record(good, "bob", kNostrAuthor);
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().kind, ErrorKind::UsernameMismatch);
  EXPECT_EQ(error.error().claimed, "alice");
  EXPECT_EQ(error.error().queried, "bob");
}

TEST(DiscoveryRecord, SmallOrderKeysCannotSign) {
  DiscoveryRecordV1 record;
  record.username = "mallory";
  record.address = *core::parse_address(kIdentityPointAddress);
  record.pubkey = hex(kIdentityPoint);
  record.nostr_author = kNostrAuthor;
  record.issued_at_ms = 1;
  // The address derives from this key and the author matches, so the signature is the one thing
  // left to refuse.
  record.sig = small_order_forgery();
  auto payload = discovery_signing_payload(record);
  ASSERT_TRUE(payload.has_value());
  // The ordinary check accepts this signature; the refusal below therefore shows that verification
  // uses a stricter one.
  auto ordinary = verify_ed25519_signature(record.pubkey, *payload, record.sig);
  ASSERT_TRUE(ordinary.has_value() && *ordinary);
  EXPECT_EQ(verify_text(record, "mallory"), "discovery record signature does not verify");
}

}  // namespace
}  // namespace velkor::mls
