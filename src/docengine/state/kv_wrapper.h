// A shared handle to one state key-value store: every call takes the
// store's mutex for that call alone. Copies share the store; clone_store
// makes an independent one. Thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "docengine/kv_store/kv_store.h"

namespace velkor::docengine {

class KvWrapper {
 public:
  // A new empty store: 4 KiB blocks, LZ4 compression.
  KvWrapper();
  explicit KvWrapper(KvStoreHandle handle) : handle_(std::move(handle)) {}

  std::optional<BytesSlice> get(ByteView key) const;
  void set(ByteView key, BytesSlice value) const;
  std::optional<BytesSlice> remove(ByteView key) const;
  bool contains_key(ByteView key) const;
  bool is_empty() const;
  BytesSlice export_all() const;
  // Checks every block; empty bytes change nothing.
  std::expected<void, std::string> import_all(BytesSlice bytes) const;
  KvWrapper clone_store() const;
  // Every pair in key order.
  std::vector<std::pair<BytesSlice, BytesSlice>> scan_all() const;
  // Removes every key whose value equals `other`'s value for it (all keys
  // when both share one store).
  void remove_same(const KvWrapper& other) const;
  // Removes every key not in `keys`.
  void retain_keys(const std::set<Bytes>& keys) const;
  // Sets every pair under one lock.
  void set_all(const std::vector<std::pair<Bytes, Bytes>>& pairs) const;

  const KvStoreHandle& handle() const { return handle_; }

 private:
  KvStoreHandle handle_;
};

}  // namespace velkor::docengine
