/*
 * Covers MemKvStore with small contents checked by hand: reads, removals, compare-and-swap,
 * import, export, cloning and debug text. Writes collect in a mem table above the imported tables,
 * and reads ask the mem table first and then the tables from newest to oldest. An export that has
 * live entries folds all of this into a single table, which the store keeps from then on. Several
 * tests look at size(), because it shows tombstones and tables that reads hide.
 */
#include "docengine/kv_store/mem_store.h"

#include <gtest/gtest.h>

#include "platform/base/internal_fault.h"
#include "platform/log/log.h"
#include "table_helpers.h"

namespace velkor::docengine {
namespace {

using namespace test;

BytesSlice bs(std::string_view text) { return concat_slice(as_bytes(text)); }

std::string value_of(const KvStore& store, std::string_view key) {
  auto v = store.get(as_bytes(key));
  return v ? to_string(*v) : "<none>";
}

std::vector<std::string> live(const KvStore& store) {
  std::vector<std::string> out;
  auto it = store.scan(KeyBound::unbounded(), KeyBound::unbounded());
  while (auto e = it->next()) out.push_back(to_string(e->first) + "=" + to_string(e->second));
  return out;
}

// The last argument is false, so exports from these stores leave removed keys out.
MemKvStore engine_store() { return MemKvStore(4096, CompressionType::LZ4, false); }

// Table bytes holding `entries`, as another store would export them.
BytesSlice exported(const std::map<std::string, std::string>& entries) {
  MemKvStore s = engine_store();
  for (const auto& [k, v] : entries) s.set(as_bytes(k), bs(v));
  return s.export_all();
}

// Writes ignore an empty key and reads do not find it; even a swap that expects the key to be
// absent is refused. The size stays 0, so remove() leaves no tombstone for it either.
TEST(MemKvStore, EmptyKeys) {
  MemKvStore s = engine_store();
  s.set({}, bs("v"));
  EXPECT_EQ(s.size(), 0u);
  EXPECT_FALSE(s.contains_key({}));
  EXPECT_FALSE(s.compare_and_swap({}, std::nullopt, bs("v")));
  EXPECT_FALSE(s.remove({}).has_value());
  EXPECT_EQ(s.size(), 0u);
  EXPECT_TRUE(s.is_empty());
}

TEST(MemKvStore, RemoveAndTombstones) {
  MemKvStore s = engine_store();
  ASSERT_TRUE(s.import_all(exported({{"a", "1"}, {"b", "2"}})).has_value());
  EXPECT_EQ(s.len(), 2u);
  // The old value comes out of the imported table, which itself is not changed: the removal is a
  // tombstone in the mem table above it.
  auto before = s.remove(as_bytes("a"));
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(to_string(*before), "1");
  EXPECT_EQ(value_of(s, "a"), "<none>");
  EXPECT_FALSE(s.contains_key(as_bytes("a")));
  EXPECT_EQ(s.len(), 1u);

  const std::size_t size = s.size();
  // A key that was never there gets a tombstone as well. "nowhere" has 7 bytes and the empty value
  // adds none, while len() stays at 1.
  EXPECT_FALSE(s.remove(as_bytes("nowhere")).has_value());
  EXPECT_EQ(s.size(), size + 7);  // the tombstone counts its key
  EXPECT_EQ(s.len(), 1u);
}

TEST(MemKvStore, CompareAndSwap) {
  MemKvStore s = engine_store();
  // An expected value of nullopt means that the key must be absent.
  EXPECT_TRUE(s.compare_and_swap(as_bytes("k"), std::nullopt, bs("1")));
  EXPECT_FALSE(s.compare_and_swap(as_bytes("k"), std::nullopt, bs("2")));  // live
  // One wrong guess has the same length as the stored "1" and the other is longer; neither may
  // change the value.
  EXPECT_FALSE(s.compare_and_swap(as_bytes("k"), bs("9"), bs("2")));
  EXPECT_FALSE(s.compare_and_swap(as_bytes("k"), bs("10"), bs("2")));
  EXPECT_TRUE(s.compare_and_swap(as_bytes("k"), bs("1"), bs("2")));
  EXPECT_EQ(value_of(s, "k"), "2");
  EXPECT_TRUE(s.compare_and_swap(as_bytes("k"), bs("2"), BytesSlice()));  // removes
  EXPECT_FALSE(s.contains_key(as_bytes("k")));
  EXPECT_TRUE(s.compare_and_swap(as_bytes("k"), std::nullopt, bs("3")));  // removed counts as absent
  EXPECT_EQ(value_of(s, "k"), "3");
}

TEST(MemKvStore, ExportCases) {
  MemKvStore s = engine_store();
  EXPECT_TRUE(s.export_all().empty());  // nothing at all

  s.set(as_bytes("a"), bs("1"));
  s.set(as_bytes("b"), bs("2"));
  const BytesSlice first = s.export_all();
  ASSERT_FALSE(first.empty());
  // One table, no pending write: the same bytes, shared.
  const BytesSlice second = s.export_all();
  // Equal bytes could also come from encoding the table a second time; same_block shows that the
  // buffer itself was handed out again.
  EXPECT_TRUE(second.same_block(first));
  EXPECT_EQ(second, first);
  EXPECT_EQ(live(s), (std::vector<std::string>{"a=1", "b=2"}));

  // Everything removed: nothing written, removals and table kept.
  s.remove(as_bytes("a"));
  s.remove(as_bytes("b"));
  // The tombstones have to stay although nothing is written, because the table below still holds
  // both keys and would show them again.
  EXPECT_TRUE(s.export_all().empty());
  EXPECT_EQ(value_of(s, "a"), "<none>");
  // The old table is still held, and the two tombstones count on top of it.
  EXPECT_GT(s.size(), first.len());
  s.set(as_bytes("b"), bs("3"));
  // One live key is enough for a real export: table and tombstones are replaced by a new table
  // that no longer knows "a".
  const BytesSlice third = s.export_all();
  EXPECT_EQ(live(s), (std::vector<std::string>{"b=3"}));
  EXPECT_EQ(s.size(), third.len());  // compacted: just the table
  EXPECT_EQ(s.export_all(), third);
}

TEST(MemKvStore, Imports) {
  MemKvStore s = engine_store();
  // An empty slice is what an empty store exports, so importing it succeeds and adds nothing.
  EXPECT_TRUE(s.import_all(BytesSlice()).has_value());
  EXPECT_EQ(s.size(), 0u);
  auto bad = s.import_all(bs("not a table at all"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "Decode error: (Invalid magic number)");
  // A refused import must not leave a table behind.
  EXPECT_EQ(s.size(), 0u);

  ASSERT_TRUE(s.import_all(exported({{"k", "first"}, {"x", "1"}})).has_value());
  // Both tables hold "k", and the one imported last wins.
  ASSERT_TRUE(s.import_all(exported({{"k", "second"}, {"y", "2"}})).has_value());
  EXPECT_EQ(value_of(s, "k"), "second");
  s.set(as_bytes("k"), bs("pending"));
  EXPECT_EQ(value_of(s, "k"), "pending");
  // Folds two tables and a pending write into one, and the same order has to decide as in reads:
  // the pending value beats both tables.
  s.export_all();
  EXPECT_EQ(live(s), (std::vector<std::string>{"k=pending", "x=1", "y=2"}));

  // A damaged block passes only the unchecked import.
  BytesSlice good = exported({{"a", "hello"}});
  Bytes damaged(good.bytes().begin(), good.bytes().end());
  // Flipping the lowest bit turns the 'h' of "hello" into 'i'. The block is too small to gain from
  // LZ4 and is stored raw, so the change shows directly in the value.
  damaged[5] ^= 1;
  MemKvStore t = engine_store();
  auto checked = t.import_all(concat_slice(damaged));
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), "Decode error: Checksum mismatch. The data is corrupted.");
  ASSERT_TRUE(t.import_all_unchecked(concat_slice(damaged)).has_value());
  EXPECT_EQ(value_of(t, "a"), "iello");
}

TEST(MemKvStore, ExportRewritesOnlyTouchedBlocks) {
  MemKvStore s = engine_store();
  // 20,000 bytes of values at a block size of 4096 spread over several blocks, so block 2 has
  // neighbours on both sides. Five-digit numbers keep text order equal to number order.
  for (int i = 0; i < 400; ++i) s.set(as_bytes("key" + std::to_string(10000 + i)), bs(std::string(50, 'a' + i % 7)));
  const BytesSlice before = s.export_all();
  auto parsed = parse_sstable(before, true);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_GE(parsed->block_count(), 5u);

  // A key with "x" added sorts right after the key itself and before the next one, so the new
  // entry falls inside block 2.
  s.set(as_bytes(to_string(parsed->meta()[2].first_key) + "x"), bs("inserted"));
  // Capturing starts after the write, so the one record expected below belongs to the export and
  // names the path it took.
  platform::log::ScopedCapture capture;
  const BytesSlice after = s.export_all();
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "export_with_encoded_block");
  EXPECT_EQ(records[0].level, platform::log::Level::Debug);

