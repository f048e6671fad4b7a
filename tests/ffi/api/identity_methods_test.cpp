// The identity methods at the host boundary: before and after MLS, the
// signatures they make and check, invites, and the refusal to sign bytes
// shaped like this identity's own signed records.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ffi/api/velkor_api.h"
#include "mls_api_fixture.h"
#include "mls/invite.h"

namespace velkor::ffi {
namespace {

// Copies the text's characters one to one; a literal's closing null is not among them.
Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(HostIdentityMethods, BeforeMlsTheKeyMethodsRefuseAndTheAddressIsNone) {
  auto api = testing::make_mls_api(false);
  const Bytes data = text_bytes("hello");
  // The three calls share one result type, so they fit one list; all of them have run before the
  // first result is checked.
  for (const auto& result : {api->get_identity_public_key(), api->sign_data(data), api->identity_assertion(data)}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), VelkorError::Kind::MlsNotInitialized);
  }
  auto invite = api->create_invite(std::nullopt, true);
  ASSERT_FALSE(invite.has_value());
  EXPECT_EQ(invite.error().kind(), VelkorError::Kind::MlsNotInitialized);
  // Having no address yet is not an error: this getter and the next give an empty optional where
  // the methods above give an error.
  EXPECT_EQ(api->local_address(), std::nullopt);
  EXPECT_EQ(api->nostr_get_public_key(), std::nullopt);  // no Nostr link exists before MLS
}

TEST(HostIdentityMethods, SignaturesAssertionsAndTheirCheck) {
  auto api = testing::make_mls_api(true);
  auto public_key = api->get_identity_public_key();
  ASSERT_TRUE(public_key.has_value());
  ASSERT_EQ(public_key->size(), 32U);
  ASSERT_TRUE(api->local_address().has_value());
  EXPECT_TRUE(api->local_address()->starts_with("vel1"));

  const Bytes data = text_bytes("host bytes");
  auto signature = api->sign_data(data);
  ASSERT_TRUE(signature.has_value());
  ASSERT_EQ(signature->size(), 64U);
  // The check gives a bool or an error, and comparing it with true or false fails on an error too.
  // A signature of the right length over other bytes is thus a plain false, while a key or
  // signature one byte short, as below, is an error.
  EXPECT_EQ(VelkorApi::verify_signature(*public_key, data, *signature), true);
  EXPECT_EQ(VelkorApi::verify_signature(*public_key, text_bytes("other bytes"), *signature), false);
  auto short_key = VelkorApi::verify_signature(Bytes(31, 1), data, *signature);
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(short_key.error().kind(), VelkorError::Kind::Mls);
  auto short_signature = VelkorApi::verify_signature(*public_key, data, Bytes(63, 1));
  ASSERT_FALSE(short_signature.has_value());
  EXPECT_EQ(short_signature.error().kind(), VelkorError::Kind::Mls);

  // Empty data is accepted. The 96 bytes are as long as the 32-byte public key and a 64-byte
  // signature together; only the leading key is compared here.
  auto assertion = api->identity_assertion({});
  ASSERT_TRUE(assertion.has_value());
  ASSERT_EQ(assertion->size(), 96U);
  EXPECT_TRUE(std::equal(public_key->begin(), public_key->end(), assertion->begin()));
}

TEST(HostIdentityMethods, InvitesSignedOrNot) {
  auto api = testing::make_mls_api(true);
  for (bool sign : {false, true}) {
    SCOPED_TRACE(sign ? "signed" : "unsigned");
    auto invite = api->create_invite("Ada", sign);
    ASSERT_TRUE(invite.has_value()) << invite.error().display();
    auto parsed = mls::parse_invite(*invite);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->is_signed, sign);
    EXPECT_EQ(parsed->petname, "Ada");
    EXPECT_EQ(parsed->address, api->local_address());
  }
  // A control character in the petname fails the whole call; it is not dropped from the name.
  auto refused = api->create_invite("Ada\x01", true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), VelkorError::Kind::Mls);
}

TEST(HostIdentityMethods, ReservedSigningDomainsAreRefused) {
  auto api = testing::make_mls_api(true);
  constexpr std::string_view kRefusal =
      "Failed to sign data: the data begins with a signing domain reserved for this identity's own records";
  // 0x0c is 12, the length of "MLS 1.0 Leaf". In the two-byte form below, the top bits 01 of
  // 0x4044 mark the form and the rest is 0x44, or 68: the 8 characters of "MLS 1.0 " and 60 of
  // filler.
  const std::string labelled = std::string("\x0c") + "MLS 1.0 Leaf";
  // A label of 68 bytes takes the two-byte length form.
  const std::string labelled_two_byte = std::string("\x40\x44") + "MLS 1.0 " + std::string(60, 'x');
  struct Row {
    std::string data;
    bool refused;
  };
  // The allowed rows are near misses: a domain without its version, a label without its length
  // byte, a domain that is not at the start, and a label of another MLS version.
  const Row rows[] = {
      {"velkor-ctrl-v1{}", true},      {"velkor-ctrl-v2", true},          {"velkor-gateway-addr-v1:x", true},
      {"velkor-invite-v1", true},      {"velkor-disc-v1 rest", true},     {labelled, true},
      {labelled_two_byte, true},       {"velkor-ctrl", false},            {"MLS 1.0 Leaf", false},
      {"say velkor-ctrl-v1", false},   {std::string("\x0c") + "MLS 1.1", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.data);
    const Bytes data = text_bytes(row.data);
    // Each row goes through both signing methods, so a refusal missing from either one shows.
    for (const auto& result : {api->sign_data(data), api->identity_assertion(data)}) {
      if (!row.refused) {
        EXPECT_TRUE(result.has_value());
        continue;
      }
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), VelkorError::Kind::Mls);
      EXPECT_NE(result.error().display().find(kRefusal), std::string::npos) << result.error().display();
    }
  }
}

}  // namespace
}  // namespace velkor::ffi
