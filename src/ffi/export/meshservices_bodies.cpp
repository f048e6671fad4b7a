// The MeshServices exports' bodies.
#include "ffi/export/meshservices_bodies.h"

namespace velkor::ffi::bodies {

// The arguments are this body's own copies, already lifted. The map is moved on because nothing
// here reads it afterwards, and the result goes back without being inspected.
std::expected<void, VelkorError> meshservices_register_service(MeshServicesApi& api, std::string service_id,
                                                               std::string version, StringMap capabilities) {
  return api.register_service(service_id, version, std::move(capabilities));
}

// The result has two levels: an error means the call failed, while false is an ordinary success
// value that the host receives as such.
std::expected<bool, VelkorError> meshservices_unregister_service(MeshServicesApi& api, std::string service_id) {
  return api.unregister_service(service_id);
}

// An absent service_id is passed on as it is, so what it selects is decided by the api and not
// here.
std::expected<std::string, VelkorError> meshservices_discover_services(MeshServicesApi& api,
                                                                       OptionalString service_id) {
  return api.discover_services(service_id);
}

// All four arguments are strings, so the compiler will not notice two of them swapped; keep the
// order the same here, in the header and in the api call.
std::expected<std::string, VelkorError> meshservices_send_service_request(MeshServicesApi& api, std::string provider,
                                                                          std::string service_id, std::string method,
                                                                          std::string body) {
  return api.send_service_request(provider, service_id, method, body);
}

// The request_id comes before the requester, and status is passed on as plain text with no set of
// values enforced here.
std::expected<std::string, VelkorError> meshservices_respond_to_service_request(MeshServicesApi& api,
                                                                                std::string request_id,
                                                                                std::string requester,
                                                                                std::string service_id,
                                                                                std::string status, std::string body) {
  return api.respond_to_service_request(request_id, requester, service_id, status, body);
}

}  // namespace velkor::ffi::bodies
