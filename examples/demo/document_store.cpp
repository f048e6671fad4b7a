/*
 * Gives the host plain C++ calls on the data store of one device's engine. The operations share
 * one route: arguments are lowered into buffers, a fresh store reference goes with them, and
 * report turns a failed status into a printed line. Callers then see false, nullopt or an empty
 * string, so a failure does not throw from report. Replies are decoded only after the status has
 * passed.
 */
#include "document_store.h"

#include <cstdio>

#include "host_codec.h"

namespace demo {

// The device serves only to supply its name and one engine reference. Its ok() should hold,
// because ref() clones the engine handle without checking it for null.
DocumentStore::DocumentStore(const Device& device) : name_(device.name()) {
  CallStatus status{};
  handle_ = bind_velkor_bind_fn_constructor_datastore_new(device.ref(), &status);
  report("datastore_new", status);
}

// Frees the store's own reference, the one that ref() clones from; a null handle means there is
// nothing to free.
DocumentStore::~DocumentStore() {
  CallStatus status{};
  if (handle_ != nullptr) bind_velkor_bind_fn_free_datastore(handle_, &status);
}

// Makes a separate reference for each call, as Device::ref does for the engine, so handle_ stays
// with this object until the destructor.
DataStoreHandle DocumentStore::ref() const {
  CallStatus status{};
  return bind_velkor_bind_fn_clone_datastore(handle_, &status);
}

// Code 0 is success and prints nothing. The operations return this result directly or use it to
// decide whether the reply may be read.
bool DocumentStore::report(const char* what, CallStatus& status) const {
  if (status.code == 0) return true;
  std::printf("[%s] %s failed: %s\n", name_.c_str(), what, failure_text(status).c_str());
  return false;
}

// The value is handed over unchanged, so it must already be JSON text: the string hello goes in
// with its double quotes, which json_quoted can add.
bool DocumentStore::map_set(const std::string& space, const std::string& doc, const std::string& map,
                            const std::string& key, const std::string& value_json) const {
  CallStatus status{};
  bind_velkor_bind_fn_method_datastore_map_set(ref(), text_argument(space), text_argument(doc), text_argument(map),
                                               text_argument(key), text_argument(value_json), &status);
  return report("map_set", status);
}

std::optional<std::string> DocumentStore::map_get_json(const std::string& space, const std::string& doc,
                                                       const std::string& map, const std::string& key) const {
  CallStatus status{};
  Decoder value(take(bind_velkor_bind_fn_method_datastore_map_get_json(
      ref(), text_argument(space), text_argument(doc), text_argument(map), text_argument(key), &status)));
  // The status is tested first, so no byte of a failed call's reply is read. After success, a
  // first byte of 1 means a value follows. nullopt therefore covers both a failed call and an
  // absent value, and only the failure prints a line.
  if (!report("map_get_json", status) || value.u8() != 1) return std::nullopt;
  return value.text();
}

// position is passed on unchecked; if the library refuses it, that shows as a printed line and
// false.
bool DocumentStore::text_insert(const std::string& space, const std::string& doc, const std::string& text,
                                std::uint32_t position, const std::string& value) const {
  CallStatus status{};
  bind_velkor_bind_fn_method_datastore_text_insert(ref(), text_argument(space), text_argument(doc), text_argument(text),
                                                   position, text_argument(value), &status);
  return report("text_insert", status);
}

// delta is passed as a double, so fractions and negative amounts reach the library unchanged.
bool DocumentStore::counter_increment(const std::string& space, const std::string& doc, const std::string& counter,
                                      double delta) const {
  CallStatus status{};
  bind_velkor_bind_fn_method_datastore_counter_increment(ref(), text_argument(space), text_argument(doc),
                                                         text_argument(counter), delta, &status);
  return report("counter_increment", status);
}

bool DocumentStore::flush(const std::string& space, const std::string& doc) const {
  CallStatus status{};
  bind_velkor_bind_fn_method_datastore_flush(ref(), text_argument(space), text_argument(doc), &status);
  return report("flush", status);
}

std::string DocumentStore::doc_json(const std::string& space, const std::string& doc) const {
  CallStatus status{};
  Decoder json(
      take(bind_velkor_bind_fn_method_datastore_doc_json(ref(), text_argument(space), text_argument(doc), &status)));
  // Unlike map_get_json, this reply has no presence byte, so all of it is the text. An empty
  // string signals failure.
  return report("doc_json", status) ? json.rest() : std::string();
}

// The bytes are lowered as a blob, the same form provide_attachment uses for them.
std::string DocumentStore::attachment_hash(const std::vector<std::uint8_t>& bytes) const {
  CallStatus status{};
  Decoder hash(
      take(bind_velkor_bind_fn_method_datastore_attachment_hash(ref(), Encoder().blob(bytes).buffer(), &status)));
  return report("attachment_hash", status) ? hash.rest() : std::string();
}

// True means only that the call succeeded; the attachment's bytes are not returned here.
bool DocumentStore::fetch_attachment_from(const std::string& space, const std::string& member,
                                          const std::string& hash) const {
  CallStatus status{};
  bind_velkor_bind_fn_method_datastore_fetch_attachment_from(ref(), text_argument(space), text_argument(member),
                                                             text_argument(hash), &status);
  return report("fetch_attachment_from", status);
}

// hash and bytes travel separately and are not compared here, so the caller must pass a matching
// pair; attachment_hash gives the hash for given bytes.
bool DocumentStore::provide_attachment(const std::string& space, const std::string& peer, const std::string& hash,
                                       const std::vector<std::uint8_t>& bytes) const {
  CallStatus status{};
  bind_velkor_bind_fn_method_datastore_provide_attachment(ref(), text_argument(space), text_argument(peer),
                                                          text_argument(hash), Encoder().blob(bytes).buffer(), &status);
  return report("provide_attachment", status);
}

}  // namespace demo
