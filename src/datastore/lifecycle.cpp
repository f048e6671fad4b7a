// Documents and spaces appearing and disappearing: create, local delete,
// replicated removal with a removal floor (the floor is written before any
// content is deleted, the index after), wipe, listings and the raw export.
#include <set>

#include <fmt/format.h>

#include "datastore/data_names.h"
#include "datastore/data_store.h"
#include "datastore/record_keys.h"
#include "datastore/version_encoding.h"
#include "platform/codec/base64.h"
#include "platform/log/log.h"
#include "protocol/protocol_event.h"

namespace velkor::datastore {
namespace {

using platform::log::field;
using protocol::ProtocolError;

// Keeps three things in step as documents come and go: the cached open documents, the in-memory
// space index and the stored records. Create, delete, remove and list calls on a named space start
// with enter_space, so later steps can rely on checked names and a loaded index. Both replicated
// removals run remove_document for each held document, persist the index once and then offer the
// change to peers. Records that could not be deleted do not stop a removal; they are reported as
// an error at the end.
constexpr std::string_view kFlushBeforeRemoval =
    "Could not flush before removing; the floor is taken from the version held in memory";

// The wording tells the caller that the removal itself stands: when this text is built the floor
// is recorded and only leftover records remain.
std::string not_every_record(std::string_view space, std::string_view doc, std::string_view error) {
  return fmt::format("document {}/{} is removed, but not every record could be deleted: {}", space, doc, error);
}

}  // namespace

// Names are checked before storage is resolved, so a bad name fails without touching storage.
// Success means load_space_index has succeeded for this space.
std::expected<DataStorage, ProtocolError> DataStore::enter_space(std::string_view space,
                                                                 std::optional<std::string_view> doc) {
  if (auto named = validate_space_name(space); !named) return std::unexpected(named.error().into_protocol_error());
  if (doc) {
    if (auto named = validate_data_name(*doc); !named) return std::unexpected(named.error().into_protocol_error());
  }
  auto storage = resolve_storage();
  if (!storage) return std::unexpected(std::move(storage.error()));
  if (auto loaded = load_space_index(*storage, space); !loaded) return std::unexpected(std::move(loaded.error()));
  return storage;
}

DataStore::Result DataStore::create_doc(std::string_view space, std::string_view doc) {
  auto storage = enter_space(space, doc);
  if (!storage) return std::unexpected(std::move(storage.error()));
  // A failure to revive or open returns before list_document, so the index does not gain a
  // document that could not be opened.
  if (auto revived = revive_document(*storage, space, doc); !revived) return revived;
  if (auto opened = open_document(*storage, space, doc); !opened) return opened;
  // The cached entry is dereferenced without a check, so this has to follow a successful open
  // directly, with no step between that could drop the entry.
  list_document(space, doc, *cached_document(space, doc));
  return persist_space_index(*storage, space);
}

DataStore::Result DataStore::delete_doc(std::string_view space, std::string_view doc) {
  auto storage = enter_space(space, doc);
  if (!storage) return std::unexpected(std::move(storage.error()));
  close_document(space, doc);
  // The deletion error is held back so that the document still leaves the index and the index is
  // persisted. No floor is recorded on this path, unlike in remove_document.
  const std::optional<std::string> deletion = delete_doc_records(*storage, space, doc, std::nullopt);
  if (auto indexed = space_index_.find(space); indexed != space_index_.end()) {
    indexed->second.docs.erase(std::string(doc));
  }
  if (auto persisted = persist_space_index(*storage, space); !persisted) return persisted;
  if (deletion) {
    return std::unexpected(ProtocolError::internal(
        fmt::format("failed to delete every record of document {}/{}: {}", space, doc, *deletion)));
  }
  return {};
}

// Held means listed in the loaded index and not marked as removed. Removing a document a second
// time therefore ends as a success, without recording another floor or raising another event.
bool DataStore::holds_document(std::string_view space, std::string_view doc) const {
  if (is_removed(space, doc)) return false;
  if (auto indexed = space_index_.find(space); indexed != space_index_.end() && indexed->second.docs.contains(std::string(doc))) {
    return true;
  }
  platform::log::debug(kDataLogTarget, "Nothing to remove: this device does not hold the document",
                       {field("space", space), field("doc", doc)});
  return false;
}

std::expected<std::string, ProtocolError> DataStore::encoded_doc_version(const DataStorage& storage,
                                                                         std::string_view space,
                                                                         std::string_view doc) {
  // Going through open_document first lets a document that is not in memory yet give its version
  // too. The base64 text is the form in which DocMeta takes the floor.
  if (auto opened = open_document(storage, space, doc); !opened) return std::unexpected(std::move(opened.error()));
  CachedDocument* entry = cached_document(space, doc);
  if (entry == nullptr) return std::unexpected(ProtocolError::internal("document vanished after open"));
  return platform::codec::base64_standard(entry->handle.encoded_current_version());
}

// The result has two layers. An outer error means the work stopped before the document was closed
// or its records deleted; an inner string means the removal went through but some records remain.
// The index entry is erased in memory only, so the caller has to persist the index afterwards.
std::expected<std::optional<std::string>, ProtocolError> DataStore::remove_document(
    const DataStorage& storage, std::string_view space, std::string_view doc,
    std::optional<std::span<const std::string>> delta_keys) {
  auto version = encoded_doc_version(storage, space, doc);
  if (!version) return std::unexpected(std::move(version.error()));
  std::string floor = std::move(*version);
  // A floor from an earlier removal is merged in, so the new one does not fall behind it: {A:5}
  // from before and a current version of {B:2} give {A:5, B:2}. The earlier floor is already in
  // byte form, while the current version has to be decoded from base64 for the merge.
  if (std::optional<Bytes> earlier = cached_removal_floor(space, doc)) {
    auto current = platform::codec::base64_decode(floor);
    if (!current) {
      return std::unexpected(ProtocolError::serialization("undecodable document version: " + current.error().message));
    }
    auto merged = merge_encoded_versions(*current, *earlier);
    if (!merged) return std::unexpected(merged.error().into_protocol_error());
    floor = platform::codec::base64_standard(*merged);
  }
  // If the floor cannot be recorded, the document stays open and its records stay in place, so the
  // removal can be tried again. Deleting first could lose the content with no floor to show that
  // it was removed.
  if (auto recorded = record_removal(storage, space, doc, DocMeta{std::move(floor), false}); !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  close_document(space, doc);
  std::optional<std::string> deletion = delete_doc_records(storage, space, doc, delta_keys);
  if (auto indexed = space_index_.find(space); indexed != space_index_.end()) {
    indexed->second.docs.erase(std::string(doc));
  }
  // Raised even when some records could not be deleted, since the recorded floor already makes the
  // document count as removed.
  port_.raise_data_event(protocol::ProtocolEvent::DataDocRemoved{
      .space_id = std::string(space), .doc_id = std::string(doc), .by = protocol::DocRemovalOrigin::Local});
  return deletion;
}

DataStore::Result DataStore::remove_doc(std::string_view space, std::string_view doc) {
  auto storage = enter_space(space, doc);
  if (!storage) return std::unexpected(std::move(storage.error()));
  if (!holds_document(space, doc)) return {};
  // A failed flush does not stop the removal, because encoded_doc_version reads the version from
  // the open document and not from what was stored.
  if (auto flushed = flush_document(space, doc); !flushed) {
    platform::log::debug(kDataLogTarget, std::string(kFlushBeforeRemoval),
                         {field("space", space), field("doc", doc), field("error", flushed.error().display())});
  }
  auto removed = remove_document(*storage, space, doc, std::nullopt);
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (auto persisted = persist_space_index(*storage, space); !persisted) return persisted;
  // The offer comes before leftover records are reported, so an incomplete deletion on this device
  // does not hold the removal back from peers.
  port_.push_or_offer_data(space, std::nullopt, "document_removed");
  if (*removed) return std::unexpected(ProtocolError::internal(not_every_record(space, doc, **removed)));
  return {};
}

DataStore::Result DataStore::remove_space(std::string_view space) {
  auto storage = enter_space(space, std::nullopt);
  if (!storage) return std::unexpected(std::move(storage.error()));
  // list_docs returns a copy, so remove_document can erase names from the index set while the
  // loops below run.
  auto listed = list_docs(space);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<std::string> held;
  for (std::string& doc : *listed) {
    if (holds_document(space, doc)) held.push_back(std::move(doc));
  }
  if (held.empty()) return {};
  // All flushes come before the delta log is listed, because a flush may add delta records that a
  // listing taken earlier would miss.
  for (const std::string& doc : held) {
    if (auto flushed = flush_document(space, doc); !flushed) {
      platform::log::debug(kDataLogTarget, std::string(kFlushBeforeRemoval),
                           {field("space", space), field("doc", doc), field("error", flushed.error().display())});
    }
  }
  // One listing serves all documents: removing 200 of them lists the delta log once, not 200
  // times. If it fails, each removal gets no keys and falls back to its own listing.
  std::optional<std::vector<std::string>> delta_keys;
  if (auto keys = storage->list_keys(kDeltaLogCategory)) {
    delta_keys = std::move(*keys);
  } else {
    platform::log::warn(kDataLogTarget, "Could not list the delta log once for the space; listing per document",
                        {field("space", space), field("error", keys.error().display())});
  }
  std::optional<ProtocolError> first_failure;
  for (const std::string& doc : held) {
    std::optional<std::span<const std::string>> keys;
    // The span only borrows delta_keys, which has to stay unchanged until the loop ends.
    if (delta_keys) keys = *delta_keys;
    auto removed = remove_document(*storage, space, doc, keys);
    // Checked after the removal, so the remaining documents are still removed once one has failed;
    // only the first failure is kept for the caller.
    if (first_failure) continue;
    if (!removed) {
      first_failure = std::move(removed.error());
    } else if (*removed) {
      first_failure = ProtocolError::internal(not_every_record(space, doc, **removed));
    }
  }
  // Persisted after a failure as well, since the documents that were removed have already left the
  // index in memory.
  if (auto persisted = persist_space_index(*storage, space); !persisted && !first_failure) {
    first_failure = std::move(persisted.error());
  }
  port_.push_or_offer_data(space, std::nullopt, "space_removed");
  if (first_failure) return std::unexpected(std::move(*first_failure));
  return {};
}

DataStore::Result DataStore::wipe_all() {
  protocol::SharedProtocolStateStorage shared = data_storage_ ? data_storage_ : port_.data_fallback_storage();
  if (!shared) return {};
  const DataStorage storage(std::move(shared), port_.data_record_key());
  open_documents_.clear();
  // This pointer must not outlive the documents just cleared, so both are reset together.
  last_entered_.entry = nullptr;
  space_index_.clear();
  removal_records_.clear();
  port_.forget_sync_state();
  std::optional<std::string> first_error;
  if (auto erased = port_.erase_data_custody(); !erased) first_error = erased.error().display();
  // An error is noted and the sweep goes on, so one category or record that fails does not keep
  // the others from being deleted.
  for (std::string_view category :
       {kDocsCategory, kDeltaLogCategory, kSpacesCategory, kSyncCategory, kDocMetaCategory}) {
    auto keys = storage.list_keys(category);
    if (!keys) {
      protocol::keep_first_error(first_error, std::move(keys.error()));
      continue;
    }
    for (const std::string& key : *keys) {
      if (auto deleted = storage.delete_record(category, key); !deleted) {
        protocol::keep_first_error(first_error, std::move(deleted.error()));
      }
    }
  }
  if (first_error) return std::unexpected(ProtocolError::internal("failed to delete every data record: " + *first_error));
  return {};
}

std::expected<std::vector<std::string>, ProtocolError> DataStore::list_docs(std::string_view space) {
  auto storage = enter_space(space, std::nullopt);
  if (!storage) return std::unexpected(std::move(storage.error()));
  // The lookup result is used without a check, which relies on load_space_index leaving an entry
  // even for a space with no documents. The set gives the names sorted and without duplicates.
  const std::set<std::string>& docs = space_index_.find(space)->second.docs;
  return std::vector<std::string>(docs.begin(), docs.end());
}

std::expected<std::vector<std::string>, ProtocolError> DataStore::list_spaces() {
  auto storage = resolve_storage();
  if (!storage) return std::unexpected(std::move(storage.error()));
  std::set<std::string> spaces;
  // A space may show up in just one category, for example with only a removal record left, so the
  // keys of all four are merged. A listing that fails ends the call, since a partial answer would
  // look complete.
  for (std::string_view category : {kSpacesCategory, kDocsCategory, kDeltaLogCategory, kDocMetaCategory}) {
    auto keys = storage->list_keys(category);
    if (!keys) {
      return std::unexpected(ProtocolError::internal("failed to list the data spaces: " + keys.error().display()));
    }
    for (const std::string& key : *keys) {
      std::string space = key.substr(0, key.find('/'));
      if (!space.empty()) spaces.insert(std::move(space));
    }
  }
  // A space only read so far is loaded but holds nothing.
  for (const auto& [space, record] : space_index_) {
    if (!record.docs.empty()) spaces.insert(space);
  }
  return std::vector<std::string>(spaces.begin(), spaces.end());
}

std::expected<Bytes, ProtocolError> DataStore::export_raw(std::string_view space, std::string_view doc) {
  auto entry = enter_document(space, doc);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // The full snapshot keeps the edit history that a compacted one drops.
  auto snapshot = (*entry)->handle.export_full_snapshot();
  if (!snapshot) return std::unexpected(snapshot.error().into_protocol_error());
  return std::move(*snapshot);
}

}  // namespace velkor::datastore
