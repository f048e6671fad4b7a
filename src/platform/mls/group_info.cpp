/*
 * Derives the bytes a GroupInfo signature covers from its full encoding.
 */
#include "platform/mls/group_info.h"

namespace velkor::platform::mls {

Bytes group_info_tbs(const GroupInfo& group_info) {
  return without_trailing_signature(encode(group_info), group_info.signature);
}

}  // namespace velkor::platform::mls
