// A counter's stored sum: bounded whatever its increments, exact across a
// store and an open, and what earlier versions stored reads as the same sum.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "docengine/doc/counter_handler.h"
#include "docengine/doc/snapshot_blob_parts.h"
#include "docengine/doc/sorv_doc.h"
#include "platform/codec/hex.h"

namespace velkor::docengine {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A shallow snapshot at the latest version, whose root section holds the
// document's state as it is stored.
Bytes stored_state(const SorvDoc& doc) {
  return doc.export_blob(ExportMode{ExportMode::ShallowSnapshot{doc.state_frontiers()}}).value();
}

// The bytes `blob`'s root state holds for the root counter "c".
std::size_t stored_counter_len(const Bytes& blob) {
  KvWrapper root_state;
  EXPECT_TRUE(root_state.import_all(testing::parts_of(blob).shallow_root_section));
  const std::optional<BytesSlice> stored = root_state.get(ContainerID::root("c", ContainerType::kCounter).to_bytes());
  EXPECT_TRUE(stored.has_value());
  return stored ? stored->len() : 0;
}

// Past the largest double each increment of it used to add eight bytes to
// the stored counter, which every compaction wrote again.
TEST(CounterStoredSum, StaysBoundedPastTheLargestDouble) {
  SorvDoc peer;
  const CounterHandler counter = peer.get_counter("c");
  for (int i = 0; i < 100'000; ++i) ASSERT_TRUE(counter.increment(DBL_MAX));
  peer.commit();
  SorvDoc doc;
  ASSERT_TRUE(doc.import(peer.export_blob(ExportMode{ExportMode::Updates{}}).value()));
  EXPECT_EQ(counter_value(doc.get_counter("c")), kInf);
  const Bytes stored = stored_state(doc);
  // The container's header, the total, a zero and 34 varint words at most.
  EXPECT_LE(stored_counter_len(stored), 3U + 8U + 1U + 34U * 10U);
  SorvDoc reopened;
  ASSERT_TRUE(reopened.import(stored));
  EXPECT_EQ(counter_value(reopened.get_counter("c")), kInf);
}

// A state-only snapshot stored before sums past the largest double had a
// bounded form: the rests of a = 0.1 + 0.2, b = 3 * DBL_MAX and
// c = -2 * DBL_MAX + 0.5 follow their totals as doubles; d = 2.5 has none.
constexpr std::string_view kEarlierStateOnlySnapshot =
    "736f727600000000000000000000000051d4154f00039c000000534f52560004224d1860408261000000a20801080101110134120001"
    "002101010800f10805010000010006010401050000020164000e010402010003008104020101000840042900f40000000200667201b4"
    "2410000200736609001376090010760900d012000041004a0053005c00050000000000075e7d2e01000000050000000c000000000000"
    "0012340000000801020076767a8bd0b379000000000000008e000000534f52560004224d186040825c000000f00001b4241000030085"
    "01610501003433010041d33f010001002180bc1a0023620510005100f07f02ff010021ef7f070031ffef7f22001663220014ff220011"
    "ff43003100e03f220015642200e00440000004001e0040006200050000000000c19074fd010000000500000002006672010300850164"
    "f779e04074000000";

// Read as the exact sums they were: adding to each lands where the exact
// sum says, not where its total would.
TEST(CounterStoredSum, ReadsTheRestsEarlierVersionsStored) {
  SorvDoc doc;
  ASSERT_TRUE(doc.import(platform::codec::hex_decode(kEarlierStateOnlySnapshot).value()));
  EXPECT_EQ(doc.get_deep_value().to_json(), R"({"a":0.30000000000000004,"b":null,"c":null,"d":2.5})");
  struct Case {
    const char* name;
    std::vector<double> more;
    double expected;
  };
  const Case cases[] = {
      {"a", {0.3, -0.6}, std::ldexp(1.0, -55)},  // what 0.1 + 0.2 + 0.3 - 0.6 really is
      {"b", {-DBL_MAX, -DBL_MAX}, DBL_MAX},
      {"c", {DBL_MAX, DBL_MAX}, 0.5},
      {"d", {0.5}, 3.0},
  };
  for (const Case& c : cases) {
    for (double amount : c.more) ASSERT_TRUE(doc.get_counter(c.name).increment(amount));
    EXPECT_EQ(counter_value(doc.get_counter(c.name)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace velkor::docengine
