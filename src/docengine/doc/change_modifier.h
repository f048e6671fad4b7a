// What pre-commit subscribers see of a change about to be stored, and the
// shared record through which they may change its message and timestamp.
// The modifier is thread-safe; the payload is a value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "docengine/common/engine_lock.h"
#include "docengine/oplog/change_meta.h"

namespace velkor::docengine {

class ChangeModifier {
 public:
  struct Changes {
    std::shared_ptr<const std::string> message;  // null: unchanged
    std::optional<std::int64_t> timestamp;
  };

  void set_message(std::string_view message) {
    cell_.lock()->message = std::make_shared<const std::string>(message);
  }
  void set_timestamp(std::int64_t timestamp) { cell_.lock()->timestamp = timestamp; }
  // What the subscribers set, read once they all ran.
  Changes changes() { return *cell_.lock(); }

 private:
  EngineMutex<Changes> cell_;
};

struct PreCommitPayload {
  ChangeMeta change_meta;
  std::string origin;
  std::shared_ptr<ChangeModifier> modifier;
};

}  // namespace velkor::docengine
