// The DataStore's host-side bodies: value parsing before the lock, then one
// data-layer operation under the engine's protocol lock.
#include "ffi/api/datastore_api.h"

#include "data_sync/data_sync.h"
#include "datastore/attachment_hash.h"
#include "datastore/data_store.h"
#include "engine/velkor.h"
#include "ffi/api/velkor_api.h"

namespace velkor::ffi {
namespace {

using datastore::DataValue;

// Both raw literals join into one string, and raw form lets the JSON quotes stand unescaped. The
// leading "; " matters because the hint is appended straight after the parser's own error text.
constexpr std::string_view kValueHint =
    R"(; expected {"kind":"text","value":"..."} with kind one of null, bool, int, float, text, bytes, or )"
    R"({"kind":"attachment","hash":"...","size":N})";

// Needs no engine, so callers can reject bad input before they call run_shared. A failed parse
// comes back as InvalidArgument rather than as the parser's own error type.
std::expected<DataValue, VelkorError> parse_value(const std::string& value_json) {
  auto value = DataValue::deserialize_json(value_json);
  if (!value) {
    // The message reads as prefix, parser detail, then hint, so the host sees both what failed and
    // what shape was expected. The hint is wrapped in std::string because operator+ does not join
    // a std::string and a string_view before C++26.
    return std::unexpected(VelkorError(VelkorError::Kind::InvalidArgument,
                                       "value_json is not a data value: " + value.error().display() +
                                           std::string(kValueHint)));
  }
  return std::move(*value);
}

}  // namespace

// The switch acts on the engine's own data store, not on the returned handle, so other holders of
// the same engine are affected too. The engine must not be null, as it is dereferenced at once. If
// the switch fails, no handle is built and the error is returned instead.
std::expected<DataStoreApi, VelkorError> DataStoreApi::with_storage(std::shared_ptr<VelkorApi> engine,
                                                                    protocol::SharedProtocolStateStorage storage) {
  // The callback captures storage by reference and moves it onward, so it is good for one run; a
  // second run could find it moved-from.
  auto attached = engine->run_shared(
      [&](engine::Velkor& core) { return core.data_store().switch_backend(std::move(storage)); });
  if (!attached) return std::unexpected(std::move(attached.error()));
  // The engine pointer is moved only here, after its last use. Moving it before run_shared would
  // leave a null pointer to call through.
  return DataStoreApi(std::move(engine));
}

// A value that does not parse returns before any store call, so an existing entry under the key
// stays as it was.
std::expected<void, VelkorError> DataStoreApi::map_set(const std::string& space, const std::string& doc,
                                                       const std::string& map, const std::string& key,
                                                       const std::string& value_json) {
  auto value = parse_value(value_json);
  if (!value) return std::unexpected(std::move(value.error()));
  // The callback refers to this function's arguments and local value, so it must finish before the
  // function returns. It also moves the value out, so it can run only once.
  return engine_->run_shared(
      [&](engine::Velkor& core) { return core.data_store().map_set(space, doc, map, key, std::move(*value)); });
}

// There are three outcomes to tell apart: an error, success with an empty optional when the key
// has no value, and success with the value as JSON. A caller that checks only for an error would
// then read an empty optional.
std::expected<std::optional<std::string>, VelkorError> DataStoreApi::map_get_json(const std::string& space,
                                                                                  const std::string& doc,
                                                                                  const std::string& map,
                                                                                  const std::string& key) {
  // The return type is spelled out because the branches return an unexpected, a nullopt and a
  // string, from which a lambda cannot deduce one type.
  return engine_->run_shared(
      [&](engine::Velkor& core) -> std::expected<std::optional<std::string>, protocol::ProtocolError> {
        auto value = core.data_store().map_get(space, doc, map, key);
        if (!value) return std::unexpected(std::move(value.error()));
        // Two layers are tested in turn: !value asks whether the read failed, !*value whether it
        // found anything. Finding nothing is a success, so nullopt is returned and not an error.
        if (!*value) return std::nullopt;
        // Serializing inside the callback keeps this work under the engine's lock and lets only a
        // plain string leave it.
        return (*value)->serialize_json();
      });
}

std::expected<void, VelkorError> DataStoreApi::map_delete(const std::string& space, const std::string& doc,
                                                          const std::string& map, const std::string& key) {
  return engine_->run_shared([&](engine::Velkor& core) { return core.data_store().map_delete(space, doc, map, key); });
}

// Uses the same parse gate as map_set, so a rejected value leaves the list's length unchanged.
std::expected<void, VelkorError> DataStoreApi::list_push(const std::string& space, const std::string& doc,
                                                         const std::string& list, const std::string& value_json) {
  auto value = parse_value(value_json);
  if (!value) return std::unexpected(std::move(value.error()));
  return engine_->run_shared(
      [&](engine::Velkor& core) { return core.data_store().list_push(space, doc, list, std::move(*value)); });
}

// Index and count go to the store as given, with no clamping here. A length fetched earlier
// through list_len comes from a separate locked call: it may have said 3 while another caller has
// since cut the list to 2.
std::expected<void, VelkorError> DataStoreApi::list_delete(const std::string& space, const std::string& doc,
                                                           const std::string& list, std::uint32_t index,
                                                           std::uint32_t count) {
  return engine_->run_shared(
      [&](engine::Velkor& core) { return core.data_store().list_delete(space, doc, list, index, count); });
}

std::expected<std::uint32_t, VelkorError> DataStoreApi::list_len(const std::string& space, const std::string& doc,
                                                                 const std::string& list) {
  return engine_->run_shared([&](engine::Velkor& core) { return core.data_store().list_len(space, doc, list); });
}

// Here value is plain text and skips parse_value, so a string such as {"kind":"text"} is passed on
// as literal characters, not as a data value.
std::expected<void, VelkorError> DataStoreApi::text_insert(const std::string& space, const std::string& doc,
                                                           const std::string& text, std::uint32_t position,
                                                           const std::string& value) {
  return engine_->run_shared(
      [&](engine::Velkor& core) { return core.data_store().text_insert(space, doc, text, position, value); });
}

std::expected<void, VelkorError> DataStoreApi::text_delete(const std::string& space, const std::string& doc,
                                                           const std::string& text, std::uint32_t position,
                                                           std::uint32_t count) {
  return engine_->run_shared(
      [&](engine::Velkor& core) { return core.data_store().text_delete(space, doc, text, position, count); });
}

std::expected<std::string, VelkorError> DataStoreApi::text_value(const std::string& space, const std::string& doc,
                                                                 const std::string& text) {
  return engine_->run_shared([&](engine::Velkor& core) { return core.data_store().text_value(space, doc, text); });
}

// Sending a delta keeps the update in one locked call. If two callers each read 5 through
// counter_value and wrote back 6, one step would be lost; two increments of 1 give 7.
std::expected<void, VelkorError> DataStoreApi::counter_increment(const std::string& space, const std::string& doc,
                                                                 const std::string& counter, double delta) {
  return engine_->run_shared(
      [&](engine::Velkor& core) { return core.data_store().counter_increment(space, doc, counter, delta); });
}

std::expected<double, VelkorError> DataStoreApi::counter_value(const std::string& space, const std::string& doc,
                                                               const std::string& counter) {
  return engine_->run_shared(
      [&](engine::Velkor& core) { return core.data_store().counter_value(space, doc, counter); });
}

std::expected<std::string, VelkorError> DataStoreApi::doc_json(const std::string& space, const std::string& doc) {
  return engine_->run_shared([&](engine::Velkor& core) { return core.data_store().doc_json(space, doc); });
}

std::expected<std::uint64_t, VelkorError> DataStoreApi::doc_size(const std::string& space, const std::string& doc) {
  return engine_->run_shared([&](engine::Velkor& core) { return core.data_store().doc_size(space, doc); });
}

std::expected<void, VelkorError> DataStoreApi::create_doc(const std::string& space, const std::string& doc) {
  return engine_->run_shared([&](engine::Velkor& core) { return core.data_store().create_doc(space, doc); });
}

std::expected<void, VelkorError> DataStoreApi::delete_doc(const std::string& space, const std::string& doc) {
  return engine_->run_shared([&](engine::Velkor& core) { return core.data_store().delete_doc(space, doc); });
}

// Calls a different store operation from delete_doc, so the two must not be swapped or merged as
// aliases.
std::expected<void, VelkorError> DataStoreApi::remove_doc(const std::string& space, const std::string& doc) {
  return engine_->run_shared([&](engine::Velkor& core) { return core.data_store().remove_doc(space, doc); });
}

std::expected<void, VelkorError> DataStoreApi::remove_space(const std::string& space) {
  return engine_->run_shared([&](engine::Velkor& core) { return core.data_store().remove_space(space); });
}

std::expected<std::vector<std::string>, VelkorError> DataStoreApi::list_spaces() {
  return engine_->run_shared([&](engine::Velkor& core) { return core.data_store().list_spaces(); });
}

std::expected<std::vector<std::string>, VelkorError> DataStoreApi::list_docs(const std::string& space) {
  return engine_->run_shared([&](engine::Velkor& core) { return core.data_store().list_docs(space); });
}

std::expected<void, VelkorError> DataStoreApi::flush(const std::string& space, const std::string& doc) {
  return engine_->run_shared([&](engine::Velkor& core) { return core.data_store().flush_document(space, doc); });
}

// Hands the store one operation for all documents, so the pass stays within a single run_shared
// call instead of one call per document.
std::expected<void, VelkorError> DataStoreApi::flush_all() {
  return engine_->run_shared([&](engine::Velkor& core) { return core.data_store().flush_all_documents(); });
}

// Takes no space or document to narrow it and asks for no confirmation, so any such guard belongs
// in the caller.
std::expected<void, VelkorError> DataStoreApi::wipe_all() {
  return engine_->run_shared([&](engine::Velkor& core) { return core.data_store().wipe_all(); });
}

// From here to decline_attachment the calls go to data_sync instead of data_store. The patterns
// are taken by value and moved through, which spares a copy when the caller passes a temporary.
std::expected<void, VelkorError> DataStoreApi::set_interest(const std::string& space,
                                                            std::vector<std::string> patterns) {
  return engine_->run_shared(
      [&](engine::Velkor& core) { return core.data_sync().set_interest(space, std::move(patterns)); });
}

// Success carries no attachment bytes, so a caller must not read it as the content having arrived.
std::expected<void, VelkorError> DataStoreApi::fetch_attachment(const std::string& space, const std::string& hash) {
  return engine_->run_shared([&](engine::Velkor& core) { return core.data_sync().fetch_attachment(space, hash); });
}

// All three arguments are strings, so swapping member and hash would still compile; keep the order
// space, member, hash.
std::expected<void, VelkorError> DataStoreApi::fetch_attachment_from(const std::string& space,
                                                                     const std::string& member,
                                                                     const std::string& hash) {
  return engine_->run_shared(
      [&](engine::Velkor& core) { return core.data_sync().fetch_attachment_from(space, member, hash); });
}

// The bytes are passed as a view and not copied in this layer, so the caller's buffer must stay
// valid throughout the call.
std::expected<void, VelkorError> DataStoreApi::provide_attachment(const std::string& space, const std::string& peer,
                                                                  const std::string& hash, ByteView data) {
  return engine_->run_shared(
      [&](engine::Velkor& core) { return core.data_sync().provide_attachment(space, peer, hash, data); });
}

std::expected<void, VelkorError> DataStoreApi::decline_attachment(const std::string& space, const std::string& peer,
                                                                  const std::string& hash) {
  return engine_->run_shared(
      [&](engine::Velkor& core) { return core.data_sync().decline_attachment(space, peer, hash); });
}

std::expected<Bytes, VelkorError> DataStoreApi::export_raw(const std::string& space, const std::string& doc) {
  return engine_->run_shared([&](engine::Velkor& core) { return core.data_store().export_raw(space, doc); });
}

// Works on the given bytes alone, without the engine or its lock, so it can be called regardless
// of what the engine is doing. It returns a plain string, with no error value to check.
std::string DataStoreApi::attachment_hash(ByteView data) { return datastore::attachment_hash(data); }

}  // namespace velkor::ffi
