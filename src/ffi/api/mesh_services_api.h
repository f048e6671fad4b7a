// MeshServicesApi: the host-side MeshServices object. Like a DataStore it
// holds one counted reference to its engine's VelkorApi and runs every call
// under the engine's protocol lock; the service id is checked before it.
// Thread-safe as VelkorApi.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ffi/api/velkor_error.h"

namespace velkor::ffi {

class VelkorApi;

class MeshServicesApi {
 public:
  explicit MeshServicesApi(std::shared_ptr<VelkorApi> engine) : engine_(std::move(engine)) {}

  // InvalidConfig "Invalid service ID: …" before the lock; an entry with
  // the same id is replaced.
  std::expected<void, VelkorError> register_service(const std::string& service_id, const std::string& version,
                                                    std::map<std::string, std::string> capabilities);
  // True when a service of that id was registered and is now removed.
  std::expected<bool, VelkorError> unregister_service(const std::string& service_id);
  // The query id, also when there was no neighbour to ask.
  std::expected<std::string, VelkorError> discover_services(const std::optional<std::string>& service_id);
  // The request id; send failures convert as a send's.
  std::expected<std::string, VelkorError> send_service_request(const std::string& provider,
                                                               const std::string& service_id,
                                                               const std::string& method, const std::string& body);
  // The id of the message that carried the response.
  std::expected<std::string, VelkorError> respond_to_service_request(const std::string& request_id,
                                                                     const std::string& requester,
                                                                     const std::string& service_id,
                                                                     const std::string& status,
                                                                     const std::string& body);

 private:
  std::shared_ptr<VelkorApi> engine_;
};

}  // namespace velkor::ffi
