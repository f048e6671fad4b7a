/*
 * Keys a message here, where its full type is known.
 */
#include "reliability/seen_key.h"

#include "core/message.h"

namespace velkor::reliability {

SeenKey SeenKey::of(const core::Message& message) { return of(message.id, message.sender); }

}  // namespace velkor::reliability
