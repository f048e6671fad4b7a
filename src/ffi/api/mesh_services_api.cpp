// The MeshServices object's host-side bodies.
#include "ffi/api/mesh_services_api.h"

#include "core/core_error.h"
#include "engine/velkor.h"
#include "ffi/api/velkor_api.h"
#include "services/service_id.h"
#include "services/service_records.h"

namespace velkor::ffi {

// Turns a rejected id into the host's error in two steps: the checker's error becomes a CoreError,
// whose display text then fills the InvalidConfig.
std::expected<void, VelkorError> MeshServicesApi::register_service(const std::string& service_id,
                                                                   const std::string& version,
                                                                   std::map<std::string, std::string> capabilities) {
  if (auto checked = services::check_service_id(service_id); !checked) {
    return std::unexpected(VelkorError::invalid_config(core::CoreError::invalid_service_id(checked.error()).display()));
  }
  // The return type is spelled out because run_shared reads its value_type, and a bare `return {}`
  // gives the compiler nothing to deduce from. Capturing by reference works because run_shared
  // calls the body before it returns.
  return engine_->run_shared([&](engine::Velkor& core) -> std::expected<void, protocol::ProtocolError> {
    // The capabilities are moved only once the lock is held, so a poisoned lock leaves them
    // unconsumed.
    core.register_service(services::LocalService{
        .service_id = service_id, .version = version, .capabilities = std::move(capabilities)});
    return {};
  });
}

std::expected<bool, VelkorError> MeshServicesApi::unregister_service(const std::string& service_id) {
  return engine_->run_shared([&](engine::Velkor& core) -> std::expected<bool, protocol::ProtocolError> {
    return core.unregister_service(service_id);
  });
}

std::expected<std::string, VelkorError> MeshServicesApi::discover_services(
    const std::optional<std::string>& service_id) {
  return engine_->run_shared([&](engine::Velkor& core) -> std::expected<std::string, protocol::ProtocolError> {
    // The view borrows the caller's string, which outlives this call. No id goes to the core as
    // nullopt, while an empty string still goes as an id.
    return core.discover_services(service_id ? std::optional<std::string_view>(*service_id) : std::nullopt);
  });
}

std::expected<std::string, VelkorError> MeshServicesApi::send_service_request(const std::string& provider,
                                                                              const std::string& service_id,
                                                                              const std::string& method,
                                                                              const std::string& body) {
  // Core failures go through from_send_error instead of run_shared's default from_protocol_error.
  // A poisoned lock never reaches the converter: run_shared returns that error as it is.
  return engine_->run_shared(
      [&](engine::Velkor& core) { return core.send_service_request(provider, service_id, method, body); },
      &VelkorError::from_send_error);
}

std::expected<std::string, VelkorError> MeshServicesApi::respond_to_service_request(const std::string& request_id,
                                                                                    const std::string& requester,
                                                                                    const std::string& service_id,
                                                                                    const std::string& status,
                                                                                    const std::string& body) {
  // Answering a request is itself a send, so its core errors use the same converter as
  // send_service_request.
  return engine_->run_shared(
      [&](engine::Velkor& core) {
        return core.respond_to_service_request(request_id, requester, service_id, status, body);
      },
      &VelkorError::from_send_error);
}

}  // namespace velkor::ffi
