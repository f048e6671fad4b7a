// A signed "__MLS_KEY_PKG__" message as it went out to one peer, kept in the
// peer's push record so that a later push of the same package and advert
// sends the very same message (id and bytes): what the peer already holds
// of its fragments then counts toward the copy. Plain data.
#pragma once

#include "core/message.h"
#include "engine/mls/key_package_payload.h"
#include "platform/time/clock.h"

namespace velkor::engine {

struct KeyPackageFrame {
  KeyPackagePayload payload;
  core::Message message;
  platform::time::Instant built_at;
};

}  // namespace velkor::engine
