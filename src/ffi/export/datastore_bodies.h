// The bodies behind the DataStore object's exports: the two constructors,
// which take over the Velkor handle's reference, and one host-API call per
// method. Thread-safe as DataStoreApi is.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "ffi/export/table_types.h"

namespace velkor::ffi::bodies {

using namespace table;

// Wraps the engine reference; cannot fail.
NewHandle datastore_new(VelkorHandleArg protocol);
// On failure both the engine reference and the storage are released.
std::expected<NewHandle, VelkorError> datastore_with_storage(VelkorHandleArg protocol,
                                                             StateStorageProviderArg storage);

// Every string is taken by value, so the body owns its copies and no caller buffer has to outlive
// the call. The method shell forwards the arguments by position in the order of the table entry.
// Five strings in a row look alike to the compiler, so swapping two here without swapping them in
// the entry still builds but sends a key where a map name is expected.
std::expected<void, VelkorError> datastore_map_set(DataStoreApi& api, std::string space, std::string doc,
                                                   std::string map, std::string key, std::string value_json);
// The result has two layers: the error side of the expected reports a failed call, while an
// OptionalString can be empty on a call that succeeded. A caller has to check both before it uses
// the JSON.
std::expected<OptionalString, VelkorError> datastore_map_get_json(DataStoreApi& api, std::string space,
                                                                  std::string doc, std::string map, std::string key);
std::expected<void, VelkorError> datastore_map_delete(DataStoreApi& api, std::string space, std::string doc,
                                                      std::string map, std::string key);
std::expected<void, VelkorError> datastore_list_push(DataStoreApi& api, std::string space, std::string doc,
                                                     std::string list, std::string value_json);
// Index and count have the same type and are matched by position alone, so their order must stay
// that of the table entry; a swap would compile.
std::expected<void, VelkorError> datastore_list_delete(DataStoreApi& api, std::string space, std::string doc,
                                                       std::string list, std::uint32_t index, std::uint32_t count);
// The length crosses the C boundary as 32 bits, the same width that datastore_list_delete takes
// for its index and count.
std::expected<std::uint32_t, VelkorError> datastore_list_len(DataStoreApi& api, std::string space, std::string doc,
                                                             std::string list);
// The position comes before the inserted value, as in the table entry. Text and value are both
// strings, but the integer between them makes most wrong orders fail to compile.
std::expected<void, VelkorError> datastore_text_insert(DataStoreApi& api, std::string space, std::string doc,
                                                       std::string text, std::uint32_t position, std::string value);
std::expected<void, VelkorError> datastore_text_delete(DataStoreApi& api, std::string space, std::string doc,
                                                       std::string text, std::uint32_t position, std::uint32_t count);
std::expected<std::string, VelkorError> datastore_text_value(DataStoreApi& api, std::string space, std::string doc,
                                                             std::string text);
// The delta is a signed floating-point number, so the signature admits negative and fractional
// steps; datastore_counter_value returns the same type.
std::expected<void, VelkorError> datastore_counter_increment(DataStoreApi& api, std::string space, std::string doc,
                                                             std::string counter, double delta);
std::expected<double, VelkorError> datastore_counter_value(DataStoreApi& api, std::string space, std::string doc,
                                                           std::string counter);
std::expected<std::string, VelkorError> datastore_doc_json(DataStoreApi& api, std::string space, std::string doc);
// The size is 64 bits wide, unlike the 32-bit list length, and the table entry must name the same
// type because the shell derives the C return type from it.
std::expected<std::uint64_t, VelkorError> datastore_doc_size(DataStoreApi& api, std::string space, std::string doc);
std::expected<void, VelkorError> datastore_create_doc(DataStoreApi& api, std::string space, std::string doc);
std::expected<void, VelkorError> datastore_delete_doc(DataStoreApi& api, std::string space, std::string doc);
// The signature is identical to that of datastore_delete_doc, so the compiler cannot tell the two
// apart. Only the name, which the shell pastes together from the table entry, decides which body
// an export reaches.
std::expected<void, VelkorError> datastore_remove_doc(DataStoreApi& api, std::string space, std::string doc);
std::expected<void, VelkorError> datastore_remove_space(DataStoreApi& api, std::string space);
// With no arguments besides the api, the exported function takes just the handle and the call
// status.
std::expected<StringList, VelkorError> datastore_list_spaces(DataStoreApi& api);
std::expected<StringList, VelkorError> datastore_list_docs(DataStoreApi& api, std::string space);
std::expected<void, VelkorError> datastore_flush(DataStoreApi& api, std::string space, std::string doc);
std::expected<void, VelkorError> datastore_flush_all(DataStoreApi& api);
std::expected<void, VelkorError> datastore_wipe_all(DataStoreApi& api);
std::expected<void, VelkorError> datastore_set_interest(DataStoreApi& api, std::string space, StringList patterns);
std::expected<void, VelkorError> datastore_fetch_attachment(DataStoreApi& api, std::string space, std::string hash);
// The member sits between space and hash, so the hash is the third string here but the second in
// datastore_fetch_attachment. Keep this in mind when changing one call into the other.
std::expected<void, VelkorError> datastore_fetch_attachment_from(DataStoreApi& api, std::string space,
                                                                 std::string member, std::string hash);
// Space, peer and hash come in the same order as in datastore_decline_attachment; this call adds
// the bytes, which are taken by value like the strings.
std::expected<void, VelkorError> datastore_provide_attachment(DataStoreApi& api, std::string space, std::string peer,
                                                              std::string hash, Bytes data);
std::expected<void, VelkorError> datastore_decline_attachment(DataStoreApi& api, std::string space, std::string peer,
                                                              std::string hash);
// The bytes are returned by value, so the result does not depend on the api object staying in use
// after the call.
std::expected<Bytes, VelkorError> datastore_export_raw(DataStoreApi& api, std::string space, std::string doc);
// No lock and no engine state.
std::string datastore_attachment_hash(DataStoreApi& api, Bytes data);

}  // namespace velkor::ffi::bodies