  auto reparsed = parse_sstable(after, true);
  ASSERT_TRUE(reparsed.has_value());
  auto block_bytes = [](const SsTable& t, std::size_t i) {
    // A block ends where the next one starts, and the last one ends where the meta begins.
    const std::size_t end = i + 1 < t.block_count() ? t.meta()[i + 1].offset : t.meta_offset();
    return t.data().slice(static_cast<std::uint32_t>(t.meta()[i].offset), static_cast<std::uint32_t>(end));
  };
  // Blocks before the touched one are copied byte for byte.
  EXPECT_EQ(block_bytes(*reparsed, 0), block_bytes(*parsed, 0));
  EXPECT_EQ(block_bytes(*reparsed, 1), block_bytes(*parsed, 1));
  EXPECT_EQ(s.len(), 401u);
  EXPECT_EQ(value_of(s, to_string(parsed->meta()[2].first_key) + "x"), "inserted");
}

// At the time of cloning the store holds both a table and a pending write, and the clone has to
// carry both. The change to "p" in the original and the removal of "t" in the copy must then stay
// on their own side.
TEST(MemKvStore, CloneIsIndependent) {
  KvStoreHandle original = make_kv_store_handle(std::make_unique<MemKvStore>(4096, CompressionType::LZ4, false));
  {
    // The inner scope gives the lock back before the same handle is locked again for cloning.
    auto store = original->lock();
    ASSERT_TRUE((*store)->import_all(exported({{"t", "table"}})).has_value());
    (*store)->set(as_bytes("p"), bs("pending"));
  }
  KvStoreHandle copy = (*original->lock())->clone_store();
  (*original->lock())->set(as_bytes("p"), bs("changed"));
  (*copy->lock())->remove(as_bytes("t"));
  EXPECT_EQ(value_of(**original->lock(), "p"), "changed");
  EXPECT_EQ(value_of(**original->lock(), "t"), "table");
  EXPECT_EQ(value_of(**copy->lock(), "p"), "pending");
  EXPECT_EQ(value_of(**copy->lock(), "t"), "<none>");
}

