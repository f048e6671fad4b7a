// The seam between the data layer and the engine: what only the engine has
// (its protocol-state storage and record key, its event delivery, the
// custody store, the hand-over to document sync). The engine implements
// it; the data layer calls it on the engine's thread under its protocol
// lock.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "platform/base/bytes.h"
#include "protocol/storage/protocol_state_storage.h"

namespace velkor::protocol {
class ProtocolEvent;
class ProtocolError;
class RecordKeySlot;
}  // namespace velkor::protocol

namespace velkor::datastore {

class DataEnginePort {
 public:
  virtual ~DataEnginePort() = default;
  // The storage MLS initialisation installed, or null before it ran.
  virtual protocol::SharedProtocolStateStorage data_fallback_storage() = 0;
  // The key that seals data records; empty before MLS initialisation.
  virtual const protocol::RecordKeySlot& data_record_key() const = 0;
  virtual void raise_data_event(protocol::ProtocolEvent event) = 0;
  // Empties the custody store and deletes its records (a wipe's first step).
  virtual std::expected<void, protocol::ProtocolError> erase_data_custody() = 0;
  // Hands a stored delta to document sync; `origin` marks a change a peer sent.
  virtual void push_data_change(std::string_view space, std::string_view doc, ByteView delta,
                                std::optional<std::string_view> origin) = 0;
  // Announces a change of the space to the peers it replicates with.
  virtual void push_or_offer_data(std::string_view space, std::optional<std::string_view> origin,
                                  std::string_view cause) = 0;
  // A wipe's memory step: document sync forgets its interest, offer times
  // and other tables.
  virtual void forget_sync_state() = 0;
};

}  // namespace velkor::datastore
