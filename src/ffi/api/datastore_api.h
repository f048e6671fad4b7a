// DataStoreApi: the host-side DataStore object. It shares its engine's
// VelkorApi (one counted reference, nothing else), so every document call
// runs under the engine's one protocol lock. Value JSON is read before the
// lock; map values are written as JSON under it. Thread-safe as VelkorApi.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ffi/api/velkor_error.h"
#include "platform/base/bytes.h"
#include "protocol/storage/protocol_state_storage.h"

namespace velkor::ffi {

class VelkorApi;

class DataStoreApi {
 public:
  explicit DataStoreApi(std::shared_ptr<VelkorApi> engine) : engine_(std::move(engine)) {}

  // Makes `storage` the data layer's record storage for every DataStore of
  // the engine; on failure the storage is released and the old one stays.
  static std::expected<DataStoreApi, VelkorError> with_storage(std::shared_ptr<VelkorApi> engine,
                                                               protocol::SharedProtocolStateStorage storage);

  std::expected<void, VelkorError> map_set(const std::string& space, const std::string& doc, const std::string& map,
                                           const std::string& key, const std::string& value_json);
  // The value's compact JSON, "kind" first; none when the key holds none.
  std::expected<std::optional<std::string>, VelkorError> map_get_json(const std::string& space,
                                                                      const std::string& doc, const std::string& map,
                                                                      const std::string& key);
  std::expected<void, VelkorError> map_delete(const std::string& space, const std::string& doc,
                                              const std::string& map, const std::string& key);
  std::expected<void, VelkorError> list_push(const std::string& space, const std::string& doc,
                                             const std::string& list, const std::string& value_json);
  std::expected<void, VelkorError> list_delete(const std::string& space, const std::string& doc,
                                               const std::string& list, std::uint32_t index, std::uint32_t count);
  std::expected<std::uint32_t, VelkorError> list_len(const std::string& space, const std::string& doc,
                                                     const std::string& list);
  std::expected<void, VelkorError> text_insert(const std::string& space, const std::string& doc,
                                               const std::string& text, std::uint32_t position,
                                               const std::string& value);
  std::expected<void, VelkorError> text_delete(const std::string& space, const std::string& doc,
                                               const std::string& text, std::uint32_t position, std::uint32_t count);
  std::expected<std::string, VelkorError> text_value(const std::string& space, const std::string& doc,
                                                     const std::string& text);
  std::expected<void, VelkorError> counter_increment(const std::string& space, const std::string& doc,
                                                     const std::string& counter, double delta);
  std::expected<double, VelkorError> counter_value(const std::string& space, const std::string& doc,
                                                   const std::string& counter);
  std::expected<std::string, VelkorError> doc_json(const std::string& space, const std::string& doc);
  std::expected<std::uint64_t, VelkorError> doc_size(const std::string& space, const std::string& doc);

  std::expected<void, VelkorError> create_doc(const std::string& space, const std::string& doc);
  std::expected<void, VelkorError> delete_doc(const std::string& space, const std::string& doc);
  std::expected<void, VelkorError> remove_doc(const std::string& space, const std::string& doc);
  std::expected<void, VelkorError> remove_space(const std::string& space);
  std::expected<std::vector<std::string>, VelkorError> list_spaces();
  std::expected<std::vector<std::string>, VelkorError> list_docs(const std::string& space);
  std::expected<void, VelkorError> flush(const std::string& space, const std::string& doc);
  std::expected<void, VelkorError> flush_all();
  std::expected<void, VelkorError> wipe_all();
  // Replaces the patterns of the documents this device wants from the space.
  std::expected<void, VelkorError> set_interest(const std::string& space, std::vector<std::string> patterns);
  // Attachment bytes on demand: asking the peer of a one-to-one space or one
  // group member, and answering a request with the bytes or a refusal.
  std::expected<void, VelkorError> fetch_attachment(const std::string& space, const std::string& hash);
  std::expected<void, VelkorError> fetch_attachment_from(const std::string& space, const std::string& member,
                                                         const std::string& hash);
  std::expected<void, VelkorError> provide_attachment(const std::string& space, const std::string& peer,
                                                      const std::string& hash, ByteView data);
  std::expected<void, VelkorError> decline_attachment(const std::string& space, const std::string& peer,
                                                      const std::string& hash);
  std::expected<Bytes, VelkorError> export_raw(const std::string& space, const std::string& doc);

  // Lower-case hexadecimal SHA-256 of the bytes; no lock, no engine state.
  static std::string attachment_hash(ByteView data);

 private:
  std::shared_ptr<VelkorApi> engine_;
};

}  // namespace velkor::ffi
