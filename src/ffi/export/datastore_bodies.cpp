// The DataStore exports' bodies.
#include "ffi/export/datastore_bodies.h"

#include "ffi/callbacks/host_storage.h"

namespace velkor::ffi::bodies {

// The new handle boxes the engine share taken from the protocol argument, so it refers to the same
// engine and creates none of its own.
NewHandle datastore_new(VelkorHandleArg protocol) {
  return NewHandle{HandleBox<EngineShare>::make(std::move(protocol.engine))};
}

// Attaches the host's storage to the engine first and makes a handle only if that succeeds, so a
// failure returns the error and no handle.
std::expected<NewHandle, VelkorError> datastore_with_storage(VelkorHandleArg protocol,
                                                             StateStorageProviderArg storage) {
  // The engine is only borrowed here; its share must not be moved out before this call, since the
  // handle below still needs it. The adapter takes over the proxy reference from the storage
  // argument.
  auto attached = DataStoreApi::with_storage(*protocol.engine, std::make_shared<HostStateStorage>(std::move(storage.proxy)));
  if (!attached) return std::unexpected(std::move(attached.error()));
  return NewHandle{HandleBox<EngineShare>::make(std::move(protocol.engine))};
}

// The pattern for the forwarding bodies below: arguments arrive by value and live until the call
// returns, and the api's result or error is passed back unchanged. The JSON text is not parsed at
// this level.
std::expected<void, VelkorError> datastore_map_set(DataStoreApi& api, std::string space, std::string doc,
                                                   std::string map, std::string key, std::string value_json) {
  return api.map_set(space, doc, map, key, value_json);
}

// The result has two layers, the expected for failure and the OptionalString inside it, so a
// caller has to look at both.
std::expected<OptionalString, VelkorError> datastore_map_get_json(DataStoreApi& api, std::string space,
                                                                  std::string doc, std::string map, std::string key) {
  return api.map_get_json(space, doc, map, key);
}

std::expected<void, VelkorError> datastore_map_delete(DataStoreApi& api, std::string space, std::string doc,
                                                      std::string map, std::string key) {
  return api.map_delete(space, doc, map, key);
}

std::expected<void, VelkorError> datastore_list_push(DataStoreApi& api, std::string space, std::string doc,
                                                     std::string list, std::string value_json) {
  return api.list_push(space, doc, list, value_json);
}

// Index and count have the same type, so a swap would compile: index 2 with count 3 would become
// index 3 with count 2. No range check happens here; the values reach the api as received.
std::expected<void, VelkorError> datastore_list_delete(DataStoreApi& api, std::string space, std::string doc,
                                                       std::string list, std::uint32_t index, std::uint32_t count) {
  return api.list_delete(space, doc, list, index, count);
}

std::expected<std::uint32_t, VelkorError> datastore_list_len(DataStoreApi& api, std::string space, std::string doc,
                                                             std::string list) {
  return api.list_len(space, doc, list);
}

// The position is passed on without conversion, so the host has to count in the same unit as
// DataStoreApi::text_insert.
std::expected<void, VelkorError> datastore_text_insert(DataStoreApi& api, std::string space, std::string doc,
                                                       std::string text, std::uint32_t position, std::string value) {
  return api.text_insert(space, doc, text, position, value);
}

std::expected<void, VelkorError> datastore_text_delete(DataStoreApi& api, std::string space, std::string doc,
                                                       std::string text, std::uint32_t position, std::uint32_t count) {
  return api.text_delete(space, doc, text, position, count);
}

std::expected<std::string, VelkorError> datastore_text_value(DataStoreApi& api, std::string space, std::string doc,
                                                             std::string text) {
  return api.text_value(space, doc, text);
}

// The delta is not checked, so negative, fractional and NaN values all reach the api.
std::expected<void, VelkorError> datastore_counter_increment(DataStoreApi& api, std::string space, std::string doc,
                                                             std::string counter, double delta) {
  return api.counter_increment(space, doc, counter, delta);
}

std::expected<double, VelkorError> datastore_counter_value(DataStoreApi& api, std::string space, std::string doc,
                                                           std::string counter) {
  return api.counter_value(space, doc, counter);
}

std::expected<std::string, VelkorError> datastore_doc_json(DataStoreApi& api, std::string space, std::string doc) {
  return api.doc_json(space, doc);
}

// The size is returned as 64 bits, unlike the 32-bit list length.
std::expected<std::uint64_t, VelkorError> datastore_doc_size(DataStoreApi& api, std::string space, std::string doc) {
  return api.doc_size(space, doc);
}

std::expected<void, VelkorError> datastore_create_doc(DataStoreApi& api, std::string space, std::string doc) {
  return api.create_doc(space, doc);
}
// Deleting and removing a document are separate api operations, not aliases, so the two bodies
// must keep their own targets.
std::expected<void, VelkorError> datastore_delete_doc(DataStoreApi& api, std::string space, std::string doc) {
  return api.delete_doc(space, doc);
}
std::expected<void, VelkorError> datastore_remove_doc(DataStoreApi& api, std::string space, std::string doc) {
  return api.remove_doc(space, doc);
}
// Takes no document name: the call is addressed to the space as a whole.
std::expected<void, VelkorError> datastore_remove_space(DataStoreApi& api, std::string space) {
  return api.remove_space(space);
}
std::expected<StringList, VelkorError> datastore_list_spaces(DataStoreApi& api) { return api.list_spaces(); }
std::expected<StringList, VelkorError> datastore_list_docs(DataStoreApi& api, std::string space) {
  return api.list_docs(space);
}
// Flushes by space and document, while datastore_flush_all below takes neither.
std::expected<void, VelkorError> datastore_flush(DataStoreApi& api, std::string space, std::string doc) {
  return api.flush(space, doc);
}
std::expected<void, VelkorError> datastore_flush_all(DataStoreApi& api) { return api.flush_all(); }
std::expected<void, VelkorError> datastore_wipe_all(DataStoreApi& api) { return api.wipe_all(); }

// The pattern list is moved because it is not needed after the call, which spares a copy if the
// api keeps it.
std::expected<void, VelkorError> datastore_set_interest(DataStoreApi& api, std::string space, StringList patterns) {
  return api.set_interest(space, std::move(patterns));
}

std::expected<void, VelkorError> datastore_fetch_attachment(DataStoreApi& api, std::string space, std::string hash) {
  return api.fetch_attachment(space, hash);
}

// Differs from datastore_fetch_attachment by naming the member to fetch from. The member stands
// between space and hash, and since all three are strings the compiler would not notice a wrong
// order.
std::expected<void, VelkorError> datastore_fetch_attachment_from(DataStoreApi& api, std::string space,
                                                                 std::string member, std::string hash) {
  return api.fetch_attachment_from(space, member, hash);
}

// The peer and hash arguments keep the order used by datastore_decline_attachment, the other
// answer to a peer's request.
std::expected<void, VelkorError> datastore_provide_attachment(DataStoreApi& api, std::string space, std::string peer,
                                                              std::string hash, Bytes data) {
  return api.provide_attachment(space, peer, hash, data);
}

std::expected<void, VelkorError> datastore_decline_attachment(DataStoreApi& api, std::string space, std::string peer,
                                                              std::string hash) {
  return api.decline_attachment(space, peer, hash);
}
// The document comes back as Bytes, in contrast to the string that datastore_doc_json returns.
std::expected<Bytes, VelkorError> datastore_export_raw(DataStoreApi& api, std::string space, std::string doc) {
  return api.export_raw(space, doc);
}

// The hash function is static, so the api object is not used and its parameter stays unnamed; it
// keeps the leading parameter that the other DataStoreApi bodies have. The plain string result
// leaves no way to return a VelkorError.
std::string datastore_attachment_hash(DataStoreApi& /*api*/, Bytes data) { return DataStoreApi::attachment_hash(data); }

}  // namespace velkor::ffi::bodies
