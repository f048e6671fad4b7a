/*
 * Builds the host's group record from a core roster by naming each field; a record field not
 * listed here would silently keep its default.
 */
#include "ffi/api/group_details.h"

namespace velkor::ffi {

GroupDetails to_group_details(const mls::GroupRoster& roster) {
  return GroupDetails{.group_id = roster.group_id,
                      .name = roster.name,
                      .members = roster.members,
                      .epoch = roster.epoch,
                      .is_session = roster.is_session,
                      .created_at_ms = roster.created_at_ms,
                      .last_activity_ms = roster.last_activity_ms};
}

}  // namespace velkor::ffi
