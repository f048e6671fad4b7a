// The log targets of the built-in file stores.
#pragma once

#include <string_view>

namespace velkor::file_store {

inline constexpr std::string_view kMlsStoreLogTarget = "velkor::file_store::mls";
inline constexpr std::string_view kStateStoreLogTarget = "velkor::file_store::state";
inline constexpr std::string_view kRecordsLogTarget = "velkor::file_store::records";
inline constexpr std::string_view kPairLogTarget = "velkor::file_store::pair";

}  // namespace velkor::file_store
