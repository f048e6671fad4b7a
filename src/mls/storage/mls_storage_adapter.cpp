/*
 * Carries the MLS library's storage operations to the backend. Write, read and remove pick the
 * namespace from the entry alone and the key name from the key object alone, so the two mappings
 * below fix where a stored value can be found again. Values pass as JSON text in buffers that are
 * wiped once used. A failure goes out through carry as a library error with the MlsError inside,
 * and adapter_error takes it out again on the far side of the library.
 */
#include "mls/storage/mls_storage_adapter.h"

#include <type_traits>
#include <variant>

#include "mls/storage/mls_namespaces.h"
#include "platform/base/internal_fault.h"
#include "platform/codec/hex.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/secret_bytes.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace velkor::mls {

namespace {

namespace lib = platform::mls;
using platform::json::Writer;

// The library kind is Storage even for a Deserialization error; the real kind survives only in the
// cause. The display text is taken first because the error is then moved into that cause.
lib::MlsLibError carry(MlsError error) {
  std::string text = error.display();
  return lib::MlsLibError(lib::MlsLibError::Kind::Storage, std::move(text), std::move(error));
}

// {"vec":[...]}: a byte string as its bytes in decimal.
void write_vec(Writer& out, ByteView bytes) {
  out.begin_object().key("vec").begin_array();
  for (std::uint8_t b : bytes) out.u64(b);
  out.end_array().end_object();
}

// Group ids and key package references share this shape, so equal bytes give equal backend keys;
// only the namespace keeps the two apart.
void write_group(Writer& out, ByteView group_id) {
  out.begin_object().key("value");
  write_vec(out, group_id);
  out.end_object();
}

// A host that reports a missing key as an error instead of as absent makes
// every group load fail (the list entries are normally absent); say so.
MlsStorageError explain_missing_key(MlsStorageError error) {
  // Only the text grows; the kind stays KeyNotFound for callers that test it.
  if (error.kind == MlsStorageError::Kind::KeyNotFound) {
    error.text += " (the MLS storage must answer a missing key with no value, not with an error)";
  }
  return error;
}

}  // namespace

// These names locate data already stored, so changing one makes the values under the old name
// unreachable. The switch has no default, and a value outside the listed entries ends in the
// throw.
std::string_view storage_namespace(lib::StorageEntry entry) {
  switch (entry) {
    case lib::StorageEntry::GroupState:
      return kNsLibGroupState;
    case lib::StorageEntry::Tree:
      return kNsTree;
    case lib::StorageEntry::GroupContext:
      return kNsGroupContext;
    case lib::StorageEntry::InterimTranscriptHash:
      return kNsInterimTranscriptHash;
    case lib::StorageEntry::ConfirmationTag:
      return kNsConfirmationTag;
    case lib::StorageEntry::EpochSecrets:
      return kNsGroupEpochSecrets;
    case lib::StorageEntry::OwnLeafIndex:
      return kNsOwnLeafIndex;
    case lib::StorageEntry::MessageSecrets:
      return kNsMessageSecrets;
    case lib::StorageEntry::ResumptionPskStore:
      return kNsResumptionPskStore;
    case lib::StorageEntry::JoinConfig:
      return kNsJoinConfig;
    case lib::StorageEntry::OwnLeafNodes:
      return kNsOwnLeafNodes;
    case lib::StorageEntry::QueuedProposals:
      return kNsQueuedProposals;
    case lib::StorageEntry::EpochKeyPairs:
      return kNsEpochKeyPairs;
    case lib::StorageEntry::KeyPackage:
      return kNsLibKeyPackage;
    case lib::StorageEntry::EncryptionKeyPair:
      return kNsEncryptionKeyPair;
    case lib::StorageEntry::Psk:
      return kNsPsk;
  }
  throw InternalFault("unknown MLS storage entry");
}

