// The thirteen document operations the host calls: the opening steps in
// their fixed order (space name, document name, enabled, storage, open),
// the over-cap refusal of the four growing edits, then one bridge step; an
// edit that went through lists its document.
#include "datastore/data_names.h"
#include "datastore/data_store.h"

namespace velkor::datastore {
namespace {

using protocol::ProtocolError;

// Carries a result from the engine's error type to the core one. The value is moved out of the
// by-value parameter, so move-only and large values are not copied.
template <typename T>
std::expected<T, ProtocolError> converted(std::expected<T, DataError> result) {
  if (!result) return std::unexpected(result.error().into_protocol_error());
  return std::move(*result);
}

// An edit the engine took makes the document exist; a refused one leaves
// it as it was.
DataStore::Result edit_done(DataStore& store, std::string_view space, std::string_view doc, CachedDocument& entry,
                            std::expected<void, DataError> result) {
  // The edit has already run by the time this body starts, because its result is passed in as an
  // argument. Returning here on failure keeps a refused edit from reaching list_document.
  if (!result) return std::unexpected(result.error().into_protocol_error());
  store.list_document(space, doc, entry);
  return {};
}

}  // namespace

// The enabled test comes first, so a disabled layer reports that even when it also has no storage.
// The store's own data_storage_ wins over the port's fallback, which is asked only when the former
// is null. The returned DataStorage keeps its share of the storage but only points at the port's
// record key, so the key slot must outlive it.
std::expected<DataStorage, ProtocolError> DataStore::resolve_storage() {
  if (!enabled_) return std::unexpected(ProtocolError::data_layer_disabled());
  protocol::SharedProtocolStateStorage storage = data_storage_ ? data_storage_ : port_.data_fallback_storage();
  if (!storage) return std::unexpected(ProtocolError::data_layer_no_storage());
  return DataStorage(std::move(storage), port_.data_record_key());
}

// Looks up without opening: null means the document is not open. The pointer goes straight into
// open_documents_ and is kept in last_entered_ between calls, so entries must keep their address
// while they are open.
CachedDocument* DataStore::cached_document(std::string_view space, std::string_view doc) {
  auto it = open_documents_.find(DocKey(space, doc));
  return it == open_documents_.end() ? nullptr : &it->second;
}

// Every operation starts here. A call for the same document as the previous one takes the short
// path through last_entered_ and skips the name checks, the enabled check and the open; another
// document runs all the steps and then replaces the remembered one.
std::expected<CachedDocument*, ProtocolError> DataStore::enter_document(std::string_view space,
                                                                        std::string_view doc) {
  // close_document clears only the pointer and leaves the two names in place, so the null test is
  // what rejects a forgotten entry; matching names alone prove nothing.
  if (last_entered_.entry != nullptr && last_entered_.space == space && last_entered_.doc == doc) {
    // Its names passed and the layer was on when it was opened; only the
    // storage can have gone since.
    if (!data_storage_ && !port_.data_fallback_storage()) {
      return std::unexpected(ProtocolError::data_layer_no_storage());
    }
    return last_entered_.entry;
  }
  // The names are checked before the storage is resolved, so a bad name is reported as such even
  // while the layer is disabled.
  if (auto named = validate_space_name(space); !named) return std::unexpected(named.error().into_protocol_error());
  if (auto named = validate_data_name(doc); !named) return std::unexpected(named.error().into_protocol_error());
  auto storage = resolve_storage();
  if (!storage) return std::unexpected(std::move(storage.error()));
  if (auto opened = open_document(*storage, space, doc); !opened) return std::unexpected(std::move(opened.error()));
  CachedDocument* entry = cached_document(space, doc);
  if (entry == nullptr) return std::unexpected(ProtocolError::internal("document vanished after open"));
  // The names are copied because the views belong to the caller and may end with the call, while
  // last_entered_ is compared again on the next one.
  last_entered_.space.assign(space);
  last_entered_.doc.assign(doc);
  last_entered_.entry = entry;
  return entry;
}

void DataStore::close_document(std::string_view space, std::string_view doc) {
  auto it = open_documents_.find(DocKey(space, doc));
  if (it == open_documents_.end()) return;
  // Must come before the erase: it compares the entry's address, and a pointer left behind would
  // let enter_document hand out a destroyed entry.
  if (&it->second == last_entered_.entry) last_entered_.entry = nullptr;
  open_documents_.erase(it);
}

// Used by the edits that add content: map_set, list_push, text_insert and counter_increment.
// Deletions and reads call enter_document directly, so a document over the cap can still be read
// and cut down.
std::expected<CachedDocument*, ProtocolError> DataStore::enter_for_growth(std::string_view space,
                                                                          std::string_view doc) {
  auto entry = enter_document(space, doc);
  // The flag is read only after a successful entry, so naming, storage and open errors take
  // precedence over the size refusal. The reported size is the last recorded snapshot_size;
  // nothing is measured here.
  if (entry && (*entry)->over_cap) {
    return std::unexpected(ProtocolError::document_too_large((*entry)->snapshot_size, kDocumentCap));
  }
  return entry;
}

DataStore::Result DataStore::map_set(std::string_view space, std::string_view doc, std::string_view map,
                                     std::string_view key, DataValue value) {
  auto entry = enter_for_growth(space, doc);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // The handle's edit is evaluated as an argument, before edit_done is entered, and both work on
  // the same cached entry.
  return edit_done(*this, space, doc, **entry, (*entry)->handle.map_set(map, key, std::move(value)));
}

std::expected<std::optional<DataValue>, ProtocolError> DataStore::map_get(std::string_view space, std::string_view doc,
                                                                          std::string_view map, std::string_view key) {
  auto entry = enter_document(space, doc);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // An empty optional passes through as a success, distinct from an error. Reads end in converted
  // instead of edit_done, so they do not call list_document themselves.
  return converted((*entry)->handle.map_get(map, key));
}

DataStore::Result DataStore::map_delete(std::string_view space, std::string_view doc, std::string_view map,
                                        std::string_view key) {
  // Enters without the cap test, since a deletion must stay possible on a document that is over
  // it.
  auto entry = enter_document(space, doc);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return edit_done(*this, space, doc, **entry, (*entry)->handle.map_delete(map, key));
}

DataStore::Result DataStore::list_push(std::string_view space, std::string_view doc, std::string_view list,
                                       DataValue value) {
  auto entry = enter_for_growth(space, doc);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return edit_done(*this, space, doc, **entry, (*entry)->handle.list_push(list, std::move(value)));
}

std::expected<std::uint32_t, ProtocolError> DataStore::list_len(std::string_view space, std::string_view doc,
                                                                std::string_view list) {
  auto entry = enter_document(space, doc);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto len = converted((*entry)->handle.list_len(list));
  if (!len) return std::unexpected(std::move(len.error()));
  // A length past the 32-bit range wraps instead of failing: 4294967301 would come back as 5.
  return static_cast<std::uint32_t>(*len);  // the low 32 bits
}

DataStore::Result DataStore::list_delete(std::string_view space, std::string_view doc, std::string_view list,
                                         std::uint32_t index, std::uint32_t count) {
  auto entry = enter_document(space, doc);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return edit_done(*this, space, doc, **entry, (*entry)->handle.list_delete(list, index, count));
}

DataStore::Result DataStore::text_insert(std::string_view space, std::string_view doc, std::string_view text,
                                         std::uint32_t position, std::string_view value) {
  auto entry = enter_for_growth(space, doc);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return edit_done(*this, space, doc, **entry, (*entry)->handle.text_insert(text, position, value));
}

DataStore::Result DataStore::text_delete(std::string_view space, std::string_view doc, std::string_view text,
                                         std::uint32_t position, std::uint32_t length) {
  auto entry = enter_document(space, doc);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return edit_done(*this, space, doc, **entry, (*entry)->handle.text_delete(text, position, length));
}

std::expected<std::string, ProtocolError> DataStore::text_value(std::string_view space, std::string_view doc,
                                                                std::string_view text) {
  auto entry = enter_document(space, doc);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return converted((*entry)->handle.text_value(text));
}

DataStore::Result DataStore::counter_increment(std::string_view space, std::string_view doc, std::string_view counter,
                                               double amount) {
  // Takes the growth path whatever the amount is: a negative increment is refused on an over-cap
  // document just like a positive one.
  auto entry = enter_for_growth(space, doc);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return edit_done(*this, space, doc, **entry, (*entry)->handle.counter_increment(counter, amount));
}

std::expected<double, ProtocolError> DataStore::counter_value(std::string_view space, std::string_view doc,
                                                              std::string_view counter) {
  auto entry = enter_document(space, doc);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return converted((*entry)->handle.counter_value(counter));
}

std::expected<std::string, ProtocolError> DataStore::doc_json(std::string_view space, std::string_view doc) {
  auto entry = enter_document(space, doc);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return converted((*entry)->handle.doc_json());
}

// Measures on each call and records the result in snapshot_size, which enter_for_growth quotes in
// its refusal. A failed measurement leaves the earlier size in place, and over_cap is not changed
// here either way.
std::expected<std::uint64_t, ProtocolError> DataStore::doc_size(std::string_view space, std::string_view doc) {
  auto entry = enter_document(space, doc);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto size = converted((*entry)->handle.measure_compacted_size());
  if (size) (*entry)->snapshot_size = *size;
  return size;
}

}  // namespace velkor::datastore
