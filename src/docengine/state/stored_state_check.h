// Checks the stored container entries of a snapshot before a document takes
// them: every key, header, value part and state part decodes, parent links
// among the entries form no cycle, and what can grow without bytes behind it
// (invisible movable-list items, tree positions) stays within one import's
// budget, shared by all its containers.
// Pure function of the store's content; the caller holds the store.
#pragma once

#include <cstddef>
#include <expected>

#include "docengine/common/sorv_error.h"
#include "docengine/state/configure.h"
#include "docengine/state/kv_wrapper.h"

namespace velkor::docengine {

// Invisible movable-list items one import may bring, over all containers.
inline constexpr std::uint64_t kMaxInvisibleItemsPerImport = 1'048'576;
// Tree position bytes one import may bring, over all containers: what one
// tree state alone may hold.
inline constexpr std::size_t kMaxPositionBytesPerImport = std::size_t{16} << 20;

// Every failure is a DecodeError naming the container.
std::expected<void, SorvError> check_stored_states(const KvWrapper& kv, const Configure& config);

}  // namespace velkor::docengine
