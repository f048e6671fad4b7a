/*
 * Pins the TLS-style wire encoding down to exact bytes, from variable-length headers through
 * opaque vectors, optionals and tagged unions to whole structs. TlsReader records an error that is
 * read through ok() after the call, and decode reports it as a Malformed error, also when bytes
 * are left over. TlsWriter throws InternalFault for a length it cannot express. Many expectations
 * are literal hex, since a round trip alone would miss an encoder and decoder that share a
 * mistake.
 */
#include "platform/mls/tls_codec.h"

#include <gtest/gtest.h>

#include "platform/base/internal_fault.h"
#include "platform/codec/hex.h"
#include "platform/mls/framing.h"
#include "platform/mls/leaf_node.h"
#include "platform/mls/proposals.h"
#include "vector_file.h"

namespace velkor::platform::mls {
namespace {

// value() throws on text that is not hex, so a typing error in a literal fails the test instead of
// yielding other bytes.
Bytes hex(std::string_view text) { return codec::hex_decode(text).value(); }

TEST(TlsVarint, DeserializationVectors) {
  json::Value vectors = testing::load_vectors("mls/deserialization.json");
  ASSERT_TRUE(vectors.is_array());
  ASSERT_EQ(vectors.as_array().size(), 14u);
  for (const json::Value& v : vectors.as_array()) {
    Bytes header = testing::hex_member(v, "vlbytes_header");
    std::uint64_t length = testing::u64_member(v, "length");
    SCOPED_TRACE(codec::hex_encode(header));
    TlsReader r(header);
    EXPECT_EQ(r.varint(), length);
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r.at_end());
    // Writing the length back must give the same header, which holds only if the writer picks the
    // same width as the vector.
    TlsWriter w;
    w.varint(length);
    EXPECT_EQ(w.bytes(), header);
  }
}

TEST(TlsVarint, RfcExamplesAndRejections) {
  struct Case {
    const char* header;
    std::size_t value;  // meaningful when ok
    bool ok;
  };
  // The top two bits give the header's width and the rest the value: 7bbd has prefix 01, so two
  // bytes, and 0x3bbd is 15293. A value must use the shortest width that holds it, so 4025 is
  // refused because 37 fits one byte, and 80003fff because 16383 fits two.
  const Case cases[] = {
      {"9d7f3e7d", 494878333, true},  // the RFC's examples
      {"7bbd", 15293, true},
      {"25", 37, true},
      {"c0", 0, false},        // prefix 0b11
      {"ffffffff", 0, false},  // prefix 0b11
      {"4025", 0, false},      // 37 in two bytes
      {"4000", 0, false},      // 0 in two bytes
      {"80003fff", 0, false},  // 16383 in four bytes
      {"40", 0, false},        // truncated two-byte header
      {"8000bb", 0, false},    // truncated four-byte header
      {"", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    Bytes bytes = hex(c.header);
    TlsReader r(bytes);
    std::size_t value = r.varint();
    EXPECT_EQ(r.ok(), c.ok) << r.error();
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(TlsVarint, WriterRefusesLengthsBeyondThirtyBits) {
  TlsWriter w;
  w.varint(kMaxVectorLength);
  // Prefix 10 followed by thirty one-bits. One more would carry into the prefix and give c0000000,
  // whose prefix 11 readers reject.
  EXPECT_EQ(w.bytes(), hex("bfffffff"));
  EXPECT_THROW(w.varint(kMaxVectorLength + 1), InternalFault);
}

TEST(TlsOpaque, HeaderSizeBoundariesRoundTrip) {
  // The sizes sit on both sides of each change in header width: 63 takes one byte, 64 and 16383
  // take two, 16384 takes four. The encodings of 63 and 64 bytes are thus 64 and 66 long.
  for (std::size_t size : {0u, 63u, 64u, 16383u, 16384u}) {
    SCOPED_TRACE(size);
    Bytes value(size, 0xab);
    Bytes encoded = encode(value);
    EXPECT_EQ(encoded.size(), varint_size(size) + size);
    auto decoded = decode<Bytes>(encoded);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, value);
  }
}

TEST(TlsDecode, StrictWholeBufferAndCleanFailures) {
  struct Case {
    const char* name;
    const char* bytes;
    const char* error;  // empty when it decodes
  };
  // Decoded as a Capabilities struct: five vectors of uint16.
  const Case cases[] = {
      {"empty lists", "0000000000", ""},
      {"grease kept", "020001020a0a0000020001", ""},
      {"left over", "000000000000", "1 bytes left over"},
      {"truncated list", "0400010000000000", "truncated"},
      {"forged length", "bfffffff00", "truncated: 1073741823 bytes needed"},
      {"odd list length", "0100000000", "truncated: 2 bytes needed, 1 left"},
      {"non-minimal length", "400000000000", "not in its minimal encoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode<Capabilities>(hex(c.bytes));
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
      EXPECT_EQ(encode(*decoded), hex(c.bytes));
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().kind, MlsLibError::Kind::Malformed);
      // The expected text only has to occur somewhere in the message.
      EXPECT_NE(decoded.error().display().find(c.error), std::string::npos) << decoded.error().display();
    }
  }
}

TEST(TlsDecode, OptionalPresenceOctet) {
  EXPECT_EQ(decode<std::optional<std::uint8_t>>(hex("00")).value(), std::nullopt);
  EXPECT_EQ(decode<std::optional<std::uint8_t>>(hex("0107")).value(), 7);
  // Only 0 and 1 are accepted; taking 2 as present would give one value two encodings.
  auto bad = decode<std::optional<std::uint8_t>>(hex("0207"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().display().find("presence octet 2"), std::string::npos);
}

TEST(TlsSelect, TagFollowsAlternativeAndUnknownTagsFail) {
  Proposal remove = Remove{5};
  EXPECT_EQ(remove.tag(), ProposalType::Remove);
  // Two bytes of type, 0003, then the removed leaf index as a uint32.
  EXPECT_EQ(encode(remove), hex("000300000005"));
  EXPECT_EQ(decode<Proposal>(hex("000300000005")).value(), remove);

  for (const char* bytes : {"000000000005", "000800000005", "0a0a00000005"}) {
    auto unknown = decode<Proposal>(hex(bytes));
    ASSERT_FALSE(unknown.has_value()) << bytes;
    EXPECT_NE(unknown.error().display().find("unknown type value"), std::string::npos);
  }
}

TEST(TlsStruct, EqualityFollowsTheFieldList) {
  Capabilities a{{ProtocolVersion::Mls10}, {kCipherSuite}, {}, {}, {CredentialType::Basic}};
  Capabilities b = a;
  EXPECT_EQ(a, b);
  // A value without a named enumerator has to survive decoding unchanged, or the last comparison
  // fails.
  b.credentials.push_back(static_cast<CredentialType>(0x0a0a));
  EXPECT_NE(a, b);
  EXPECT_EQ(decode<Capabilities>(encode(b)).value(), b);
}

TEST(TlsStruct, ErrorInsideANestedVectorFailsTheWhole) {
  // A Commit whose only ProposalOrRef names an unknown proposal type.
  auto decoded = decode<Commit>(hex("0301000900"));
  ASSERT_FALSE(decoded.has_value());
  EXPECT_NE(decoded.error().display().find("unknown type value 9"), std::string::npos);
}

TEST(TlsStruct, ContextDependentFieldsFollowTheirSelectors) {
  FramedContent content{hex("0102"), 7, SenderMember{1}, {}, ApplicationData{hex("aa")}};
  PublicMessage member{content, FramedContentAuthData{hex("5151"), {}}, hex("7777")};
  // Replaces the application data in this copy only. The sender is a member, so a membership tag
  // is encoded; the content is not a commit, so there is no confirmation tag.
  member.content.content = Proposal{Remove{2}};
  Bytes encoded = encode(member);
  EXPECT_EQ(decode<PublicMessage>(encoded).value(), member);

  // A commit from a new member carries a confirmation tag but no membership tag.
  PublicMessage joiner{content, FramedContentAuthData{hex("5151"), hex("c0c0")}, {}};
  joiner.content.sender = SenderNewMemberCommit{};
  joiner.content.content = Commit{};
  // In order: group id 0102, epoch 7, sender type 04, empty authenticated data, content type 03, a
  // commit with no proposals and no path, the signature 5151 and the confirmation tag c0c0.
  // Nothing follows, which shows that the membership tag is left out entirely and not written as
  // an empty vector.
  EXPECT_EQ(encode(joiner), hex("02010200000000000000070400030000025151"
                                "02c0c0"));
  EXPECT_EQ(decode<PublicMessage>(encode(joiner)).value(), joiner);
}

}  // namespace
}  // namespace velkor::platform::mls
