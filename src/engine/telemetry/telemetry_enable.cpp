// Enabling telemetry: the pipe, its uploader and worker thread, the
// dispatch that feeds it, and the hand-over of the batch queue's storage
// and the install id; the install id itself.
#include "engine/storage/engine_storage.h"
#include "engine/telemetry/telemetry_state.h"
#include "engine/velkor.h"
#include "protocol/pseudonymize.h"
#include "protocol/telemetry_settings.h"
#include "telemetry/http_uploader.h"
#include "telemetry/pipe_handle.h"
#include "telemetry/telemetry_pipe.h"

namespace velkor::engine {

namespace {

// Upper limit for shutting down the earlier pipe when telemetry is enabled again.
constexpr auto kReplacedPipeBudget = std::chrono::milliseconds(3'000);
constexpr std::string_view kInstallIdLabel = "telemetry:install-id";

}  // namespace

// The settings are checked before anything is touched, so a rejected configuration leaves running
// telemetry in place. After that the earlier pipe is gone, and a later failure leaves telemetry
// off.
std::expected<void, ProtocolError> Velkor::enable_telemetry_core(const protocol::TelemetrySettings& settings,
                                                                 telemetry::TelemetryOs os, std::uint16_t os_major,
                                                                 std::uint8_t app_state) {
  if (auto invalid = protocol::validate_telemetry_config(settings)) {
    return std::unexpected(ProtocolError::telemetry_config_invalid(std::string(*invalid)));
  }
  if (auto previous = detach_telemetry()) previous->shutdown(kReplacedPipeBudget);

  telemetry::UploadEndpoint endpoint =
      telemetry_->upload_endpoint ? telemetry_->upload_endpoint() : telemetry::hosted_upload_endpoint();
  const telemetry::PipeIdentity identity{settings.app_version, os, os_major};
  auto pipe = std::make_shared<telemetry::TelemetryPipe>(
      settings, identity, clock_, nullptr,
      telemetry::UploadSetup{.uploader = std::move(endpoint.uploader),
                             .url = std::move(endpoint.url),
                             .authorization = "Bearer " + settings.api_key.value_or(""),
                             .user_agent = telemetry::TelemetryPipe::user_agent_for(identity),
                             .jitter = nullptr});
  pipe->set_device_id(telemetry_install_id());
  // 1 means background and 0 means not; a larger value leaves the intake's setting as it is.
  if (app_state <= 1) pipe->with_intake([&](telemetry::RecordIntake& intake) { intake.set_in_background(app_state == 1); });

  // The worker starts before the dispatch is installed, so a thread that cannot start leaves no
  // dispatch feeding a pipe without a worker.
  auto handle = telemetry::TelemetryPipeHandle::start(pipe);
  if (!handle) return std::unexpected(ProtocolError::internal("telemetry thread could not start: " + handle.error()));
  if (auto installed = install_telemetry_dispatch(settings, pipe); !installed) return installed;
  // Must be stored before attach_telemetry_state, which returns at once when there is no handle.
  telemetry_->handle = std::move(*handle);
  attach_telemetry_state();
  return {};
}

std::shared_ptr<telemetry::TelemetryPipeHandle> Velkor::telemetry_handle() const { return telemetry_->handle; }

// Derived from the engine's secret and a fixed label, so the same secret gives the same id. While
// the secret is not persistent there is no id, since it would change with each new engine.
std::optional<std::string> Velkor::telemetry_install_id() const {
  if (!scrub_secret_persistent()) return std::nullopt;
  return protocol::pseudonymize_id(scrub_secret_.bytes, kInstallIdLabel);
}

// Read only when telemetry is enabled, so a pipe already running keeps its endpoint.
void Velkor::set_telemetry_upload_endpoint(std::function<telemetry::UploadEndpoint()> factory) {
  telemetry_->upload_endpoint = std::move(factory);
}

void Velkor::attach_telemetry_state() {
  if (!telemetry_->handle) return;
  telemetry::TelemetryPipe& pipe = *telemetry_->handle->pipe();
  // The pipe gets the storage only together with a record key, and its own copy of that key.
  if (has_protocol_state_storage() && record_key().present()) {
    pipe.hand_storage(telemetry::StorageAttachment{storage_->state, platform::crypto::SecretBytes(record_key().key())});
  }
  // Set again because the id may have become available since the pipe was built.
  pipe.set_device_id(telemetry_install_id());
}

}  // namespace velkor::engine
