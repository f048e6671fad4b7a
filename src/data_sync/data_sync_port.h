// The seam between document sync and the engine: the message roads (the
// one-to-one session, group messages), the group rosters, what peers can
// do, the run state and the monotonic clock. The engine implements it;
// document sync calls it on the engine's thread under its protocol lock.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/time/clock.h"
#include "protocol/media/data_purpose.h"
#include "protocol/protocol_error.h"
#include "protocol/protocol_event.h"

namespace velkor::data_sync {

class DataSyncPort {
 public:
  virtual ~DataSyncPort() = default;

  virtual const std::string& local_user_id() const = 0;
  virtual platform::time::Instant monotonic_now() const = 0;
  // Whether the engine runs; false when its run state cannot be read.
  virtual bool sync_running() = 0;

  // The one-to-one road of a frame text: sealed in the peer's session, sent
  // as a control message kept in the outbox. Failures are logged there.
  virtual void send_peer_sync_frame(std::string_view peer, std::string frame) = 0;
  // A frame as a group message, to the whole roster or directed to one member.
  virtual std::expected<void, protocol::ProtocolError> send_directed_replication_frame(
      std::string_view group_id, std::optional<std::string_view> member, std::string_view frame) = 0;

  // The group's member ids, the local user included.
  virtual std::expected<std::vector<std::string>, protocol::ProtocolError> group_member_list(
      std::string_view group_id) = 0;
  // The members when the space names a group this device knows; none for a
  // one-to-one space.
  virtual std::optional<std::vector<std::string>> group_members_of_space(std::string_view space) = 0;

  // Level 1, data layer on, peer not blocked.
  virtual bool peer_syncs_documents(std::string_view peer) const = 0;
  // Whether the peer's advert listed this data level (1 to 7).
  virtual bool peer_advertised_data_level(std::string_view peer, unsigned level) const = 0;
  // peer_syncs_documents and level 3: it takes transfers over the media path.
  virtual bool peer_supports_data_v3(std::string_view peer) const = 0;
  // Level 2 advertised or attested.
  virtual bool peer_is_data_capable(std::string_view peer) const = 0;
  // Level 6 advertised or attested: attachment chunks inside a group.
  virtual bool peer_carries_group_attachments(std::string_view peer) const = 0;
  // Sends the local key package to those of the members that lack one from here.
  virtual void backfill_rich_capability(const std::vector<std::string>& members) = 0;
  // Takes the peer out of every data-level set, advertised and attested.
  virtual void forget_data_capability(std::string_view peer) = 0;

  virtual void raise_data_event(protocol::ProtocolEvent event) = 0;
  // A sealed media-path transfer of the bytes to the one-to-one peer,
  // marked with the purpose.
  virtual std::expected<void, protocol::ProtocolError> carry_document_bytes(std::string_view peer, ByteView bytes,
                                                                            const protocol::DataPurpose& purpose) = 0;
  // Whether a transfer to the peer with this purpose is still under way.
  virtual bool outbound_transfer_in_progress(std::string_view peer, const protocol::DataPurpose& purpose) const = 0;
};

}  // namespace velkor::data_sync
