// A key-value store that counts the calls reaching the store it wraps.
#pragma once

#include <memory>

#include "docengine/kv_store/kv_store.h"

namespace velkor::docengine::testing {

// Owns the wrapped store, forwards every call to it, and first raises a shared counter for those
// that read, write or scan entries. Installing it through wrap replaces the store behind an
// existing handle, so users of that handle are counted from then on without any change on their
// side. The counts are shared between the wrapper and the test, which reads them after the work
// under test.
class CountingKv final : public KvStore {
 public:
  struct Counts {
    int reads = 0;   // get, contains_key, scan
    int writes = 0;  // set, compare_and_swap, remove
  };

  CountingKv(std::unique_ptr<KvStore> inner, std::shared_ptr<Counts> counts)
      : inner_(std::move(inner)), counts_(std::move(counts)) {}

  // Puts a counting wrapper around the store behind `handle`.
  static std::shared_ptr<Counts> wrap(const KvStoreHandle& handle) {
    auto counts = std::make_shared<Counts>();
    // The lock is held across the whole swap, so no other user of the handle meets it while the
    // old store is moved out.
    auto guard = handle->lock();
    *guard = std::make_unique<CountingKv>(std::move(*guard), counts);
    return counts;
  }

  std::string debug_string() const override { return inner_->debug_string(); }
  std::optional<BytesSlice> get(ByteView key) const override {
    // Allowed in a const method because the counter lives behind a pointer, which the method
    // leaves unchanged.
    ++counts_->reads;
    return inner_->get(key);
  }
  void set(ByteView key, BytesSlice value) override {
    ++counts_->writes;
    inner_->set(key, std::move(value));
  }
  bool compare_and_swap(ByteView key, std::optional<BytesSlice> expected, BytesSlice value) override {
    ++counts_->writes;
    return inner_->compare_and_swap(key, std::move(expected), std::move(value));
  }
  std::optional<BytesSlice> remove(ByteView key) override {
    ++counts_->writes;
    return inner_->remove(key);
  }
  bool contains_key(ByteView key) const override {
    ++counts_->reads;
    return inner_->contains_key(key);
  }
  std::unique_ptr<KvIterator> scan(const KeyBound& start, const KeyBound& end) const override {
    // A scan counts once, however many entries its iterator goes on to yield.
    ++counts_->reads;
    return inner_->scan(start, end);
  }
  std::size_t len() const override { return inner_->len(); }
  bool is_empty() const override { return inner_->is_empty(); }
  std::size_t size() const override { return inner_->size(); }
  BytesSlice export_all() override { return inner_->export_all(); }
  std::expected<void, std::string> import_all(BytesSlice bytes) override { return inner_->import_all(std::move(bytes)); }
  std::expected<void, std::string> import_all_unchecked(BytesSlice bytes) override {
    return inner_->import_all_unchecked(std::move(bytes));
  }
  // The clone comes from the inner store without a wrapper, so calls on it are not counted.
  KvStoreHandle clone_store() const override { return inner_->clone_store(); }

 private:
  std::unique_ptr<KvStore> inner_;
  std::shared_ptr<Counts> counts_;
};

}  // namespace velkor::docengine::testing
