// A device's documents as the host drives them: one DataStore over the
// device's engine, each call made through velkor.h and a failed one printed
// with the device's name. Values travel as DataValue JSON texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ble_air.h"

namespace demo {

class DocumentStore {
 public:
  // The store holds a reference of its own to the device's engine.
  explicit DocumentStore(const Device& device);
  ~DocumentStore();
  DocumentStore(const DocumentStore&) = delete;
  DocumentStore& operator=(const DocumentStore&) = delete;

  bool ok() const { return handle_ != nullptr; }

  // Each edit returns whether it succeeded.
  bool map_set(const std::string& space, const std::string& doc, const std::string& map, const std::string& key,
               const std::string& value_json) const;
  std::optional<std::string> map_get_json(const std::string& space, const std::string& doc, const std::string& map,
                                          const std::string& key) const;
  bool text_insert(const std::string& space, const std::string& doc, const std::string& text, std::uint32_t position,
                   const std::string& value) const;
  bool counter_increment(const std::string& space, const std::string& doc, const std::string& counter,
                         double delta) const;
  bool flush(const std::string& space, const std::string& doc) const;
  // Empty when the call failed.
  std::string doc_json(const std::string& space, const std::string& doc) const;

  std::string attachment_hash(const std::vector<std::uint8_t>& bytes) const;
  bool fetch_attachment_from(const std::string& space, const std::string& member, const std::string& hash) const;
  bool provide_attachment(const std::string& space, const std::string& peer, const std::string& hash,
                          const std::vector<std::uint8_t>& bytes) const;

 private:
  DataStoreHandle ref() const;
  bool report(const char* what, CallStatus& status) const;

  std::string name_;
  DataStoreHandle handle_ = nullptr;
};

}  // namespace demo
