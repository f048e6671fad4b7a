// The engine's mesh-service operations for the host: registrations go to
// the registry; discovery, requests and responses are built by the
// registry and sent as protocol-internal messages.
#include "engine/outbound/identifier_checks.h"
#include "engine/velkor.h"
#include "services/service_error.h"
#include "services/service_registry.h"

namespace velkor::engine {

// Host calls take two routes here. Registering and unregistering touch only the registry, while
// discovery also hands over this engine as the registry's way to send. Requests and responses
// share one sequence: check the other side's user id, let the registry build the message, send it,
// and stop at the first failure. Registry errors are rewrapped as service errors, while id and
// send errors pass through unchanged.
void Velkor::register_service(services::LocalService service) { services_->register_service(std::move(service)); }

bool Velkor::unregister_service(std::string_view service_id) { return services_->unregister_service(service_id); }

// The peer ids are copied out before the registry gets this engine, so a change to known_peers_
// during the call cannot disturb the list it works on.
std::string Velkor::discover_services(std::optional<std::string_view> service_id) {
  std::vector<std::string> peers;
  peers.reserve(known_peers_.size());
  for (const auto& entry : known_peers_) peers.push_back(entry.first);
  return services::discover_services(*services_, *this, local_user_id_, peers, service_id);
}

std::expected<std::string, ProtocolError> Velkor::send_service_request(std::string_view provider,
                                                                       std::string_view service_id,
                                                                       std::string_view method,
                                                                       std::string_view body) {
  // An invalid provider id is turned down before the registry is asked to build anything.
  if (auto valid = validate_user_id(provider); !valid) return std::unexpected(std::move(valid.error()));
  auto request = services_->send_request(provider, service_id, method, body);
  if (!request) return std::unexpected(ProtocolError::service(request.error().display()));
  auto sent = send_internal_message(request->message.recipient, std::move(request->message.content),
                                    request->message.priority);
  // By now the registry has built the request, but the caller gets the send error and no request
  // id.
  if (!sent) return std::unexpected(std::move(sent.error()));
  // This is the registry's request id, not the id of the message that carried it.
  return std::move(request->request_id);
}

std::expected<std::string, ProtocolError> Velkor::respond_to_service_request(std::string_view request_id,
                                                                             std::string_view requester,
                                                                             std::string_view service_id,
                                                                             std::string_view status,
                                                                             std::string_view body) {
  if (auto valid = validate_user_id(requester); !valid) return std::unexpected(std::move(valid.error()));
  auto response = services_->send_response(request_id, requester, service_id, status, body);
  if (!response) return std::unexpected(ProtocolError::service(response.error().display()));
  auto sent = send_internal_message(response->recipient, std::move(response->content), response->priority);
  if (!sent) return std::unexpected(std::move(sent.error()));
  // Unlike a request, a response returns the id of the message just sent, since the caller already
  // holds the request id.
  return sent->to_string();
}

}  // namespace velkor::engine
