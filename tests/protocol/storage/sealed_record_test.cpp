/*
 * Checks the sealed form of a protocol state record: which categories use it, how its bytes are
 * laid out, and that it opens only with the key, category and key id it was sealed for. Both names
 * go into the associated data, so a record moved to another place in the store no longer opens.
 * The tests seal a value, change one input or one bit, and expect no plaintext back.
 */
#include "protocol/storage/sealed_record.h"

#include <gtest/gtest.h>

#include "platform/base/internal_fault.h"
#include "protocol/storage/protocol_state_category.h"
#include "support/bytes_of.h"
#include "support/failing_random.h"

namespace velkor::protocol {
namespace {

Bytes key_of(std::uint8_t fill) { return Bytes(kRecordKeySize, fill); }
using test_support::text_bytes;

TEST(ProtocolStateCategory, SealedExactlyWhereTheMaskSaysByWholeName) {
  std::size_t sealed = 0;
  for (std::size_t index = 0; index < kProtocolStateCategoryCount; ++index) {
    const auto category = static_cast<ProtocolStateCategory>(index);
    EXPECT_EQ(category_from_name(category_name(category)), category);
    // Bit n of the mask speaks for the category with index n, so inserting a category in the
    // middle shifts all later ones. The low byte 0x7F seals indexes 0 to 6 and leaves 7 plain.
    EXPECT_EQ(is_sealed(category), ((0xFDA07FU >> index) & 1U) == 1U) << category_name(category);
    sealed += is_sealed(category) ? 1 : 0;
  }
  // The mask has 7 bits set in its low byte, 2 in the middle one and 7 in the high one, which
  // makes 16.
  EXPECT_EQ(sealed, 16U);
  EXPECT_FALSE(is_sealed_category_name("peer_capabilities"));
  EXPECT_FALSE(is_sealed_category_name("lamport_clock"));
  EXPECT_TRUE(is_sealed_category_name("dedup_seen_ids"));
  EXPECT_TRUE(is_sealed_category_name("data_sync"));
  EXPECT_TRUE(is_sealed_category_name("inbound_chunks"));
  // Names match by every byte: a capital, a trailing space or a trailing NUL makes them unknown.
  // The explicit length 7 keeps the NUL, which a plain literal would lose.
  for (std::string_view unknown : std::vector<std::string_view>{"telemetry_batch", "Outbox", "outbox ", "", std::string_view("outbox\0", 7)}) {
    EXPECT_FALSE(category_from_name(unknown).has_value()) << unknown;
  }
}

TEST(SealedRecord, AssociatedDataBindsCategoryAndKeyId) {
  // The literal is split after \x1f because a hex escape swallows all hex digits that follow, and
  // "a" is one.
  EXPECT_EQ(sealed_record_aad("outbox", "a"), text_bytes("VKS1outbox\x1f" "a"));
  // Four bytes of magic, six of category, one separator and one of key id.
  EXPECT_EQ(sealed_record_aad("outbox", "a").size(), 12U);
}

TEST(SealedRecord, SealsToMagicNonceCiphertextAndOpens) {
  const Bytes key = key_of(7);
  for (std::size_t length : {0U, 1U, 1000U}) {
    const Bytes plain(length, 0x5a);
    const auto sealed = seal_protocol_state_record(key, "outbox", "a", plain);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->size(), length + kSealedRecordOverhead);
    EXPECT_EQ(as_text(ByteView(*sealed).first(4)), "VKS1");
    EXPECT_EQ(open_sealed_record(key, "outbox", "a", *sealed), plain);
  }
  const auto once = seal_protocol_state_record(key, "outbox", "a", text_bytes("same"));
  const auto twice = seal_protocol_state_record(key, "outbox", "a", text_bytes("same"));
  // Equal input must not give equal bytes, since a new nonce is drawn for each seal.
  EXPECT_NE(once, twice);
  EXPECT_TRUE(open_sealed_record(key, "outbox", "a", *twice).has_value());
}

TEST(SealedRecord, OpenRefusesEveryRecordThatIsNotExactlyThisOne) {
  const Bytes key = key_of(7);
  const Bytes record = *seal_protocol_state_record(key, "outbox", "a", Bytes(8, 1));
  // 8 bytes of plaintext plus 32 of overhead. The bit loop below therefore makes 320 cases.
  ASSERT_EQ(record.size(), 40U);
  struct Case {
    std::string name;
    Bytes key;
    std::string category;
    std::string key_id;
    Bytes stored;
  };
  std::vector<Case> cases = {
      {"16 bytes", key, "outbox", "a", Bytes(record.begin(), record.begin() + 16)},
      {"wrong magic", key, "outbox", "a", [&] { Bytes b = record; b[3] = '2'; return b; }()},
      {"other key id", key, "outbox", "b", record},
      {"other category", key, "custody_entries", "a", record},
      {"category and key id swapped", key, "a", "outbox", record},
      {"wrong key", key_of(8), "outbox", "a", record},
  };
  // Sealing an empty value already takes 32 bytes, so 17 to 31 bytes with the right magic are
  // still too short and must be refused without reading past the end.
  for (std::size_t length = 17; length <= 31; ++length) {
    Bytes short_record = text_bytes("VKS1");
    short_record.resize(length, 0);
    cases.push_back({"VKS1 and " + std::to_string(length) + " bytes", key, "outbox", "a", short_record});
  }
  // Flips one bit at a time through the whole record, so magic, nonce and ciphertext are all shown
  // to be covered.
  for (std::size_t bit = 0; bit < record.size() * 8; ++bit) {
    Bytes flipped = record;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
    cases.push_back({"bit " + std::to_string(bit), key, "outbox", "a", flipped});
  }
  for (const Case& c : cases) {
    EXPECT_FALSE(open_sealed_record(c.key, c.category, c.key_id, c.stored).has_value()) << c.name;
  }
}

TEST(SealedRecord, OpensUnderKeyFromAnOffset) {
  const Bytes key = key_of(3);
  Bytes stored = text_bytes("header");
  const Bytes record = *seal_protocol_state_record(key, "data_docs", "d", text_bytes("doc"));
  stored.insert(stored.end(), record.begin(), record.end());
  EXPECT_TRUE(record_opens_under_key(key, "data_docs", "d", stored, 6));
  // Offset 6 skips "header" exactly; at 5 the record would start with the "r". An offset equal to
  // the size leaves nothing to open and gives false.
  EXPECT_FALSE(record_opens_under_key(key, "data_docs", "d", stored, 5));
  EXPECT_FALSE(record_opens_under_key(key_of(4), "data_docs", "d", stored, 6));
  EXPECT_FALSE(record_opens_under_key(key, "data_docs", "d", stored, stored.size()));
}

using test_support::FailingRandom;

TEST(SealedRecord, RandomSourceFailureSealsNothing) {
  FailingRandom random;
  // Without random bytes there is no nonce, so the result is empty rather than a record sealed
  // with a fixed one.
  EXPECT_FALSE(seal_protocol_state_record(key_of(1), "outbox", "a", Bytes(3, 0), random).has_value());
}

}  // namespace
}  // namespace velkor::protocol
