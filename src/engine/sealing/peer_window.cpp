// What a peer can still open of the frames sealed for it. A stored sealed
// frame opens there while the session epoch it was sealed in stands and
// the peer has not opened more later frames than its out-of-order window
// keeps keys for; the newest generation any link took for the peer bounds
// what it can have opened. Sealing again spends a key of the sender
// ratchet, and the peer refuses a frame too far ahead of the last it
// opened, so a resend seals anew only when the stored frame would fail
// and a link can take the new one.
#include <algorithm>

#include "engine/mls/mls_state.h"
#include "engine/velkor.h"
#include "file_transfer/media_chunk_envelope.h"
#include "mls/manager/group_store.h"
#include "mls/manager/mls_manager.h"
#include "sealed/envelope.h"
#include "transport/transport_manager.h"

namespace velkor::engine {

using protocol::TransportType;

namespace {

// The session envelope a frame carries: a text's sealed content or a
// chunk's media envelope; none for a plain frame or one of a group.
std::optional<sealed::EncryptedMessage> session_envelope(const core::Message& message) {
  std::optional<sealed::EncryptedMessage> envelope;
  if (message.content_type == core::ContentType::FileChunk) {
    if (!message.binary_content || !file_transfer::is_media_envelope(*message.binary_content)) return std::nullopt;
    if (auto read = file_transfer::read_media_envelope(*message.binary_content)) envelope = std::move(read->message);
  } else if (message.content.starts_with(sealed::kMlsEncPrefix)) {
    const std::string_view payload = std::string_view(message.content).substr(sealed::kMlsEncPrefix.size());
    if (auto decoded = sealed::decode_envelope_payload(payload)) envelope = std::move(*decoded);
  }
  if (!envelope || !mls::is_session_group_id(envelope->group_id.text())) return std::nullopt;
  return envelope;
}

// None when the frame can no longer open at its recipient, or MLS cannot say.
std::optional<mls::SessionSealing> sealing_in_session(const MlsManagerHandle& manager,
                                                      const core::Message& message,
                                                      const sealed::EncryptedMessage& envelope) {
  if (!manager) return std::nullopt;
  auto guard = manager->read();
  if (!guard) return std::nullopt;
  auto sealing = (**guard)->sealing_in_session(message.recipient, envelope);
  if (!sealing) return std::nullopt;
  return std::move(*sealing);
}

}  // namespace

bool Velkor::needs_new_seal(const core::Message& message) {
  const std::optional<sealed::EncryptedMessage> envelope = session_envelope(message);
  if (!envelope) return false;
  const std::optional<mls::SessionSealing> sealing = sealing_in_session(mls_->manager, message, *envelope);
  if (!sealing) return true;
  const auto released = decryption_.released.find(message.recipient);
  if (released == decryption_.released.end() || released->second.epoch_tag != sealing->epoch_tag) return false;
  return released->second.generation > sealing->generation &&
         released->second.generation - sealing->generation > sealing->window;
}

bool Velkor::opens_at_peer(const core::Message& frame) {
  if (const std::optional<bool> opens = group_copy_opens(frame)) return *opens;
  return !needs_new_seal(frame);
}

void Velkor::note_released_frame(const core::Message& message) {
  const std::optional<sealed::EncryptedMessage> envelope = session_envelope(message);
  if (!envelope) return note_released_group_copy(message);
  std::optional<mls::SessionSealing> sealing = sealing_in_session(mls_->manager, message, *envelope);
  if (!sealing) return;
  auto [released, added] = decryption_.released.try_emplace(message.recipient);
  ReleasedGeneration& newest = released->second;
  if (added || newest.epoch_tag != sealing->epoch_tag) {
    newest = ReleasedGeneration{.epoch_tag = std::move(sealing->epoch_tag), .generation = sealing->generation};
  } else {
    newest.generation = std::max(newest.generation, sealing->generation);
  }
}

bool Velkor::link_takes_frames_for(std::string_view peer, std::optional<TransportType> link) const {
  // The relay links take frames for anyone; the mesh links only for a
  // peer they are connected to.
  const std::vector<TransportType> relays = transports_->available_types();
  if (!link) return !relays.empty() || transports_->direct_link_transport(peer).has_value();
  if (std::ranges::find(relays, *link) != relays.end()) return true;
  return transports_->has_direct_link(*link, peer);
}

}  // namespace velkor::engine
