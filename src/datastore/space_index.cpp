// The space index and removal records: loading a space once (rebuilding
// its index from the record keys and finishing removals a previous run
// left half done), writing both records, and the removal questions.
#include <span>
#include <utility>

#include <fmt/format.h>

#include "datastore/data_store.h"
#include "datastore/record_keys.h"
#include "platform/codec/base64.h"
#include "platform/log/log.h"

namespace velkor::datastore {
namespace {

using platform::log::field;
using protocol::ProtocolError;

// The text of a record as read: none for absent, dropped or unavailable.
std::expected<std::optional<std::string>, protocol::StateStoreError> read_text(const DataStorage& storage,
                                                                               std::string_view category,
                                                                               std::string_view key) {
  auto read = storage.read(category, key);
  if (!read) return std::unexpected(std::move(read.error()));
  Bytes* value = read->value();
  // Absence is a successful read with an empty optional, which callers must tell apart from a
  // failed one.
  if (value == nullptr) return std::nullopt;
  return std::optional<std::string>(std::string(value->begin(), value->end()));
}

// Document names under "space/" in a category's keys: up to the next "/".
void add_listed_names(std::span<const std::string> keys, std::string_view space, std::set<std::string>& names) {
  const std::string prefix = fmt::format("{}/", space);
  for (const std::string& key : keys) {
    if (!key.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(key).substr(prefix.size());
    // For a snapshot key such as "s/notes" there is no further slash, so find returns npos and the
    // whole rest is the name. For "s/notes/000000000000001a" it stops at "notes". The set merges
    // the repeats that many delta records give.
    rest = rest.substr(0, rest.find('/'));
    if (!rest.empty()) names.emplace(rest);
  }
}

// The keys a space is rebuilt from: snapshots, delta records, removal
// records; the first listing the storage fails.
struct SpaceKeys {
  std::vector<std::string> docs;
  std::vector<std::string> deltas;
  std::vector<std::string> removals;
};
std::expected<SpaceKeys, protocol::StateStoreError> list_space_keys(const DataStorage& storage) {
  SpaceKeys keys;
  // Each category is paired with the list it fills. A failure leaves at once, so a caller gets all
  // three listings or none.
  for (auto [category, listed] : {std::pair{kDocsCategory, &keys.docs}, std::pair{kDeltaLogCategory, &keys.deltas},
                                  std::pair{kDocMetaCategory, &keys.removals}}) {
    auto found = storage.list_keys(category);
    if (!found) return std::unexpected(std::move(found.error()));
    *listed = std::move(*found);
  }
  return keys;
}

}  // namespace

// Builds the space's index from its stored record and the record keys, reads its removal records,
// and then finishes interrupted deletions. A space already in space_index_ returns at once, so the
// work is done once per space.
DataStore::Result DataStore::load_space_index(const DataStorage& storage, std::string_view space) {
  if (space_index_.contains(space)) return {};
  // A space loaded without what it could not list would stay so for the
  // run: documents missing from its index, removals forgotten (a name
  // created again would not revive its record, and the next load would
  // finish the removal over the new content). Nothing is kept; the next
  // operation loads it again.
  auto keys = list_space_keys(storage);
  if (!keys) {
    return std::unexpected(ProtocolError::internal(
        fmt::format("failed to list the records of data space {}: {}", space, keys.error().display())));
  }
  SpaceRecord record;
  auto stored = read_text(storage, kSpacesCategory, space);
  // Unlike a failed listing, a failed or unreadable index does not stop the load: the names found
  // in the keys below are enough to build one.
  if (!stored) {
    platform::log::warn(kDataLogTarget, "Failed to read data space index",
                        {field("space", space), field("error", stored.error().display())});
  } else if (*stored) {
    auto parsed = SpaceRecord::from_json(**stored);
    if (parsed) {
      record = std::move(*parsed);
    } else {
      platform::log::warn(kDataLogTarget, "Unreadable data space index; rebuilding from records",
                          {field("space", space), field("error", parsed.error().display())});
    }
  }
  // Names from the keys are added to those in the stored index, and nothing is taken out for lack
  // of records. This picks up a document whose records were written but whose index was not.
  add_listed_names(keys->docs, space, record.docs);
  add_listed_names(keys->deltas, space, record.docs);

  std::vector<std::string> interrupted;
  const std::string prefix = fmt::format("{}/", space);
  for (const std::string& key : keys->removals) {
    if (!key.starts_with(prefix)) continue;
    const std::string doc = key.substr(prefix.size());
    // Removal records use the "space/doc" form, so an empty name or a further slash marks a key
    // that is not one of them.
    if (doc.empty() || doc.find('/') != std::string::npos) continue;
    auto text = read_text(storage, kDocMetaCategory, key);
    if (!text) {
      platform::log::warn(kDataLogTarget, "Failed to read a document removal record",
                          {field("space", space), field("doc", doc), field("error", text.error().display())});
      // One bad record is passed over so that it does not block the whole space. Its document
      // stays listed and counts as having no removal record.
      continue;
    }
    // The key was listed but the read finds no value, so there is no removal to take over.
    if (!*text) continue;
    auto meta = DocMeta::from_json(**text);
    if (!meta) {
      platform::log::warn(kDataLogTarget, "Unreadable document removal record",
                          {field("space", space), field("doc", doc), field("error", meta.error().display())});
      continue;
    }
    // A dead record for a name that is still listed means the deletion stopped half way. erase
    // returns 1 for such a name, which takes it off the index and queues it for deletion. For a
    // finished removal it returns 0 and nothing is queued.
    if (!meta->alive && record.docs.erase(doc) > 0) interrupted.push_back(doc);
    // Must come after the test of `alive` above, since it moves the record away. Live records are
    // kept as well, because their floors still matter for later imports.
    removal_records_.insert_or_assign(DocKey(space, doc), std::move(*meta));
  }
  // The index goes in before the deletions, so the space counts as loaded whatever they return. It
  // changes memory only; persist_space_index writes it.
  space_index_.emplace(std::string(space), std::move(record));
  for (const std::string& doc : interrupted) {
    platform::log::debug(kDataLogTarget, "Finishing a removal a previous run did not complete",
                         {field("space", space), field("doc", doc)});
    (void)delete_doc_records(storage, space, doc, std::nullopt);
  }
  return {};
}

// Adds the document to the index in memory once, with `listed` sparing later calls the lookup. The
// stored index changes only when the caller runs persist_space_index.
void DataStore::list_document(std::string_view space, std::string_view doc, CachedDocument& entry) {
  if (entry.listed) return;
  if (auto indexed = space_index_.find(space); indexed != space_index_.end()) indexed->second.docs.emplace(doc);
  entry.listed = true;
}

DataStore::Result DataStore::persist_space_index(const DataStorage& storage, std::string_view space) {
  auto it = space_index_.find(space);
  // A space that was not loaded has no index to write, and this counts as success. Writing an
  // empty one could replace a stored index that is still good.
  if (it == space_index_.end()) return {};
  const std::string text = it->second.to_json();
  if (auto stored = storage.store(kSpacesCategory, space, as_bytes(text)); !stored) {
    return std::unexpected(ProtocolError::internal("failed to persist data space index: " + stored.error().display()));
  }
  return {};
}

// Writes the storage side only. record_removal is what keeps removal_records_ in step with it.
DataStore::Result DataStore::write_doc_meta(const DataStorage& storage, std::string_view space, std::string_view doc,
                                            const DocMeta& meta) {
  const std::string text = meta.to_json();
  if (auto stored = storage.store(kDocMetaCategory, doc_key(space, doc), as_bytes(text)); !stored) {
    return std::unexpected(ProtocolError::internal(
        fmt::format("failed to record the removal of {}/{}: {}", space, doc, stored.error().display())));
  }
  return {};
}

DataStore::Result DataStore::record_removal(const DataStorage& storage, std::string_view space, std::string_view doc,
                                            DocMeta meta) {
  // Storage comes first, so a failed write leaves the cached record as it was and memory does not
  // claim a removal that would be forgotten on the next run.
  if (auto written = write_doc_meta(storage, space, doc, meta); !written) return written;
  removal_records_.insert_or_assign(DocKey(space, doc), std::move(meta));
  return {};
}

// Marks a removed name as alive again when it is used anew. Without a record, or with one already
// alive, there is nothing to write.
DataStore::Result DataStore::revive_document(const DataStorage& storage, std::string_view space,
                                             std::string_view doc) {
  auto it = removal_records_.find(DocKey(space, doc));
  if (it == removal_records_.end() || it->second.alive) return {};
  // The floor is kept, since old copies of the removed content may still arrive from peers and
  // import_remote_change needs it to shed them. It is copied into a new DocMeta because
  // record_removal then overwrites the record `it` points to.
  return record_removal(storage, space, doc, DocMeta{it->second.gone, true});
}

// A record alone does not mean removed: a revived or kept document has one too, with `alive` set.
bool DataStore::is_removed(std::string_view space, std::string_view doc) const {
  auto it = removal_records_.find(DocKey(space, doc));
  return it != removal_records_.end() && !it->second.alive;
}

// Returns the floor whatever the alive mark says, since both dead and revived names need it. It
// reads only the cache, so the space must be loaded first or the answer is empty.
std::optional<Bytes> DataStore::cached_removal_floor(std::string_view space, std::string_view doc) const {
  auto it = removal_records_.find(DocKey(space, doc));
  if (it == removal_records_.end()) return std::nullopt;
  auto floor = platform::codec::base64_decode(it->second.gone);
  if (!floor) {
    platform::log::warn(kDataLogTarget, "Undecodable removal floor; treating the document as never removed",
                        {field("space", space), field("doc", doc), field("error", floor.error().message)});
    // An undecodable floor gives the same answer as no record, so callers go on without a floor
    // instead of failing.
    return std::nullopt;
  }
  return std::move(*floor);
}

// The form for callers that may not have loaded the space: it loads the index first and then asks
// the cache. With no storage the answer is an empty floor, while a failed load is an error.
std::expected<std::optional<Bytes>, ProtocolError> DataStore::doc_removal_floor(std::string_view space,
                                                                               std::string_view doc) {
  auto storage = resolve_storage();
  if (!storage) return std::nullopt;
  if (auto loaded = load_space_index(*storage, space); !loaded) return std::unexpected(std::move(loaded.error()));
  return cached_removal_floor(space, doc);
}

}  // namespace velkor::datastore
