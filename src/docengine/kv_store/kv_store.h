// The byte-keyed store interface of the document engine and the handle that
// shares a store: a reference-counted engine mutex ("mutex" kind) around
// one store. Every holder locks the handle around each call.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "docengine/common/bytes_slice.h"
#include "docengine/common/engine_lock.h"
#include "docengine/kv_store/key_bound.h"
#include "docengine/kv_store/kv_iter.h"
#include "platform/base/bytes.h"

namespace velkor::docengine {

class KvStore;
using KvStoreHandle = std::shared_ptr<EngineMutex<std::unique_ptr<KvStore>>>;

KvStoreHandle make_kv_store_handle(std::unique_ptr<KvStore> store);

// Keys are non-empty byte strings in byte-wise order; an empty value marks
// a removed key and reads as absent.
class KvStore {
 public:
  virtual ~KvStore() = default;

  virtual std::string debug_string() const = 0;
  virtual std::optional<BytesSlice> get(ByteView key) const = 0;
  // An empty value records a removal; an empty key is ignored.
  virtual void set(ByteView key, BytesSlice value) = 0;
  // Writes `value` and answers true when the live value equals `expected`
  // (both absent, or equal bytes); otherwise changes nothing.
  virtual bool compare_and_swap(ByteView key, std::optional<BytesSlice> expected, BytesSlice value) = 0;
  // Records a removal; answers the value live before.
  virtual std::optional<BytesSlice> remove(ByteView key) = 0;
  virtual bool contains_key(ByteView key) const = 0;
  // The live entries in range. REQUIRES: start not after end, and not both
  // excluded on one key. The iterator reads the store in place.
  virtual std::unique_ptr<KvIterator> scan(const KeyBound& start, const KeyBound& end) const = 0;
  virtual std::size_t len() const = 0;
  virtual bool is_empty() const = 0;
  // Bytes held: pending keys and values plus whole table bytes.
  virtual std::size_t size() const = 0;
  // The live content as one sorted table; empty when there is nothing.
  virtual BytesSlice export_all() = 0;
  // Adds a table (checking its block checksums); the error is the text of
  // the engine error the parser gave.
  virtual std::expected<void, std::string> import_all(BytesSlice bytes) = 0;
  virtual std::expected<void, std::string> import_all_unchecked(BytesSlice bytes) = 0;
  virtual KvStoreHandle clone_store() const = 0;
};

}  // namespace velkor::docengine
