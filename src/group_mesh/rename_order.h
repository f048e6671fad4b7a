// The order of a group's renames, which every member computes alike so that
// renames made apart end in one name: the later rename time wins, then the
// greater renamer id, then the greater name. Times compare on a circle (a
// time is later than another when it lies less than half the range ahead
// of it), so no stamp is the last one: a stamp far ahead, even at the top
// of the range, is followed by the next millisecond, and one more than half
// the range ahead counts as behind. The stamp of the rename that set the
// held name is kept in the group's metadata. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mls/manager/group_metadata.h"

namespace velkor::group_mesh {

// When a rename was made (Unix milliseconds: the renamer's wall clock, or
// just after the rename it replaced) and by whom (the renamer's user id as
// the receivers verify it).
struct RenameStamp {
  std::uint64_t renamed_at_ms = 0;
  std::string renamed_by;
  friend bool operator==(const RenameStamp&, const RenameStamp&) = default;
};

// Whether the rename to `name` stamped `stamp` comes after the one that set
// `held_name` with `held`.
bool rename_outranks(const RenameStamp& stamp, std::string_view name, const RenameStamp& held,
                     std::string_view held_name);

// The time for a new local rename: now, or just after the held rename when
// that one is stamped later (a clock behind the renamer's must not lose).
// A rename stamped so always outranks the held one.
std::uint64_t next_rename_time(const std::optional<RenameStamp>& held, std::uint64_t now_ms);

// The stamp of the rename that set the record's name; none for a name set
// otherwise (creation, a Welcome without one, a peer that does not stamp
// its renames).
std::optional<RenameStamp> held_rename_stamp(const mls::GroupMetadata& metadata);
// Sets the record's name and keeps `stamp` as the stamp of the rename that
// set it; none clears the stamp.
void hold_group_name(mls::GroupMetadata& metadata, std::string name, const std::optional<RenameStamp>& stamp);

}  // namespace velkor::group_mesh
