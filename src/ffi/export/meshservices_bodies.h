// The bodies behind the MeshServices object's exports: its constructor is
// the DataStore's (both hold one engine reference), and one host-API call
// per method. Thread-safe as MeshServicesApi is.
#pragma once

#include <expected>
#include <string>

#include "ffi/export/datastore_bodies.h"

namespace velkor::ffi::bodies {

// A reference to the function itself, not a wrapper, so it has exactly datastore_new's signature
// and follows every change made to it. The auto deduction needs a single function behind the name:
// adding an overload of datastore_new would stop this line from compiling.
inline constexpr auto& meshservices_new = datastore_new;

// The api is borrowed for the call, while the other arguments are handed over by value.
std::expected<void, VelkorError> meshservices_register_service(MeshServicesApi& api, std::string service_id,
                                                               std::string version, StringMap capabilities);
std::expected<bool, VelkorError> meshservices_unregister_service(MeshServicesApi& api, std::string service_id);
// Whatever is found comes back as one string, not as a list.
std::expected<std::string, VelkorError> meshservices_discover_services(MeshServicesApi& api,
                                                                       OptionalString service_id);
std::expected<std::string, VelkorError> meshservices_send_service_request(MeshServicesApi& api, std::string provider,
                                                                          std::string service_id, std::string method,
                                                                          std::string body);
// These bodies keep nothing between calls, so the host has to supply the request_id and requester
// again when it answers.
std::expected<std::string, VelkorError> meshservices_respond_to_service_request(MeshServicesApi& api,
                                                                                std::string request_id,
                                                                                std::string requester,
                                                                                std::string service_id,
                                                                                std::string status, std::string body);

}  // namespace velkor::ffi::bodies
