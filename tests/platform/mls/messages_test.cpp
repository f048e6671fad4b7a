// Every structure of messages.json decodes and re-encodes to the same
// bytes; truncated and mutated copies fail cleanly or, when they still
// decode, re-encode to exactly themselves (the codec is canonical).
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "platform/codec/hex.h"
#include "platform/mls/extensions.h"
#include "platform/mls/framing.h"
#include "platform/mls/group_info.h"
#include "platform/mls/proposals.h"
#include "platform/mls/tree_nodes.h"
#include "vector_file.h"

namespace velkor::platform::mls {
namespace {

// Decodes and re-encodes; nothing when the bytes do not decode.
using RoundTrip = std::function<std::optional<Bytes>(ByteView)>;

// The decode error is checked inside the returned lambda, so the truncation and mutation tests
// also require kind Malformed for each rejected input, although they only look at whether a value
// came back.
template <typename T>
RoundTrip round_trip() {
  return [](ByteView bytes) -> std::optional<Bytes> {
    auto decoded = decode<T>(bytes);
    if (!decoded) {
      EXPECT_EQ(decoded.error().kind, MlsLibError::Kind::Malformed);
      return std::nullopt;
    }
    return encode(*decoded);
  };
}

// Yields nothing both for bytes that do not decode and for a message that decodes under another
// wire format. A mutation that turns the wire format into another valid one therefore counts as a
// rejection, and its re-encoding is not compared. Unlike round_trip, it does not check the error
// kind.
RoundTrip mls_message_of(WireFormat expected) {
  return [expected](ByteView bytes) -> std::optional<Bytes> {
    auto decoded = decode<MlsMessage>(bytes);
    if (!decoded) return std::nullopt;
    if (decoded->wire_format() != expected) return std::nullopt;
    return encode(*decoded);
  };
}

struct Field {
  const char* name;
  RoundTrip codec;
};

// Each name serves twice: as the member looked up in a JSON entry and as the label in failure
// output. A misspelt name would thus break the lookup, not just the message.
const std::vector<Field>& fields() {
  static const std::vector<Field> all = {
      {"mls_welcome", mls_message_of(WireFormat::Welcome)},
      {"mls_group_info", mls_message_of(WireFormat::GroupInfo)},
      {"mls_key_package", mls_message_of(WireFormat::KeyPackage)},
      {"ratchet_tree", round_trip<RatchetTreeNodes>()},
      {"group_secrets", round_trip<GroupSecrets>()},
      {"add_proposal", round_trip<Add>()},
      {"update_proposal", round_trip<Update>()},
      {"remove_proposal", round_trip<Remove>()},
      {"pre_shared_key_proposal", round_trip<PreSharedKey>()},
      {"re_init_proposal", round_trip<ReInit>()},
      {"external_init_proposal", round_trip<ExternalInit>()},
      {"group_context_extensions_proposal", round_trip<GroupContextExtensions>()},
      {"commit", round_trip<Commit>()},
      {"public_message_application", mls_message_of(WireFormat::PublicMessage)},
      {"public_message_proposal", mls_message_of(WireFormat::PublicMessage)},
      {"public_message_commit", mls_message_of(WireFormat::PublicMessage)},
      {"private_message", mls_message_of(WireFormat::PrivateMessage)},
  };
  return all;
}

// Loaded once and shared by the tests. A file that is not an array gives an empty list, which the
// count check in the first test reports; `empty` is static because a reference to it is returned.
const json::Array& vectors() {
  static const json::Value loaded = testing::load_vectors("mls/messages.json");
  static const json::Array empty;
  return loaded.is_array() ? loaded.as_array() : empty;
}

TEST(MlsMessages, EveryVectorDecodesAndReencodesExactly) {
  // Without the exact count, an empty or shortened file would pass with the loops below hardly
  // run.
  ASSERT_EQ(vectors().size(), 300u);
  std::size_t index = 0;
  for (const json::Value& entry : vectors()) {
    for (const Field& field : fields()) {
      SCOPED_TRACE(std::string(field.name) + " of entry " + std::to_string(index));
      Bytes bytes = testing::hex_member(entry, field.name);
      std::optional<Bytes> again = field.codec(bytes);
      // Fatal, because the next line dereferences the optional.
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, bytes);
    }
    ++index;
  }
}

// The three fields share one wire format, so the round trip would not notice if two of them were
// swapped; only the content type tells them apart.
TEST(MlsMessages, PublicMessagesCarryTheirContentTypes) {
  const json::Value& entry = vectors().at(0);
  const std::pair<const char*, ContentType> cases[] = {
      {"public_message_application", ContentType::Application},
      {"public_message_proposal", ContentType::Proposal},
      {"public_message_commit", ContentType::Commit},
  };
  for (const auto& [name, type] : cases) {
    auto message = decode<MlsMessage>(testing::hex_member(entry, name));
    ASSERT_TRUE(message.has_value());
    const PublicMessage* pub = message->message.get_if<PublicMessage>();
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(pub->content.content_type(), type) << name;
  }
}

TEST(MlsMessages, TruncatedCopiesFailCleanly) {
  // All cut points of the first few entries' short fields, a spread of cut
  // points for the long ones: a strict prefix never decodes.
  for (std::size_t index = 0; index < 3; ++index) {
    const json::Value& entry = vectors().at(index);
    for (const Field& field : fields()) {
      Bytes bytes = testing::hex_member(entry, field.name);
      // Below 512 bytes the step is 1 and every cut is tried. A field of 1000 bytes gets step 3,
      // so cuts 0, 3, ... 999, which is 334 prefixes.
      std::size_t step = std::max<std::size_t>(1, bytes.size() / 256);
      // Starting at 0 includes the empty input, and stopping before bytes.size() keeps the
      // complete encoding out, which would rightly decode.
      for (std::size_t cut = 0; cut < bytes.size(); cut += step) {
        ByteView prefix(bytes.data(), cut);
        EXPECT_FALSE(field.codec(prefix).has_value()) << field.name << " cut at " << cut;
      }
    }
  }
}

TEST(MlsMessages, MutatedCopiesFailCleanlyOrReencodeToThemselves) {
  // The fixed seed gives the same mutations on each run, so a failure can be reproduced. Adding a
  // draw or reordering fields() shifts all later mutations.
  std::mt19937 rng(20240917);
  std::size_t decoded_after_mutation = 0;
  // With 300 entries this visits 20 of them (0, 15, ... 285), so at most 20 * 17 fields * 24
  // rounds = 8160 mutated copies.
  for (std::size_t index = 0; index < vectors().size(); index += 15) {
    const json::Value& entry = vectors().at(index);
    for (const Field& field : fields()) {
      Bytes original = testing::hex_member(entry, field.name);
      // An empty field has no byte to change, and the modulo by its size below would divide by
      // zero.
      if (original.empty()) continue;
      for (int round = 0; round < 24; ++round) {
        Bytes mutated = original;
        int flips = 1 + static_cast<int>(rng() % 3);
        // Two flips may hit the same byte, and a random byte may equal the old one, so a copy can
        // come out unchanged; the comparison below still holds then. The XOR with 0x40 flips the
        // lower of the two prefix bits of a length header: 0x05, a length of 5, becomes 0x45, the
        // start of a two-byte header.
        for (int i = 0; i < flips; ++i) {
          std::size_t at = rng() % mutated.size();
          // Favour the bytes that steer decoding: lengths, tags, presence.
          mutated[at] = (rng() % 2) ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(mutated[at] ^ 0x40);
        }
        std::optional<Bytes> again = field.codec(mutated);
        if (again) {
          ++decoded_after_mutation;
          EXPECT_EQ(*again, mutated) << field.name << " entry " << index;
        }
      }
    }
  }
  // Most single-byte changes inside opaque data still decode; the check
  // above is what matters, this only shows it ran.
  EXPECT_GT(decoded_after_mutation, 0u);
}

// A GroupInfo carries extension_data as plain bytes, so its own round trip says nothing about the
// payloads. Here they are decoded by extension type and must encode back to those bytes.
TEST(MlsMessages, GroupInfoExtensionPayloadsRoundTrip) {
  std::size_t trees = 0;
  std::size_t external_pubs = 0;
  for (const json::Value& entry : vectors()) {
    auto message = decode<MlsMessage>(testing::hex_member(entry, "mls_group_info"));
    ASSERT_TRUE(message.has_value());
    for (const Extension& extension : message->message.get_if<GroupInfo>()->extensions) {
      if (extension.extension_type == RatchetTreeExtension::kType) {
        ++trees;
        auto tree = decode<RatchetTreeExtension>(extension.extension_data);
        ASSERT_TRUE(tree.has_value()) << tree.error().display();
        EXPECT_FALSE(tree->nodes.empty());
        EXPECT_EQ(encode(*tree), extension.extension_data);
      } else if (extension.extension_type == ExternalPubExtension::kType) {
        ++external_pubs;
        auto pub = decode<ExternalPubExtension>(extension.extension_data);
        ASSERT_TRUE(pub.has_value()) << pub.error().display();
        EXPECT_EQ(encode(*pub), extension.extension_data);
      }
    }
  }
  // The totals must equal the number of entries; otherwise a file without these extensions would
  // pass with neither branch taken.
  EXPECT_EQ(trees, vectors().size());
  EXPECT_EQ(external_pubs, vectors().size());
}

TEST(MlsMessages, InnerStructuresRejectMutationsCleanly) {
  // Structures that travel inside others: a bare KeyPackage and GroupInfo
  // (the MLSMessage body without its four header bytes), an
  // AuthenticatedContent and SenderData.
  const json::Value& entry = vectors().at(7);
  // The four bytes are the uint16 protocol version and the uint16 wire format. The member must
  // hold at least that many bytes for the iterator range to be valid.
  auto without_header = [&](const char* name) {
    Bytes bytes = testing::hex_member(entry, name);
    return Bytes(bytes.begin() + 4, bytes.end());
  };
  json::Value transcript = testing::load_vectors("mls/transcript-hashes.cs1.json");
  const std::vector<Field> inner = {
      {"key package", round_trip<KeyPackage>()},
      {"group info", round_trip<GroupInfo>()},
      {"authenticated content", round_trip<AuthenticatedContent>()},
      {"sender data", round_trip<SenderData>()},
  };
  // Paired with `inner` by index, so both lists must keep the same order and length.
  const std::vector<Bytes> sources = {
      without_header("mls_key_package"),
      without_header("mls_group_info"),
      testing::hex_member(transcript.as_array().at(0), "authenticated_content"),
      encode(SenderData{3, 77, {1, 2, 3, 4}}),
  };
  std::mt19937 rng(7);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    SCOPED_TRACE(inner[i].name);
    // An empty optional never equals a Bytes value, so this fails on a decoding error as well as
    // on different bytes. It is fatal because the cuts and mutations mean nothing for a source
    // that is not valid itself.
    ASSERT_EQ(inner[i].codec(sources[i]), sources[i]);
    // The added 1 keeps the step from being zero for short sources: the 12 bytes of SenderData are
    // cut at every position, while 1000 bytes would be cut at every eighth.
    for (std::size_t cut = 0; cut < sources[i].size(); cut += 1 + sources[i].size() / 128) {
      EXPECT_FALSE(inner[i].codec(ByteView(sources[i]).first(cut)).has_value()) << cut;
    }
    for (int round = 0; round < 200; ++round) {
      Bytes mutated = sources[i];
      mutated[rng() % mutated.size()] = static_cast<std::uint8_t>(rng());
      std::optional<Bytes> again = inner[i].codec(mutated);
      if (again) {
        EXPECT_EQ(*again, mutated);
      }
    }
  }
}

}  // namespace
}  // namespace velkor::platform::mls
