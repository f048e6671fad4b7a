// Test-only StorageProvider: entries kept as JSON text in a map, so every
// value goes through its JSON form and back. Counts calls. Not thread-safe.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "platform/codec/hex.h"
#include "platform/json/reader.h"
#include "platform/mls/storage_provider.h"

namespace velkor::platform::mls::testing {

class MemoryStorage final : public StorageProvider {
 public:
  std::expected<void, MlsLibError> write(StorageEntry entry, const StorageKey& key,
                                         const JsonWritable& value) override {
    json::Writer out;
    value.write_json(out);
    // Writing to a slot that is already filled replaces the old text, so size() does not grow.
    entries_[slot(entry, key)] = out.take();
    ++writes;
    return {};
  }
  // Returns false for an absent entry and leaves value alone, true once value has been filled, and
  // Malformed if the stored text does not parse or value rejects it. The counter goes up before
  // the lookup, so misses count as reads too.
  std::expected<bool, MlsLibError> read(StorageEntry entry, const StorageKey& key, JsonReadable& value) override {
    ++reads;
    auto it = entries_.find(slot(entry, key));
    if (it == entries_.end()) return false;
    auto parsed = json::parse(it->second);
    if (!parsed) return std::unexpected(MlsLibError(MlsLibError::Kind::Malformed, parsed.error().display()));
    if (auto read = value.read_json(*parsed); !read) {
      return std::unexpected(MlsLibError(MlsLibError::Kind::Malformed, read.error().display()));
    }
    return true;
  }
  // Removing an absent entry also succeeds, and removals are not counted.
  std::expected<void, MlsLibError> remove(StorageEntry entry, const StorageKey& key) override {
    entries_.erase(slot(entry, key));
    return {};
  }

  std::size_t size() const { return entries_.size(); }
  bool contains(StorageEntry entry, const StorageKey& key) const { return entries_.contains(slot(entry, key)); }
  int reads = 0;
  int writes = 0;

 private:
  // The entry kind is part of the map key, so two kinds stored under the same group id do not
  // overwrite each other.
  static std::pair<int, std::string> slot(StorageEntry entry, const StorageKey& key) {
    std::string text = std::visit(
        [](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, EpochKeyPairsKey>) {
            // The slashes keep the numbers apart: for group id byte 01, epoch 1 with leaf 23 gives
            // "01/1/23" and epoch 12 with leaf 3 gives "01/12/3". Without them both would be
            // "01123".
            return codec::hex_encode(k.group_id) + "/" + std::to_string(k.epoch) + "/" + std::to_string(k.leaf_index);
          } else if constexpr (std::is_same_v<K, GroupKey>) {
            return codec::hex_encode(k.group_id);
          } else if constexpr (std::is_same_v<K, KeyPackageRefKey>) {
            return codec::hex_encode(k.reference);
          } else if constexpr (std::is_same_v<K, EncryptionKeyKey>) {
            return codec::hex_encode(k.public_key);
          } else {
            // This branch takes whatever key type is left, so a new alternative without a psk_id
            // member fails to compile here until it gets its own branch.
            return codec::hex_encode(k.psk_id);
          }
        },
        key);
    return {static_cast<int>(entry), std::move(text)};
  }

  std::map<std::pair<int, std::string>, std::string> entries_;
};

}  // namespace velkor::platform::mls::testing
