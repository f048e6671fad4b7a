/*
 * Holds the invite text to its exact format: unpadded base64url over version, flags, key,
 * length-prefixed address, then an optional length-prefixed petname and an optional 64-byte
 * signature. Texts from create_invite are compared with fixed values and parsed back, while head,
 * plus and encode assemble malformed ones. Parsing reads the fields in order and looks at the
 * address binding before the signature; the refusal tests depend on that order, since several
 * inputs have more than one fault.
 */
#include "mls/invite.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "platform/codec/base64.h"

namespace velkor::mls {
namespace {

using namespace testing;
using Kind = MlsError::Kind;

// Computed independently of this code base (Python: hashlib, base64, and an
// RFC 8032 signer) for the RFC 8032 TEST 1 key.
const std::string kUnsigned =
    "AQDXWpgBgrEKt9VL_tPJZAc6DuFy89qmIyWvAhpo9wdRGix2ZWwxcXlzbHV2d2w1OTIyeWN0emQwdTlncHIwNmduM2s3bGRmdnMweG40Zw";
const std::string kSigned =
    "AQLXWpgBgrEKt9VL_tPJZAc6DuFy89qmIyWvAhpo9wdRGix2ZWwxcXlzbHV2d2w1OTIyeWN0emQwdTlncHIwNmduM2s3bGRmdnMweG40Z6ZnLnyhGk"
    "bre48zOM8rEjLmxybYlAcFW4uP7whh4_NaQGt0T_PvtIk96YBPHEEkJPVYLEhUyPmIU49105tZxQA";
const std::string kSignedAnn =
    "AQPXWpgBgrEKt9VL_tPJZAc6DuFy89qmIyWvAhpo9wdRGix2ZWwxcXlzbHV2d2w1OTIyeWN0emQwdTlncHIwNmduM2s3bGRmdnMweG40ZwNBbm6g-K"
    "mOfBCC0AB8Qe2Yo5w3q-zq8BMxZB5JcCLtWqg6p8UxWrbSVUBgycbO9UdPW3VAotli3hHW_1KrMKsg0MMJ";

std::string encode(const Bytes& bytes) { return platform::codec::base64_url_unpadded(bytes); }

// Needs valid unpadded base64url, such as the constants above or a text from create_invite,
// because the result is dereferenced without a test.
Bytes decode(const std::string& text) {
  return *platform::codec::base64_decode(
      text, {platform::codec::Base64Alphabet::UrlSafe, platform::codec::Base64Padding::Refused});
}

// version, flags, key, address length and address.
Bytes head(std::uint8_t flags, const Bytes& key, std::string_view address) {
  // Nothing is validated, so tests can pass an empty address or one that does not belong to the
  // key. The length takes a single byte, which limits the address to 255 bytes; a real one has 44,
  // giving 2 + 32 + 1 + 44 = 79 bytes.
  Bytes out = {kInviteVersion, flags};
  out.insert(out.end(), key.begin(), key.end());
  out.push_back(static_cast<std::uint8_t>(address.size()));
  out.insert(out.end(), address.begin(), address.end());
  return out;
}

// Works on its own copy of bytes and appends the parts in order. Each inner brace list is one
// part: {2, 0xC3, 0x28} is a length byte and two bytes of text.
Bytes plus(Bytes bytes, std::initializer_list<Bytes> parts) {
  for (const Bytes& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
  return bytes;
}

std::string parse_text(const std::string& text) {
  auto parsed = parse_invite(text);
  return parsed ? "parsed" : parsed.error().display();
}

core::PeerAddress address1() { return *core::parse_address(kAddress1); }

TEST(Invite, CreateGivesTheDocumentedSizesAndBytes) {
  const IdentityKeyPair pair = identity();
  auto unsigned_invite = create_invite(pair, std::nullopt, false);
  ASSERT_TRUE(unsigned_invite.has_value());
  EXPECT_EQ(*unsigned_invite, kUnsigned);
  // 79 bytes are 26 groups of three and one byte over: 26 * 4 + 2 = 106 characters, with no
  // padding.
  EXPECT_EQ(unsigned_invite->size(), 106u);
  EXPECT_EQ(decode(*unsigned_invite).size(), 79u);
  EXPECT_EQ(decode(*unsigned_invite), head(0, hex(kPublic1), kAddress1));

  auto signed_invite = create_invite(pair, std::nullopt, true);
  ASSERT_TRUE(signed_invite.has_value());
  EXPECT_EQ(*signed_invite, kSigned);
  EXPECT_EQ(signed_invite->size(), 191u);
  EXPECT_EQ(decode(*signed_invite).size(), 143u);

  auto with_petname = create_invite(pair, "Ann", true);
  ASSERT_TRUE(with_petname.has_value());
  EXPECT_EQ(*with_petname, kSignedAnn);
  EXPECT_EQ(decode(*with_petname).size(), 143u + 4);

  // An empty petname is no petname.
  auto empty_petname = create_invite(pair, "", false);
  ASSERT_TRUE(empty_petname.has_value());
  EXPECT_EQ(*empty_petname, kUnsigned);
  auto empty_signed = create_invite(pair, "", true);
  ASSERT_TRUE(empty_signed.has_value());
  EXPECT_EQ(*empty_signed, kSigned);
}

TEST(Invite, RoundTrips) {
  struct Case {
    std::optional<std::string> petname;
    bool sign;
  };
  // 64 bytes is the longest petname allowed, and the last one has characters of two and four bytes
  // in UTF-8. An empty petname has no place here: it is encoded as none and would come back as
  // nullopt.
  const Case cases[] = {{std::nullopt, false}, {std::nullopt, true}, {"Ann", false},
                        {"Ann", true},         {std::string(64, 'p'), true}, {"Zo\xC3\xAB \xF0\x9F\x99\x82", true}};
  for (const auto& c : cases) {
    for (const char* seed : {kSeed1.data(), kSeed2.data()}) {
      // The bare pointer carries no length, so it is given again: 32 seed bytes are 64 hex digits.
      const IdentityKeyPair pair = identity(std::string_view(seed, 64));
      auto text = create_invite(pair, c.petname, c.sign);
      ASSERT_TRUE(text.has_value()) << text.error().display();
      auto parsed = parse_invite(*text);
      ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
      EXPECT_EQ(parsed->address, *derive_address(pair.public_key()));
      EXPECT_EQ(parsed->public_key, to_bytes(pair.public_key()));
      EXPECT_EQ(parsed->petname, c.petname);
      EXPECT_EQ(parsed->is_signed, c.sign);
    }
  }
}

TEST(Invite, SurroundingWhiteSpaceIsTrimmedButPaddingIsRefused) {
  for (const std::string& text : {"  " + kSigned + "\n", "\t" + kSigned + "\r\n", "\u3000" + kSigned + "\u00A0"}) {
    auto parsed = parse_invite(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
    EXPECT_TRUE(parsed->is_signed);
  }
  const std::string prefix = "Invalid message format: Invite is not base64url: ";
  // Padding, a space inside the text and the + and / of the standard alphabet are refused. Adding
  // AB to the 191 characters makes 193, one more than a multiple of four, which no byte count can
  // produce.
  for (const std::string& text : {kUnsigned + "==", kSigned + "=", kSigned + "AB", kSigned.substr(0, 20) + " " + kSigned.substr(20),
                                  std::string("AQD+"), std::string("AQD/")}) {
    const std::string error = parse_text(text);
    EXPECT_TRUE(error.starts_with(prefix)) << text << " -> " << error;
  }
  // A final character with non-zero unused bits.
  std::string unused_bits = kUnsigned;
  // The last two characters carry 12 bits for one byte, so the low four bits of the final one must
  // be zero. The letter h has the value 33, 100001 in binary.
  unused_bits.back() = 'h';
  EXPECT_TRUE(parse_text(unused_bits).starts_with(prefix));
}

TEST(Invite, RefusalsInReadingOrder) {
  const Bytes key = hex(kPublic1);
  const std::string address(kAddress1);
  std::string upper = address;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    Bytes bytes;
    std::string display;  // after "Invalid message format: "
  };
  // Inputs with two faults settle the order. Version 2 with no flags byte fails on the version,
  // and flags 4 with no key fails on the flags. A petname length of 65 is refused although no
  // petname byte follows, so the limit comes before the read. Flags 3 with nothing after the
  // address asks for the petname length, so the petname precedes the signature. An all-zero
  // signature with three bytes after it is reported as trailing bytes, so verification comes
  // later.
  const Case cases[] = {
      {"empty", {}, "Invite is truncated: version needs 1 bytes, 0 remain"},
      {"bad version, truncated body", {2}, "Unsupported invite version 2, expected 1"},
      {"version 0", {0, 0}, "Unsupported invite version 0, expected 1"},
      {"no flags", {1}, "Invite is truncated: flags needs 1 bytes, 0 remain"},
      {"flags 4, truncated body", {1, 4}, "Invite carries unknown flag bits: 0b00000100"},
      {"flags 255", {1, 255, 0}, "Invite carries unknown flag bits: 0b11111111"},
      {"short key", plus({1, 0}, {Bytes(31, 1)}), "Invite is truncated: public key needs 32 bytes, 31 remain"},
      {"no address length", plus({1, 0}, {key}), "Invite is truncated: address length needs 1 bytes, 0 remain"},
      {"short address", plus({1, 0}, {key, {44}, Bytes(address.begin(), address.begin() + 10)}),
       "Invite is truncated: address needs 44 bytes, 10 remain"},
      {"address not UTF-8", plus({1, 0}, {key, {2, 0xC3, 0x28}}), "Invite address is not UTF-8"},
      {"upper-case address", head(0, key, upper),
       "Invite address is invalid: address is not lowercase (the canonical form is lowercase-only)"},
      {"empty address", head(0, key, ""), "Invite address is invalid: " + core::parse_address("").error().display()},
      {"flags 3, nothing after the address", head(3, key, address),
       "Invite is truncated: petname length needs 1 bytes, 0 remain"},
      {"empty petname", plus(head(1, key, address), {{0}}), "Invite sets the petname flag but carries an empty petname"},
      {"petname length 65", plus(head(1, key, address), {{65}}), "Invite petname is 65 bytes, maximum is 64"},
      {"short petname", plus(head(1, key, address), {{5, 'a', 'b'}}), "Invite is truncated: petname needs 5 bytes, 2 remain"},
      {"petname not UTF-8", plus(head(1, key, address), {{2, 0xFF, 'a'}, Bytes(9, 0)}), "Invite petname is not UTF-8"},
      {"petname with a control character", plus(head(1, key, address), {{3, 'a', 0x07, 'b'}}),
       "Invite petname contains a control or format character"},
      {"petname with a format character", plus(head(1, key, address), {{4, 'a', 0xE2, 0x80, 0x8B}}),
       "Invite petname contains a control or format character"},
      {"short signature", plus(head(2, key, address), {Bytes(63, 0)}), "Invite is truncated: signature needs 64 bytes, 63 remain"},
      {"one trailing byte", plus(head(0, key, address), {{0}}), "Invite has 1 trailing bytes"},
      {"trailing bytes after a signature", plus(head(2, key, address), {Bytes(64, 0), {1, 2, 3}}),
       "Invite has 3 trailing bytes"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_invite(encode(c.bytes));
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error().kind, Kind::InvalidMessage) << c.name;
    EXPECT_EQ(parsed.error().display(), "Invalid message format: " + c.display) << c.name;
  }
}

TEST(Invite, KeyBindingAndSignature) {
  const std::string address(kAddress1);
  const std::string not_bound = "Signature verification failed: Invite address is not the address its public key derives to";
  const std::string no_verify = "Signature verification failed: Invite signature does not verify under its public key";

  // Another user's key under this address, unsigned and signed.
  const IdentityKeyPair other = identity(kSeed2);
  EXPECT_EQ(parse_text(encode(head(0, to_bytes(other.public_key()), address))), not_bound);
  Bytes replaced_key = decode(kSigned);
  // Skips the version and flags bytes. The old signature does not fit the new key either, but the
  // error names the binding, so that is checked first.
  std::copy(other.public_key().begin(), other.public_key().end(), replaced_key.begin() + 2);
  EXPECT_EQ(parse_text(encode(replaced_key)), not_bound);

  // The petname changed after signing.
  Bytes renamed = decode(kSignedAnn);
  // Index 80 is the first petname byte, after version and flags, 32 bytes of key, the address
  // length, 44 of address and the petname length. Ann becomes Bnn, still a valid petname under an
  // intact key and address, so only the signature can fail.
  renamed[2 + 32 + 1 + 44 + 1] = 'B';
  EXPECT_EQ(parse_text(encode(renamed)), no_verify);
  // Any flipped signature bit.
  Bytes flipped = decode(kSigned);
  flipped.back() ^= 0x01;
  EXPECT_EQ(parse_text(encode(flipped)), no_verify);

  // A key that is no curve point, with its own address: the verifier refuses the key.
  const Bytes not_a_point = hex(kNotAPoint);
  // Deriving an address needs 32 bytes but no curve point, so the binding holds here and the
  // signature check is reached.
  const std::string its_address = *derive_address(not_a_point);
  EXPECT_EQ(parse_text(encode(plus(head(2, not_a_point, its_address), {Bytes(64, 0)}))),
            "Invalid public key: Invalid Ed25519 public key: signature error");
  // Unsigned, such a key passes: only the address binding is checked.
  EXPECT_EQ(parse_text(encode(head(0, not_a_point, its_address))), "parsed");
}

// The key is paired with the address derived from it, so the binding holds, and the ordinary check
// is shown to accept the forgery over the real signing payload. The refusal at the end therefore
// rests on the stricter treatment of small-order keys.
TEST(Invite, SmallOrderKeysCannotSign) {
  const Bytes key = hex(kIdentityPoint);
  const Bytes forged = small_order_forgery();
  auto payload = invite_signing_payload(*core::parse_address(kIdentityPointAddress), key, "Mallory");
  ASSERT_TRUE(payload.has_value());
  auto ordinary = verify_ed25519_signature(key, *payload, forged);
  ASSERT_TRUE(ordinary.has_value());
  ASSERT_TRUE(*ordinary);
  const Bytes invite = plus(head(3, key, kIdentityPointAddress), {{7}, Bytes(as_bytes("Mallory").begin(), as_bytes("Mallory").end()), forged});
  EXPECT_EQ(parse_text(encode(invite)),
            "Signature verification failed: Invite signature does not verify under its public key");
}

// The payload starts with a 16-byte label that has no length, then each field follows a four-byte
// big-endian length: a single byte of 1, the address, the key, the petname. With Ann that is 16 +
// 5 + 48 + 36 + 7 = 112 bytes.
TEST(Invite, SigningPayloadLayout) {
  auto payload = invite_signing_payload(address1(), hex(kPublic1), "Ann");
  ASSERT_TRUE(payload.has_value());
  Bytes expected(as_bytes("velkor-invite-v1").begin(), as_bytes("velkor-invite-v1").end());
  expected = plus(expected, {{0, 0, 0, 1, 1}, {0, 0, 0, 44}, Bytes(kAddress1.begin(), kAddress1.end()), {0, 0, 0, 32},
                             hex(kPublic1), {0, 0, 0, 3, 'A', 'n', 'n'}});
  EXPECT_EQ(*payload, expected);
  auto no_petname = invite_signing_payload(address1(), hex(kPublic1), std::nullopt);
  ASSERT_TRUE(no_petname.has_value());
  // A missing petname still writes its length of zero. Without it the last four bytes would be the
  // end of the key, which are not zero.
  EXPECT_EQ(Bytes(no_petname->end() - 4, no_petname->end()), (Bytes{0, 0, 0, 0}));
}

TEST(Invite, EncodeChecksInOrder) {
  const Bytes key = hex(kPublic1);
  const Bytes signature(64, 0);
  struct Case {
    const char* name;
    Bytes key;
    std::optional<std::string> petname;
    std::optional<Bytes> signature;
    std::string display;
  };
  // The cases carry later faults as well: the first has a short key, a 65-byte petname and a
  // one-byte signature, and the key is reported. The order is key length, address binding, petname
  // length, petname characters, signature length.
  const Case cases[] = {
      {"short key first", Bytes(31, 0), std::string(65, 'p'), Bytes(1, 0),
       "Invalid public key: Ed25519 public key must be 32 bytes, got 31"},
      {"key of another address", hex(kIdentityPoint), std::string(65, 'p'), Bytes(1, 0),
       "Serialization failed: Invite address is not the address this public key derives to"},
      {"petname of 65 bytes", key, std::string(65, 'p'), Bytes(1, 0),
       "Serialization failed: Invite petname is 65 bytes, maximum is 64"},
      {"control character", key, std::string("a\nb"), Bytes(1, 0),
       "Serialization failed: Invite petname contains a control or format character"},
      {"short signature", key, std::string("ok"), Bytes(63, 0),
       "Serialization failed: Invite signature must be 64 bytes, got 63"},
  };
  for (const auto& c : cases) {
    // Both optionals hold views into c, so the case must outlive the call; it does, as an element
    // of cases.
    std::optional<std::string_view> petname;
    if (c.petname) petname = *c.petname;
    std::optional<ByteView> sig;
    if (c.signature) sig = ByteView(*c.signature);
    auto encoded = encode_invite(address1(), c.key, petname, sig);
    ASSERT_FALSE(encoded.has_value()) << c.name;
    EXPECT_EQ(encoded.error().display(), c.display) << c.name;
  }
  auto created = create_invite(identity(), std::string(65, 'p'), false);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().display(), "Serialization failed: Invite petname is 65 bytes, maximum is 64");
}

}  // namespace
}  // namespace velkor::mls
