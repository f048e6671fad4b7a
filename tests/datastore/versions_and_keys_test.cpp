// The version encoding's byte cases and operations, and the record key
// forms with the reading of delta sequence numbers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datastore/engine_versions.h"
#include "datastore/record_keys.h"
#include "datastore/version_encoding.h"

namespace velkor::datastore {
namespace {

// Each malformed version gives this same text, whatever is wrong with its bytes.
const std::string kVersionText = "document data is corrupt: Decode error: Version vector error. Please provide correct version.";

Bytes encoded(std::initializer_list<std::pair<const std::uint64_t, std::int32_t>> entries) {
  docengine::VersionVector version;
  for (const auto& [peer, counter] : entries) version.insert(peer, counter);
  return encode_version(version);
}

TEST(VersionEncoding, ByteForms) {
  // The form is an entry count, then a peer and a counter for each entry, all as varints with
  // seven bits per byte. An empty version is just the count 0.
  EXPECT_EQ(encoded({}), (Bytes{0x00}));
  // Counters are zigzag coded, so that small negative ones stay short: 5 becomes 10, or 0x0A.
  EXPECT_EQ(encoded({{1, 5}}), (Bytes{0x01, 0x01, 0x0A}));
  // Peer 300 needs two bytes, 0xAC 0x02. Counter 64 doubles to 128 and so needs two as well, 0x80
  // 0x01.
  EXPECT_EQ(encoded({{300, 64}}), (Bytes{0x01, 0xAC, 0x02, 0x80, 0x01}));
  Bytes max{0x01};
  max.insert(max.end(), 9, 0xFF);
  max.insert(max.end(), {0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0x0F});
  EXPECT_EQ(encoded({{18446744073709551615ULL, 2147483647}}), max);
}

TEST(VersionEncoding, DecodeCases) {
  struct Case {
    Bytes bytes;
    bool ok;
    // Left empty when only the success of decoding matters, as for the largest five-byte counter.
    Bytes same_as;
  };
  // Nine bytes supply 63 bits, so the tenth may add only one. The value 2 there would set bit 64,
  // beyond a 64-bit peer.
  Bytes peer_tenth_two{0x01};
  peer_tenth_two.insert(peer_tenth_two.end(), 9, 0xFF);
  peer_tenth_two.insert(peer_tenth_two.end(), {0x02, 0x00});
  // Empty input lacks even a count. Bytes after the last entry are ignored, and a repeated peer
  // takes its later counter, 0x14 or 10. In a five-byte counter the last byte holds bits 28 to 31,
  // so 0x0F fits and 0x10 overflows. A count larger than the entries present fails.
  const Case cases[] = {
      {{0x00}, true, encoded({})},
      {{}, false, {}},
      {{0x01, 0x01, 0x0A, 0x77, 0x99}, true, encoded({{1, 5}})},
      {{0x02, 0x01, 0x0A, 0x01, 0x14}, true, encoded({{1, 10}})},
      {{0x01, 0x01, 0x80, 0x80, 0x80, 0x80, 0x10}, false, {}},
      {{0x01, 0x01, 0x80, 0x80, 0x80, 0x80, 0x0F}, true, {}},
      {peer_tenth_two, false, {}},
      {{0x02, 0x01, 0x0A}, false, {}},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, false, {}},
  };
  for (const Case& c : cases) {
    auto checked = check_encoded_version(c.bytes);
    EXPECT_EQ(checked.has_value(), c.ok);
    if (!checked) {
      EXPECT_EQ(checked.error().display(), kVersionText);
    }
    if (c.ok && !c.same_as.empty()) {
      EXPECT_EQ(*decode_version(c.bytes), *decode_version(c.same_as));
    }
  }
}

TEST(VersionEncoding, CoverAndMerge) {
  const Bytes empty = encoded({});
  const Bytes a = encoded({{1, 5}, {2, 3}});
  const Bytes ahead_at_1 = encoded({{1, 6}, {2, 1}});
  // Counters of zero or less stand for no known changes, so even the empty version covers them.
  const Bytes zeros = encoded({{9, 0}, {8, -3}});
  EXPECT_TRUE(*encoded_versions_compare(a, empty));
  EXPECT_TRUE(*encoded_versions_compare(a, a));
  EXPECT_FALSE(*encoded_versions_compare(empty, a));
  EXPECT_TRUE(*encoded_versions_compare(empty, zeros));
  // Each side is ahead somewhere, 6 against 5 at peer 1 and 3 against 1 at peer 2, so neither
  // covers the other.
  EXPECT_FALSE(*encoded_versions_compare(a, ahead_at_1));
  EXPECT_FALSE(*encoded_versions_compare(ahead_at_1, a));

  EXPECT_EQ(*decode_version(*merge_encoded_versions(a, empty)), *decode_version(a));
  // Merging takes the higher counter for each peer: 6 from one side, 3 from the other. In the next
  // line -4 can't lower the 5.
  EXPECT_EQ(*decode_version(*merge_encoded_versions(a, ahead_at_1)), *decode_version(encoded({{1, 6}, {2, 3}})));
  EXPECT_EQ(*decode_version(*merge_encoded_versions(a, encoded({{1, -4}}))), *decode_version(a));

  // The first argument is decoded first: a bad first hides a bad second.
  const Bytes bad{0x05};
  EXPECT_EQ(merge_encoded_versions(bad, bad).error().display(), kVersionText);
  EXPECT_FALSE(encoded_versions_compare(a, bad).has_value());
}

TEST(RecordKeys, DeltaKeysAndSequenceNumbers) {
  // The number is padded to 16 hex digits, so keys sort as text in the same order as their
  // sequence numbers.
  EXPECT_EQ(delta_key("home", "notes", 26), "home/notes/000000000000001a");
  EXPECT_EQ(delta_key("home", "notes", UINT64_MAX), "home/notes/ffffffffffffffff");
  EXPECT_EQ(doc_key("home", "notes"), "home/notes");
  // Reading is looser than writing: a leading plus, short numbers and capital digits are accepted,
  // so "+1f" gives 31. A minus, a lone plus, no digits, other letters and the 17-digit value that
  // overflows 64 bits are skipped, as is the key of notes2.
  const std::vector<std::string> keys = {"home/notes/0000000000000010", "home/notes/+1f",
                                         "home/notes/zz",               "home/notes/",
                                         "home/notes2/0000000000000001", "home/notes/-1",
                                         "home/notes/+",                "home/notes/10000000000000000",
                                         "home/notes/FFFFFFFFFFFFFFFF"};
  EXPECT_EQ(delta_seqs_of(keys, "home", "notes"), (std::vector<std::uint64_t>{16, 31, UINT64_MAX}));
}

}  // namespace
}  // namespace velkor::datastore
