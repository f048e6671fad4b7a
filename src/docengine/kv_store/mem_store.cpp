/*
 * Layers a sorted map of pending writes over a list of tables, newest last. Reads try the map
 * first and then the tables from the back; the first layer that knows a key decides, and an empty
 * value there means removed. Writes touch only the map, imports append a table, and export_all
 * folds everything into one table that replaces both layers. No method here locks, so callers rely
 * on the handle's mutex.
 */
#include "docengine/kv_store/mem_store.h"

#include <algorithm>

#include <fmt/format.h>

#include "docengine/kv_store/shared_bytes.h"
#include "docengine/kv_store/sstable_builder.h"
#include "platform/base/arith.h"
#include "platform/log/log.h"

namespace velkor::docengine {
namespace {

constexpr std::string_view kLogTarget = "sorv_kv_store::mem_store";

// Bytes print as decimal numbers: 7 and 255 give [7, 255].
std::string debug_bytes(const BytesSlice& b) { return fmt::format("[{}]", fmt::join(b.bytes(), ", ")); }

}  // namespace

MemKvStore::MemKvStore(std::size_t block_size, CompressionType compression_type, bool should_encode_none)
    : block_size_(block_size), compression_type_(compression_type), should_encode_none_(should_encode_none) {}

std::string MemKvStore::debug_string() const {
  std::vector<std::string> entries;
  entries.reserve(mem_table_.size());
  for (const auto& [k, v] : mem_table_) entries.push_back(debug_bytes(k) + ": " + debug_bytes(v));
  std::vector<std::string> tables;
  tables.reserve(ss_table_.size());
  for (const auto& t : ss_table_) tables.push_back(t.debug_string());
  return fmt::format(
      "MemKvStore {{ mem_table: {{{}}}, ss_table: [{}], block_size: {}, compression_type: {}, "
      "should_encode_none: {} }}",
      fmt::join(entries, ", "), fmt::join(tables, ", "), block_size_, compression_type_name(compression_type_),
      should_encode_none_);
}

std::optional<BytesSlice> MemKvStore::get(ByteView key) const {
  if (auto it = mem_table_.find(key); it != mem_table_.end()) {
    // A removal recorded here must end the search, or an older table's value would reappear.
    if (it->second.empty()) return std::nullopt;
    return it->second;
  }
  for (auto t = ss_table_.rbegin(); t != ss_table_.rend(); ++t) {
    if (auto value = t->get(key)) {
      if (value->empty()) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

void MemKvStore::set(ByteView key, BytesSlice value) {
  if (key.empty()) return;
  if (auto it = mem_table_.find(key); it != mem_table_.end()) {
    it->second = std::move(value);
    return;
  }
  mem_table_.emplace(concat_slice(key), std::move(value));
}

bool MemKvStore::compare_and_swap(ByteView key, std::optional<BytesSlice> expected, BytesSlice value) {
  if (key.empty()) return false;
  const std::optional<BytesSlice> current = get(key);
  // get never answers an empty value, so an expected value that is present but empty never
  // matches; absence has to be passed as nullopt.
  const bool same = current.has_value() == expected.has_value() && (!current || *current == *expected);
  if (!same) return false;
  set(key, std::move(value));
  return true;
}

// The empty value is stored rather than the entry erased, because a table below may still hold the
// key.
std::optional<BytesSlice> MemKvStore::remove(ByteView key) {
  std::optional<BytesSlice> before = get(key);
  set(key, BytesSlice());
  return before;
}

bool MemKvStore::contains_key(ByteView key) const {
  if (key.empty()) return false;
  if (auto it = mem_table_.find(key); it != mem_table_.end()) return !it->second.empty();
  for (auto t = ss_table_.rbegin(); t != ss_table_.rend(); ++t) {
    if (!t->contains_key(key)) continue;
    if (auto value = t->get(key)) return !value->empty();
  }
  return false;
}

std::unique_ptr<KvIterator> MemKvStore::scan(const KeyBound& start, const KeyBound& end) const {
  if (ss_table_.empty()) return std::make_unique<MemTableIter>(mem_range(mem_table_, start, end));
  return std::make_unique<MergeIterator>(mem_table_, ss_table_, start, end, true);
}

// Counts by walking a full scan, so the cost grows with the store's content.
std::size_t MemKvStore::len() const {
  auto it = scan(KeyBound::unbounded(), KeyBound::unbounded());
  std::size_t n = 0;
  while (it->next()) ++n;
  return n;
}

// A key held in several layers counts once in each, and a pending removal still counts its key.
std::size_t MemKvStore::size() const {
  std::size_t total = 0;
  for (const auto& [k, v] : mem_table_) total += k.len() + v.len();
  for (const auto& t : ss_table_) total += t.data().len();
  return total;
}

// Merges the pending writes with the first table, which the caller ensures is the sole one. Blocks
// that no pending key falls into go to the builder whole, and keys reach the builder in ascending
// order throughout.
void MemKvStore::export_with_encoded_block(SsTableBuilder& builder) {
  if (platform::log::enabled()) platform::log::debug(kLogTarget, "export_with_encoded_block");
  SsTableIter blocks = SsTableIter::new_scan(ss_table_.front(), KeyBound::unbounded(), KeyBound::unbounded());
  auto pending = mem_table_.begin();
  auto add_pending = [&] {
    builder.add(pending->first.bytes(), pending->second.bytes());
    ++pending;
  };
  while (pending != mem_table_.end()) {
    const ByteView key = pending->first.bytes();
    BlockPtr block = blocks.front_block();
    if (!block) {
      add_pending();
      continue;
    }
    // Both this test and the one on the first key are strict: a pending key equal to the block's
    // first or last key must reach the merge below, or that key would be written twice.
    if (compare_bytes(block->last_key().bytes(), key) < 0) {
      builder.add_block(block);
      blocks.next_block();
      continue;
    }
    if (compare_bytes(block->first_key().bytes(), key) > 0) {
      add_pending();
      continue;
    }
    // The pending key falls inside this block: merge its entries, the
    // pending value winning on equal keys.
    BlockIter entries(block);
    // With block keys b, d, f and pending c, d, g this writes b, c, the pending d, then f; g stays
    // for the next round.
    while (auto e = entries.next()) {
      while (pending != mem_table_.end() && compare_bytes(pending->first.bytes(), e->first.bytes()) < 0) {
        add_pending();
      }
      if (pending != mem_table_.end() && compare_bytes(pending->first.bytes(), e->first.bytes()) == 0) {
        builder.add(e->first.bytes(), pending->second.bytes());
        ++pending;
      } else {
        builder.add(e->first.bytes(), e->second.bytes());
      }
    }
    blocks.next_block();
  }
  while (BlockPtr block = blocks.front_block()) {
    builder.add_block(block);
    blocks.next_block();
  }
}

BytesSlice MemKvStore::export_all() {
  if (mem_table_.empty() && ss_table_.size() == 1) return ss_table_.front().data();

  std::size_t capacity = kTableHeaderLen;
  if (ss_table_.size() == 1) {
    std::size_t pending = 0;
    for (const auto& [k, v] : mem_table_) {
      pending = saturating_add(pending, saturating_add(std::size_t{k.len()} + v.len(), std::size_t{8}));
    }
    const std::size_t table = ss_table_.front().data().len();
    // For a table of 4000 bytes, a block size of 4096 and 10000 pending bytes, extra is min(10000,
    // max(1000, 4096)) = 4096 and the capacity 4000 + 4096 + 4096 = 12192, unless the header
    // length is larger.
    const std::size_t extra = std::min(pending, std::max(table / 4, block_size_));
    capacity = std::max(kTableHeaderLen, saturating_add(saturating_add(table, extra), block_size_));
  }
  SsTableBuilder builder(block_size_, compression_type_, should_encode_none_, capacity);
  if (ss_table_.size() == 1) {
    export_with_encoded_block(builder);
  } else {
    // With no table or several, entries are merged across all layers one by one.
    MergeIterator all(mem_table_, ss_table_, KeyBound::unbounded(), KeyBound::unbounded(), false);
    while (auto e = all.next()) builder.add(e->first.bytes(), e->second.bytes());
  }
  // Nothing live to write: the pending removals and tables stay as they are.
  if (builder.is_empty()) return {};

  // Finished before anything is dropped: a table the format cannot hold
  // fails here and leaves the store as it was.
  SsTable table = finish_sstable(std::move(builder));
  mem_table_.clear();
  // Taken before the table is moved into the list.
  BytesSlice out = table.data();
  ss_table_.clear();
  ss_table_.push_back(std::move(table));
  return out;
}

std::expected<void, std::string> MemKvStore::import_table(BytesSlice bytes, bool verify_block_checksums) {
  if (bytes.empty()) return {};
  auto table = parse_sstable(bytes, verify_block_checksums);
  if (!table) return std::unexpected(table.error().display());
  // Going last makes this table win over earlier ones, though pending writes still win over it; a
  // failed parse adds nothing.
  ss_table_.push_back(std::move(*table));
  return {};
}

std::expected<void, std::string> MemKvStore::import_all(BytesSlice bytes) { return import_table(std::move(bytes), true); }

std::expected<void, std::string> MemKvStore::import_all_unchecked(BytesSlice bytes) {
  return import_table(std::move(bytes), false);
}

// The copy gets a mutex of its own, and later writes to either store do not show in the other.
KvStoreHandle MemKvStore::clone_store() const {
  auto copy = std::make_unique<MemKvStore>(block_size_, compression_type_, should_encode_none_);
  copy->mem_table_ = mem_table_;
  copy->ss_table_.reserve(ss_table_.size());
  for (const auto& t : ss_table_) copy->ss_table_.push_back(t.clone());
  return make_kv_store_handle(std::move(copy));
}

}  // namespace velkor::docengine
