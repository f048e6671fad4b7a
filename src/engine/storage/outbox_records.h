// Where the outbox writes its ordinary entries: the engine's outbox
// records. Holds the engine by reference; it lives inside the engine's
// outbox and shares its protocol lock.
#pragma once

#include "delivery/outbox.h"

namespace velkor::engine {

class Velkor;

class OutboxRecordWriter final : public delivery::OutboxPersistence {
 public:
  explicit OutboxRecordWriter(Velkor& engine) : engine_(engine) {}
  void persist_entry(const delivery::OutboxEntry& entry) override;
  void delete_entry(const delivery::Uuid& message_id) override;

 private:
  Velkor& engine_;
};

}  // namespace velkor::engine
