/*
 * Forwards key-value calls to a store behind a shared mutex handle and adds bulk operations that
 * hold the lock for their whole run. Single calls lock through a temporary that lives to the end
 * of the statement, so the store call finishes before the mutex is released. The removing bulk
 * operations first collect pairs with one scan helper and edit afterwards. Methods that write can
 * be const because they change the store behind the handle, not the handle.
 */
#include "docengine/state/kv_wrapper.h"

#include <algorithm>

#include "docengine/kv_store/mem_store.h"

namespace velkor::docengine {

namespace {

// Takes the store and not the wrapper because the caller already holds the lock. The iterator is
// gone on return, so callers may remove keys while walking the result.
std::vector<std::pair<BytesSlice, BytesSlice>> scan_locked(const KvStore& store) {
  std::vector<std::pair<BytesSlice, BytesSlice>> pairs;
  auto iter = store.scan(KeyBound::unbounded(), KeyBound::unbounded());
  while (auto entry = iter->next()) pairs.push_back(std::move(*entry));
  return pairs;
}

}  // namespace

KvWrapper::KvWrapper() : handle_(make_kv_store_handle(std::make_unique<MemKvStore>(4096, CompressionType::LZ4, false))) {}

std::optional<BytesSlice> KvWrapper::get(ByteView key) const { return (*handle_->lock())->get(key); }

void KvWrapper::set(ByteView key, BytesSlice value) const { (*handle_->lock())->set(key, std::move(value)); }

std::optional<BytesSlice> KvWrapper::remove(ByteView key) const { return (*handle_->lock())->remove(key); }

bool KvWrapper::contains_key(ByteView key) const { return (*handle_->lock())->contains_key(key); }

bool KvWrapper::is_empty() const { return (*handle_->lock())->is_empty(); }

BytesSlice KvWrapper::export_all() const { return (*handle_->lock())->export_all(); }

std::expected<void, std::string> KvWrapper::import_all(BytesSlice bytes) const {
  return (*handle_->lock())->import_all(std::move(bytes));
}

KvWrapper KvWrapper::clone_store() const { return KvWrapper((*handle_->lock())->clone_store()); }

std::vector<std::pair<BytesSlice, BytesSlice>> KvWrapper::scan_all() const { return scan_locked(**handle_->lock()); }

void KvWrapper::remove_same(const KvWrapper& other) const {
  // Wrappers that share a handle would make the two locks below take the same mutex twice. Each
  // value equals itself here, so every scanned key goes.
  if (handle_ == other.handle_) {
    auto store = handle_->lock();
    for (const auto& [key, value] : scan_locked(**store)) (*store)->remove(key.bytes());
    return;
  }
  auto theirs = other.handle_->lock();
  auto mine = handle_->lock();
  for (const auto& [key, value] : scan_locked(**theirs)) {
    const std::optional<BytesSlice> own = (*mine)->get(key.bytes());
    // A key that is missing here or holds another value is left alone: {a:1, b:2} against {a:1,
    // b:3} loses only a.
    if (own && *own == value) (*mine)->remove(key.bytes());
  }
}

void KvWrapper::retain_keys(const std::set<Bytes>& keys) const {
  auto store = handle_->lock();
  std::vector<BytesSlice> doomed;
  for (const auto& [key, value] : scan_locked(**store)) {
    const ByteView bytes = key.bytes();
    if (!keys.contains(Bytes(bytes.begin(), bytes.end()))) doomed.push_back(key);
  }
  for (const BytesSlice& key : doomed) (*store)->remove(key.bytes());
}

void KvWrapper::set_all(const std::vector<std::pair<Bytes, Bytes>>& pairs) const {
  auto store = handle_->lock();
  for (const auto& [key, value] : pairs) (*store)->set(key, BytesSlice::copy_from(value));
}

}  // namespace velkor::docengine
