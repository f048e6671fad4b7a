// Requests and responses: building calls and answers, and routing every
// received service message to its handler.
#include <fmt/format.h>

#include <utility>

#include "platform/log/log.h"
#include "services/log_target.h"
#include "services/service_registry.h"

namespace velkor::services {

namespace log = platform::log;

namespace {

// Shared by requests, answers and the automatic not_found reply, so all three go out at High
// instead of the Medium that an absent priority means.
OutboundServiceMessage call_message(std::string_view recipient, std::string content) {
  return {.recipient = std::string(recipient), .content = std::move(content), .priority = core::MessagePriority::High};
}

// The prefix must come first: handle_message routes on the leading bytes and handle_response
// parses what follows them.
std::string response_content(const ServiceResponsePayload& payload) {
  return std::string(kResponsePrefix) + write_payload(payload);
}

}  // namespace

// Checks the limits, builds the record and returns the prefixed message for the caller to send.
// The provider becomes only the recipient and is not part of the JSON. No registry container
// changes, so the pending request is not remembered here.
std::expected<SentServiceRequest, ServiceError> ServiceRegistry::send_request(std::string_view provider,
                                                                              std::string_view service_id,
                                                                              std::string_view method,
                                                                              std::string_view body) {
  // Both limits are tested before the id is drawn, so a refused call takes nothing from the random
  // source. Sizes are bytes: a body of 65536 passes, 65537 is refused. If body and method are both
  // too long, the body error is returned.
  if (body.size() > kMaxBodyBytes) {
    return std::unexpected(ServiceError::payload_too_large(
        fmt::format("request body size {} exceeds maximum {}", body.size(), kMaxBodyBytes)));
  }
  if (method.size() > kMaxMethodBytes) {
    return std::unexpected(ServiceError::payload_too_large(
        fmt::format("method length {} exceeds maximum {}", method.size(), kMaxMethodBytes)));
  }
  const ServiceRequestPayload request{.request_id = new_uuid_text(),
                                      .service_id = std::string(service_id),
                                      .method = std::string(method),
                                      .body = std::string(body)};
  std::string content = std::string(kRequestPrefix) + write_payload(request);
  log::info(kLogTarget, "Sent service request",
            {field("request_id", request.request_id), field("provider", provider),
             field("service_id", service_id), field("method", method)});
  // The id is returned beside the content because the caller would otherwise have to parse the
  // JSON to learn it.
  return SentServiceRequest{.request_id = request.request_id, .message = call_message(provider, std::move(content))};
}

std::expected<OutboundServiceMessage, ServiceError> ServiceRegistry::send_response(std::string_view request_id,
                                                                                   std::string_view requester,
                                                                                   std::string_view service_id,
                                                                                   std::string_view status,
                                                                                   std::string_view body) {
  // Tested before the body, so a bad status with an oversized body yields InvalidStatus.
  // handle_response applies the same test and drops what fails it.
  if (!is_valid_status(status)) return std::unexpected(ServiceError::invalid_status(std::string(status)));
  if (body.size() > kMaxBodyBytes) {
    return std::unexpected(ServiceError::payload_too_large(
        fmt::format("response body size {} exceeds maximum {}", body.size(), kMaxBodyBytes)));
  }
  std::string content = response_content({.request_id = std::string(request_id),
                                          .service_id = std::string(service_id),
                                          .status = std::string(status),
                                          .body = std::string(body)});
  log::info(kLogTarget, "Sent service response",
            {field("request_id", request_id), field("requester", requester), field("status", status)});
  return call_message(requester, std::move(content));
}

// Routes by prefix. None of the four prefixes begins another, so at most one branch matches:
// "__SVC_RESP__{...}" fails the earlier tests and reaches handle_response. handle_request and
// handle_response cut off the prefix without testing it again, so they must be called only after
// these checks.
std::optional<ServiceOutcome> ServiceRegistry::handle_message(std::string_view content, std::string_view sender,
                                                              std::uint8_t hop_count, std::string_view local_user_id,
                                                              std::span<const std::string> neighbour_ids) {
  // The test is on the optional, not on its contents: a discovery query that was dropped gives an
  // empty outcome and still ends the routing here.
  if (auto outcome = handle_discovery(content, sender, hop_count, local_user_id, neighbour_ids)) return outcome;
  if (content.starts_with(kDiscoveryResponsePrefix)) return handle_discovery_response(content, sender, local_user_id);
  if (content.starts_with(kRequestPrefix)) return handle_request(content, sender);
  if (content.starts_with(kResponsePrefix)) return handle_response(content, sender);
  return std::nullopt;
}

// Ends in one of three ways: an empty outcome for a dropped message, one not_found message for an
// unregistered service, or one event for a registered one. A call never fills both lists.
ServiceOutcome ServiceRegistry::handle_request(std::string_view content, std::string_view sender) const {
  ServiceOutcome outcome;
  // The caller must have matched the prefix; substr throws if content is shorter than it.
  const std::string_view payload = content.substr(kRequestPrefix.size());
  // Tested before parsing, so oversized text never reaches the JSON reader. The prefix is not
  // counted: 131072 bytes after it pass, 131073 are dropped.
  if (payload.size() > kMaxPayloadBytes) {
    log::warn(kLogTarget, "Service request payload too large, dropping",
              {field("sender", sender), field("size", payload.size())});
    return outcome;
  }
  auto request = read_request(payload);
  if (!request) {
    log::warn(kLogTarget, "Failed to parse service request payload", {field("sender", sender)});
    return outcome;
  }
  // Measured on the decoded text, so the payload size does not settle it: the escape \n takes two
  // bytes in the JSON and one here.
  if (request->body.size() > kMaxBodyBytes) {
    log::warn(kLogTarget, "Service request body too large, dropping",
              {field("sender", sender), field("size", request->body.size())});
    return outcome;
  }
  if (request->method.size() > kMaxMethodBytes) {
    log::warn(kLogTarget, "Service request method too long, dropping",
              {field("sender", sender), field("len", request->method.size())});
    return outcome;
  }
  if (find_service(request->service_id) == nullptr) {
    // Copies the ids instead of moving them, because the log call below still reads them. The
    // sender gets its own request_id back, with an empty body.
    outcome.outgoing.push_back(call_message(sender, response_content({.request_id = request->request_id,
                                                                      .service_id = request->service_id,
                                                                      .status = "not_found",
                                                                      .body = ""})));
    log::debug(kLogTarget, "Service not found, auto-responded not_found",
               {field("request_id", request->request_id), field("service_id", request->service_id)});
    return outcome;
  }
  log::info(kLogTarget, "Service request received",
            {field("request_id", request->request_id), field("service_id", request->service_id),
             field("method", request->method)});
  // The strings are moved only now, after the log call has read them; moving earlier would leave
  // it moved-from text.
  outcome.events.push_back(ServiceEvent{ServiceEvent::RequestReceived{.request_id = std::move(request->request_id),
                                                                      .service_id = std::move(request->service_id),
                                                                      .method = std::move(request->method),
                                                                      .body = std::move(request->body),
                                                                      .sender = std::string(sender)}});
  return outcome;
}

// Applies the same payload and body limits as handle_request but never fills outgoing, so a
// response is not answered with another message. A peer's automatic not_found arrives here as an
// ordinary event with that status.
ServiceOutcome ServiceRegistry::handle_response(std::string_view content, std::string_view sender) const {
  ServiceOutcome outcome;
  const std::string_view payload = content.substr(kResponsePrefix.size());
  if (payload.size() > kMaxPayloadBytes) {
    log::warn(kLogTarget, "Service response payload too large, dropping",
              {field("sender", sender), field("size", payload.size())});
    return outcome;
  }
  auto response = read_response(payload);
  if (!response) {
    log::warn(kLogTarget, "Failed to parse service response payload", {field("sender", sender)});
    return outcome;
  }
  if (response->body.size() > kMaxBodyBytes) {
    log::warn(kLogTarget, "Service response body too large, dropping",
              {field("sender", sender), field("size", response->body.size())});
    return outcome;
  }
  // The match is exact, so "OK" is dropped and an event's status is one of the three known texts.
  if (!is_valid_status(response->status)) {
    log::warn(kLogTarget, "Service response with invalid status, dropping",
              {field("sender", sender), field("status", response->status)});
    return outcome;
  }
  log::info(kLogTarget, "Service response received",
            {field("request_id", response->request_id), field("service_id", response->service_id),
             field("status", response->status)});
  outcome.events.push_back(ServiceEvent{ServiceEvent::ResponseReceived{.request_id = std::move(response->request_id),
                                                                       .service_id = std::move(response->service_id),
                                                                       .status = std::move(response->status),
                                                                       .body = std::move(response->body),
                                                                       .sender = std::string(sender)}});
  return outcome;
}

}  // namespace velkor::services
