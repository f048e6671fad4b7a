// The host's record of a group, made from the core's roster; shared by the
// group and the session methods. Pure.
#pragma once

#include "ffi/records/mls_records.h"
#include "mls/manager/group_store.h"

namespace velkor::ffi {

GroupDetails to_group_details(const mls::GroupRoster& roster);

}  // namespace velkor::ffi