// The text is hashed into the backend key, so field names, nesting and field order must stay
// exactly as they are; any change loses the stored values.
std::string key_object_json(const lib::StorageKey& key) {
  Writer out;
  std::visit(
      [&out](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, lib::GroupKey>) {
          write_group(out, k.group_id);
        } else if constexpr (std::is_same_v<K, lib::KeyPackageRefKey>) {
          write_group(out, k.reference);
        } else if constexpr (std::is_same_v<K, lib::EncryptionKeyKey>) {
          out.begin_object().key("key");
          write_vec(out, k.public_key);
          out.end_object();
        } else if constexpr (std::is_same_v<K, lib::EpochKeyPairsKey>) {
          // Group id [97], epoch 3 and leaf 0 give
          // {"group_id":{"value":{"vec":[97]}},"epoch":3,"leaf_index":0}.
          out.begin_object().key("group_id");
          write_group(out, k.group_id);
          out.key("epoch").u64(k.epoch).key("leaf_index").u64(k.leaf_index).end_object();
        } else {
          // Takes whatever alternative is left, so a new key type without a psk_id fails to
          // compile here. A psk_id of [1,2] gives {"External":{"psk_id":{"vec":[1,2]}}}.
          out.begin_object().key("External").begin_object().key("psk_id");
          write_vec(out, k.psk_id);
          out.end_object().end_object();
        }
      },
      key);
  return out.take();
}

std::string storage_key(const lib::StorageKey& key) {
  platform::crypto::Sha256Digest digest = platform::crypto::sha256(as_bytes(key_object_json(key)));
  return platform::codec::hex_encode(digest);
}

// Returns a copy, since another thread may clear the map as soon as the lock is released. Entries
// never go stale, because the key depends on nothing but the group id.
std::string MlsStorageAdapter::backend_key(const lib::StorageKey& key) {
  // Bounded: a device holds few groups at once, and a miss only costs the hash.
  constexpr std::size_t kCachedGroupKeys = 64;
  const auto* group = std::get_if<lib::GroupKey>(&key);
  if (group == nullptr) return storage_key(key);
  std::lock_guard lock(group_keys_mutex_);
  if (auto found = group_keys_.find(group->group_id); found != group_keys_.end()) return found->second;
  // The whole map is dropped rather than one entry: with 64 groups held, a 65th clears them and is
  // then the only one cached.
  if (group_keys_.size() >= kCachedGroupKeys) group_keys_.clear();
  return group_keys_.emplace(group->group_id, storage_key(key)).first->second;
}

std::optional<MlsError> adapter_error(const lib::MlsLibError& error) {
  // The pointer form of any_cast gives null instead of throwing when the cause is empty or of
  // another type, which is how errors raised elsewhere end up as nullopt.
  if (const MlsError* carried = std::any_cast<MlsError>(&error.cause)) return *carried;
  return std::nullopt;
}

std::expected<void, lib::MlsLibError> MlsStorageAdapter::write(lib::StorageEntry entry, const lib::StorageKey& key,
                                                               const lib::JsonWritable& value) {
  std::string name = backend_key(key);
  Writer out;
  value.write_json(out);
  std::string text = out.take();
  // The result is kept and tested only after the wipe, so the JSON text is cleared when the store
  // fails too.
  auto stored = backend_->store(storage_namespace(entry), name, as_bytes(text));
  // Values hold secrets; the copy handed over is the backend's to protect.
  platform::crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  if (!stored) return std::unexpected(carry(MlsError::storage_error(stored.error())));
  return {};
}

std::expected<bool, lib::MlsLibError> MlsStorageAdapter::read(lib::StorageEntry entry, const lib::StorageKey& key,
                                                              lib::JsonReadable& value) {
  std::string name = backend_key(key);
  auto loaded = backend_->load(storage_namespace(entry), name);
  if (!loaded) return std::unexpected(carry(MlsError::storage_error(explain_missing_key(loaded.error()))));
  // An absent value is a normal answer, and the caller's object is left untouched.
  if (!loaded->has_value()) return false;
  auto parsed = platform::json::parse(as_text(**loaded));
  // Wiped before the parse result is tested, so malformed text is cleared as well. The parsed tree
  // is read after this point and so must not refer back into these bytes.
  platform::crypto::wipe(**loaded);
  if (!parsed) {
    return std::unexpected(carry(MlsError::with_text(MlsError::Kind::Deserialization, parsed.error().display())));
  }
  if (auto read = value.read_json(*parsed); !read) {
    return std::unexpected(carry(MlsError::with_text(MlsError::Kind::Deserialization, read.error().display())));
  }
  return true;
}

std::expected<void, lib::MlsLibError> MlsStorageAdapter::remove(lib::StorageEntry entry, const lib::StorageKey& key) {
  auto deleted = backend_->delete_key(storage_namespace(entry), backend_key(key));
  if (!deleted) return std::unexpected(carry(MlsError::storage_error(deleted.error())));
  return {};
}

}  // namespace velkor::mls