TEST(MemKvStore, DebugText) {
  MemKvStore s(4096, CompressionType::None, true);
  s.set(as_bytes("a"), bs("b"));
  // Keys and values are printed as lists of decimal bytes: 97 is 'a' and 98 is 'b'.
  EXPECT_EQ(s.debug_string(),
            "MemKvStore { mem_table: {[97]: [98]}, ss_table: [], block_size: 4096, compression_type: None, "
            "should_encode_none: true }");
  s.export_all();
  // The export has moved the pair into a table, which is printed with its length instead of its
  // bytes.
  EXPECT_NE(s.debug_string().find("ss_table: [SsTable { data: <37 bytes>"), std::string::npos);
}

TEST(MemKvStore, KeysTheFormatCannotHoldAreRefusedAtExport) {
  MemKvStore s = engine_store();
  // The longest key the format holds has to survive both the export and the import into another
  // store.
  const std::string longest(65'535, 'k');
  s.set(as_bytes(longest), bs("fits"));
  const BytesSlice table = s.export_all();
  MemKvStore back = engine_store();
  ASSERT_TRUE(back.import_all(table).has_value());
  EXPECT_EQ(value_of(back, longest), "fits");

  // One byte more no longer fits the meta's u16 length: the export fails
  // instead of writing a table that would not read back, and the store
  // keeps its pending write.
  const std::string too_long(65'536, 'k');
  s.set(as_bytes(too_long), bs("lost?"));
  EXPECT_THROW(s.export_all(), InternalFault);
  // If the mem table were cleared before the key is refused, this value would be lost, as no table
  // holds it. len() counts it next to the key exported before.
  EXPECT_EQ(value_of(s, too_long), "lost?");
  EXPECT_EQ(s.len(), 2u);
}

TEST(MemKvStore, ShouldEncodeNoneKeepsRemovals) {
  MemKvStore s(4096, CompressionType::LZ4, true);
  // Setting an empty value has the same effect as a removal and leaves a tombstone.
  s.set(as_bytes("gone"), BytesSlice());
  s.set(as_bytes("here"), bs("1"));
  const BytesSlice table = s.export_all();
  auto parsed = parse_sstable(table, true);
  ASSERT_TRUE(parsed.has_value());
  // The exported table lists "gone" as an entry with an empty value. The store now reads that same
  // table, yet it has to treat the key as absent and leave it out of len().
  EXPECT_TRUE(parsed->contains_key(as_bytes("gone")));
  EXPECT_FALSE(s.contains_key(as_bytes("gone")));
  EXPECT_EQ(s.len(), 1u);
}

}  // namespace
}  // namespace velkor::docengine
