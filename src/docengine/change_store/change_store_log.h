// The log targets and warning records of the change store. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "docengine/common/ids.h"
#include "docengine/common/sorv_error.h"
#include "platform/log/log.h"

namespace velkor::docengine::change_store_log {

inline constexpr std::string_view kInnerKvTarget = "sorv_internal::oplog::change_store::mut_inner_kv";
inline constexpr std::string_view kStoreTarget = "sorv_internal::oplog::change_store";

// A block that failed to decode or parse: `id_field` names the block's id.
inline void warn_block(std::string_view target, std::string message, std::string id_field, ID id,
                       const SorvError& err) {
  platform::log::warn(target, std::move(message),
                      {platform::log::field(std::move(id_field), id.to_string()),
                       platform::log::field("err", err.display())});
}

// A named span: the facade has no spans, so it is one trace record as it opens.
inline void span(std::string_view target, std::string name, std::vector<platform::log::Field> fields = {}) {
  if (platform::log::enabled()) platform::log::trace(target, std::move(name), std::move(fields));
}

}  // namespace velkor::docengine::change_store_log
