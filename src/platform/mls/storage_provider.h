// The storage interface through which the MLS implementation keeps every
// piece of group and key-package state: one call per entry, keyed by a
// typed key object, with values that write and read themselves as JSON.
// The implementation keeps no group in memory between calls. Interface;
// implementations define their own thread-safety.
#pragma once

#include <cstdint>
#include <expected>
#include <variant>

#include "platform/base/bytes.h"
#include "platform/json/json_error.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/mls/mls_lib_error.h"

namespace velkor::platform::mls {

// What is stored; the key kind each entry uses is given beside it.
enum class StorageEntry : std::uint8_t {
  GroupState,             // GroupKey: "Operational", "Inactive" or {"PendingCommit":{"Member":...}}
  Tree,                   // GroupKey
  GroupContext,           // GroupKey
  InterimTranscriptHash,  // GroupKey
  ConfirmationTag,        // GroupKey
  EpochSecrets,           // GroupKey
  OwnLeafIndex,           // GroupKey: a bare JSON number
  MessageSecrets,         // GroupKey
  ResumptionPskStore,     // GroupKey
  JoinConfig,             // GroupKey
  OwnLeafNodes,           // GroupKey: a list, absent reads as empty
  QueuedProposals,        // GroupKey: a list of [reference, proposal] pairs, absent reads as empty
  EpochKeyPairs,          // EpochKeyPairsKey: a list, absent reads as empty
  KeyPackage,             // KeyPackageRefKey: a key package with its private keys
  EncryptionKeyPair,      // EncryptionKeyKey
  Psk,                    // ExternalPskKey
};

struct GroupKey {
  Bytes group_id;
};
struct KeyPackageRefKey {
  Bytes reference;
};
struct EncryptionKeyKey {
  Bytes public_key;
};
struct EpochKeyPairsKey {
  Bytes group_id;
  std::uint64_t epoch = 0;
  std::uint32_t leaf_index = 0;
};
struct ExternalPskKey {
  Bytes psk_id;
};
using StorageKey = std::variant<GroupKey, KeyPackageRefKey, EncryptionKeyKey, EpochKeyPairsKey, ExternalPskKey>;

class JsonWritable {
 public:
  virtual void write_json(json::Writer& out) const = 0;

 protected:
  ~JsonWritable() = default;
};

class JsonReadable {
 public:
  // Custom, Type or MissingField errors for a value of the wrong shape.
  virtual std::expected<void, json::JsonError> read_json(const json::Value& in) = 0;

 protected:
  ~JsonReadable() = default;
};

class StorageProvider {
 public:
  virtual ~StorageProvider() = default;
  virtual std::expected<void, MlsLibError> write(StorageEntry entry, const StorageKey& key,
                                                 const JsonWritable& value) = 0;
  // False when nothing is stored; `value` is filled otherwise.
  virtual std::expected<bool, MlsLibError> read(StorageEntry entry, const StorageKey& key, JsonReadable& value) = 0;
  // Removing an absent entry succeeds.
  virtual std::expected<void, MlsLibError> remove(StorageEntry entry, const StorageKey& key) = 0;
};

}  // namespace velkor::platform::mls
