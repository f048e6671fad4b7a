// The order of a group's renames, which every member computes alike so that
// renames made apart end in one name whatever order they arrive in: the
// later rename time wins, then the greater renamer id, then the greater
// name, a plain total order. A rename is stamped just after the one it
// replaces when the renamer's clock is behind it, so no stamp a member
// holds can shut out a later rename; a peer's stamp more than
// kRenameStampLeadMs ahead of this device's clock (a broken or hostile
// clock heading for the top of the range) is refused, and a held one that
// far ahead counts as no stamp. The stamp of the rename that set the held
// name is kept in the group's metadata. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mls/manager/group_metadata.h"

namespace velkor::group_mesh {

// Far beyond any clock error, and near enough that every stamp believed by
// a device whose clock reads a signed 64-bit millisecond count is followed
// by another one.
inline constexpr std::uint64_t kRenameStampLeadMs = std::uint64_t{1} << 62;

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

enum class RenameVerdict : std::uint8_t {
  Apply,
  ComesBefore,  // the held name's rename comes after it
  TooFarAhead,  // stamped more than kRenameStampLeadMs ahead of this device's clock
};

// What a member holding `held_name`, set by `held` (none: unstamped), does
// with a peer's rename to `name` stamped `stamp` (none: a peer that does
// not stamp its renames, applied as it arrives).
RenameVerdict judge_rename(const std::optional<RenameStamp>& stamp, std::string_view name,
                           const std::optional<RenameStamp>& held, std::string_view held_name, std::uint64_t now_ms);

// The time for a new local rename: now, or just after the held rename when
// that one is stamped later, but not beyond kRenameStampLeadMs ahead of now
// (a clock behind the renamer's must not lose). A rename stamped so
// outranks every held name this device does not pass over.
std::uint64_t next_rename_time(const std::optional<RenameStamp>& held, std::uint64_t now_ms);

// The stamp of the rename that set the record's name; none for a name set
// otherwise (creation, a Welcome without one, a peer that does not stamp
// its renames).
std::optional<RenameStamp> held_rename_stamp(const mls::GroupMetadata& metadata);
// Sets the record's name and keeps `stamp` as the stamp of the rename that
// set it; none clears the stamp.
void hold_group_name(mls::GroupMetadata& metadata, std::string name, const std::optional<RenameStamp>& stamp);

}  // namespace velkor::group_mesh
