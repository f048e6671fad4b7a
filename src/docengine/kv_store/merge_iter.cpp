/*
 * Walks a store's entries in key order from either end, over the pending writes alone or merged
 * with the sorted tables. MergeIterator pulls entries ahead into four one-entry slots, one for
 * each source and end; next returns the smaller of its two slots and next_back the larger. When a
 * source runs dry, its last entry may sit in the opposite end's slot, so each direction looks
 * there before giving up, which lets calls to both ends be mixed.
 */
#include "docengine/kv_store/merge_iter.h"

#include <algorithm>

namespace velkor::docengine {
namespace {

std::strong_ordering compare_keys(const KvEntry& a, const KvEntry& b) {
  return compare_bytes(a.first.bytes(), b.first.bytes());
}

// Moving out of an optional leaves it engaged with a moved-from entry, so without the reset the
// callers would take the slot for full.
std::optional<KvEntry> take(std::optional<KvEntry>& slot) {
  std::optional<KvEntry> out = std::move(slot);
  slot.reset();
  return out;
}

}  // namespace

MemRange mem_range(const MemTable& table, const KeyBound& start, const KeyBound& end) {
  // An inverted range is caught first, because front could land after back and a walk would never
  // see them meet. With equal keys only the doubly excluded pair needs this: it would put front
  // just past k and back on k.
  if (start.is_bounded() && end.is_bounded()) {
    const auto c = compare_bytes(start.key(), end.key());
    const bool both_excluded = start.kind() == KeyBound::Kind::Excluded && end.kind() == KeyBound::Kind::Excluded;
    if (c > 0 || (c == 0 && both_excluded)) return {table.end(), table.end()};
  }
  MemRange r{table.begin(), table.end()};
  if (start.kind() == KeyBound::Kind::Included) r.front = table.lower_bound(start.key());
  if (start.kind() == KeyBound::Kind::Excluded) r.front = table.upper_bound(start.key());
  if (end.kind() == KeyBound::Kind::Included) r.back = table.upper_bound(end.key());
  if (end.kind() == KeyBound::Kind::Excluded) r.back = table.lower_bound(end.key());
  return r;
}

std::optional<KvEntry> MemTableIter::next() {
  while (range_.front != range_.back) {
    const auto& [key, value] = *range_.front++;
    if (!value.empty()) return KvEntry{key, value};
  }
  return std::nullopt;
}

std::optional<KvEntry> MemTableIter::next_back() {
  while (range_.back != range_.front) {
    const auto& [key, value] = *--range_.back;
    if (!value.empty()) return KvEntry{key, value};
  }
  return std::nullopt;
}

MergeIterator::MergeIterator(const MemTable& mem, const std::vector<SsTable>& tables, const KeyBound& start,
                             const KeyBound& end, bool skip_empty)
    : mem_(mem_range(mem, start, end)), skip_empty_(skip_empty) {
  iters_.reserve(tables.size());
  for (auto it = tables.rbegin(); it != tables.rend(); ++it) iters_.push_back(SsTableIter::new_scan(*it, start, end));
  // If a single entry is in range, the front slot gets it and the back slot stays empty; next_back
  // then fetches it from the front slot.
  mem_front_ = take_mem_front();
  mem_back_ = take_mem_back();
}

std::optional<KvEntry> MergeIterator::take_mem_front() {
  if (mem_.front == mem_.back) return std::nullopt;
  const auto& [key, value] = *mem_.front++;
  return KvEntry{key, value};
}

std::optional<KvEntry> MergeIterator::take_mem_back() {
  if (mem_.front == mem_.back) return std::nullopt;
  const auto& [key, value] = *--mem_.back;
  return KvEntry{key, value};
}

void MergeIterator::drop_finished_iters() {
  // A missing key at one end is not enough to drop a table: the other end must have none either,
  // and no blocks may be left to visit.
  std::erase_if(iters_, [](const SsTableIter& it) {
    return !it.front_key() && !it.back_key() && !it.has_more_blocks();
  });
}

// An older table's entry for a key that a newer table (earlier in the list)
// also holds is consumed and dropped.
std::optional<KvEntry> MergeIterator::merge_tables_front() {
  SsTableIter* best = nullptr;
  std::optional<BytesSlice> best_key;
  bool needs_cleaning = false;
  for (SsTableIter& it : iters_) {
    std::optional<BytesSlice> key = it.front_key();
    if (!key) {
      needs_cleaning = true;
      continue;
    }
    if (best == nullptr) {
      best = &it;
      best_key = std::move(key);
      continue;
    }
    const auto c = compare_bytes(key->bytes(), best_key->bytes());
    // The former best keeps its entry for a later call. With front keys 5, 5 and 3 from newest to
    // oldest, the middle 5 is dropped, 3 is returned and the newest 5 stays.
    if (c < 0) {
      best = &it;
      best_key = std::move(key);
    } else if (c == 0) {
      it.next();
    }
  }
  std::optional<KvEntry> out = best != nullptr ? best->next() : std::nullopt;
  // Erasing shifts the vector's elements, so this waits until best, a pointer into it, has been
  // used.
  if (needs_cleaning) drop_finished_iters();
  return out;
}

// Mirrors merge_tables_front with the largest key winning; scanning newest first again lets the
// newer table's entry survive a tie.
std::optional<KvEntry> MergeIterator::merge_tables_back() {
  SsTableIter* best = nullptr;
  std::optional<BytesSlice> best_key;
  bool needs_cleaning = false;
  for (SsTableIter& it : iters_) {
    std::optional<BytesSlice> key = it.back_key();
    if (!key) {
      needs_cleaning = true;
      continue;
    }
    if (best == nullptr) {
      best = &it;
      best_key = std::move(key);
      continue;
    }
    const auto c = compare_bytes(key->bytes(), best_key->bytes());
    if (c > 0) {
      best = &it;
      best_key = std::move(key);
    } else if (c == 0) {
      it.next_back();
    }
  }
  std::optional<KvEntry> out = best != nullptr ? best->next_back() : std::nullopt;
  if (needs_cleaning) drop_finished_iters();
  return out;
}

std::optional<KvEntry> MergeIterator::next() {
  for (;;) {
    if (!table_front_) {
      table_front_ = merge_tables_front();
      if (!table_front_) table_front_ = take(table_back_);
    }
    if (!mem_front_) mem_front_ = take(mem_back_);

    std::optional<KvEntry> result;
    if (!mem_front_ && !table_front_) return std::nullopt;
    if (!mem_front_) {
      result = take(table_front_);
    } else if (!table_front_ || compare_keys(*mem_front_, *table_front_) <= 0) {
      // A pending write wins over the tables' entry for its key.
      if (table_front_ && compare_keys(*mem_front_, *table_front_) == 0) table_front_.reset();
      result = take(mem_front_);
      mem_front_ = take_mem_front();
    } else {
      result = take(table_front_);
    }
    // A pending removal has already displaced the tables' entry for its key, so skipping it hides
    // the older value too. With a and b in the tables and a pending empty b, the calls give a and
    // then nothing.
    if (skip_empty_ && result->second.empty()) continue;
    return result;
  }
}

std::optional<KvEntry> MergeIterator::next_back() {
  for (;;) {
    if (!table_back_) {
      table_back_ = merge_tables_back();
      if (!table_back_) table_back_ = take(table_front_);
    }
    if (!mem_back_) mem_back_ = take(mem_front_);

    std::optional<KvEntry> result;
    if (!mem_back_ && !table_back_) return std::nullopt;
    if (!mem_back_) {
      result = take(table_back_);
    } else if (!table_back_ || compare_keys(*mem_back_, *table_back_) >= 0) {
      if (table_back_ && compare_keys(*mem_back_, *table_back_) == 0) table_back_.reset();
      result = take(mem_back_);
      mem_back_ = take_mem_back();
    } else {
      result = take(table_back_);
    }
    if (skip_empty_ && result->second.empty()) continue;
    return result;
  }
}

}  // namespace velkor::docengine
