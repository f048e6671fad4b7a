// The records group operations exchange with their callers: a group's
// readiness for rich payloads, the arguments of the group send core and
// the outcome of one per-member fan-out. Value types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/content_type.h"
#include "core/forward_info.h"
#include "core/media_metadata.h"
#include "core/message_priority.h"
#include "platform/base/bytes.h"
#include "platform/codec/uuid.h"
#include "protocol/protocol_error.h"

namespace velkor::engine {

struct GroupRichReadiness {
  bool ready = false;
  // Other members whose rich capability is not known.
  std::vector<std::string> unknown_members;
  friend bool operator==(const GroupRichReadiness&, const GroupRichReadiness&) = default;
};

// What one group message carries into the send core.
struct GroupSendRequest {
  std::string group_id;
  std::string text;
  core::MessagePriority priority = core::MessagePriority::Medium;
  std::optional<std::string> reply_to;
  std::optional<core::ForwardInfo> forward_info;
  std::optional<core::MediaMetadata> media_metadata;
  core::ContentType content_type = core::ContentType::Text;
};

// One copy of a group ciphertext per member: the copies handed over (ids
// and members in member order), the members whose copy was refused, and
// the first refusal for the size.
struct GroupFanOut {
  std::vector<platform::codec::Uuid> message_ids;
  std::vector<std::string> succeeded;
  std::vector<std::string> failed;
  std::optional<protocol::ProtocolError> too_large;
};

// What one received group ciphertext came to. BehindWindow: its sender's
// later frames passed it by more than the out-of-order window, so it can
// never open here; only a copy sealed anew can.
struct GroupDecryptOutcome {
  enum class Kind : std::uint8_t {
    Plaintext,
    Consumed,
    Rejected,
    Retry,
    BehindWindow,
    NotMlsFraming,
    UnauthorizedCommit,
    Dropped
  };
  Kind kind = Kind::Dropped;
  Bytes plaintext;          // Plaintext
  std::string committer;    // UnauthorizedCommit: who committed, and what it would have changed
  std::vector<std::string> added;
  std::vector<std::string> removed;
};

// A decrypted text as the received event carries it, a rich payload unpacked.
struct SurfacedGroupPayload {
  std::string content;
  std::optional<std::string> content_type;
  std::optional<core::MediaMetadata> media_metadata;
  std::optional<core::ForwardInfo> forward_info;
};

// Unpacks a decrypted group text (a rich payload or plain text) into what the
// received event carries.
SurfacedGroupPayload surface_group_payload(std::string text, std::optional<core::ForwardInfo> forward_info,
                                           std::string_view sender);

// What became of one received commit: merged, to wait for a later try, or
// finished with (refused, unreadable, acted upon).
struct GroupCommitOutcome {
  enum class Kind : std::uint8_t { Applied, Deferred, Done };
  Kind kind = Kind::Done;
  std::string group_id;  // Applied and Deferred
};

// How far the Internet relay knows a group.
enum class GroupRelaySync : std::uint8_t { Synced, Pending, NotRegistered };

// The admin policy's verdict on an applied membership change.
struct CommitAuthorization {
  bool sender_is_admin = false;
  bool authorized = false;
};

// The ciphertext one fan-out hands to every member.
struct GroupCiphertext {
  std::string group_id;
  std::optional<std::string> message_id;  // a relay broadcast's id when it is re-delivered per member
  std::string ciphertext;                 // standard padded base64
  std::uint64_t epoch = 0;
  std::optional<std::string> reply_to;
  std::optional<core::ForwardInfo> forward_info;

  // The group message payload after a prefix: the group prefix for a copy
  // to one member, the relay's broadcast prefix for one relay broadcast.
  std::string framed(std::string_view prefix) const;
};

}  // namespace velkor::engine
