// The order of a group's renames, which every member computes alike so that
// renames made apart end in one name whatever order they arrive in: the
// later rename time wins, then the greater renamer id, then the greater
// name, a plain total order. A rename is stamped just after the one it
// replaces when the renamer's clock is behind it, so no stamp a member
// holds can shut out a later rename. A stamp more than kRenameStampLeadMs
// ahead of the time its notice was sent (a broken or hostile clock heading
// for the top of the range) is refused, and a held stamp more than that
// far ahead of a new rename's counts as no stamp. Both are judged by what every
// member is handed alike, never by a member's own clock, so the same
// notice is decided the same everywhere. The stamp of the rename that set
// the held name is kept in the group's metadata. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mls/manager/group_metadata.h"

namespace velkor::group_mesh {

// Far beyond any clock error, and near enough that every stamp taken from a
// notice sent at a signed 64-bit millisecond count is followed by another
// one.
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
  TooFarAhead,  // stamped more than kRenameStampLeadMs ahead of its notice's sending
};

// What a member holding `held_name`, set by `held` (none: unstamped), does
// with a peer's rename to `name` stamped `stamp` (none: a peer that does
// not stamp its renames, applied as it arrives), carried by a notice sent
// at `sent_at_ms` (its signed time stamp).
RenameVerdict judge_rename(const std::optional<RenameStamp>& stamp, std::string_view name,
                           const std::optional<RenameStamp>& held, std::string_view held_name,
                           std::uint64_t sent_at_ms);

// The time for a new local rename: now, or just after the held rename when
// that one is stamped later, but not beyond kRenameStampLeadMs ahead of now
// (a clock behind the renamer's must not lose). A held stamp more than that
// far ahead is passed over, as every member passes it over for the rename
// stamped now (one exactly that far ahead, for the rename stamped a
// millisecond earlier); any other is outranked.
std::uint64_t next_rename_time(const std::optional<RenameStamp>& held, std::uint64_t now_ms);

// The stamp of the rename that set the record's name; none for a name set
// otherwise (creation, a Welcome without one, a peer that does not stamp
// its renames).
std::optional<RenameStamp> held_rename_stamp(const mls::GroupMetadata& metadata);
// Sets the record's name and keeps `stamp` as the stamp of the rename that
// set it; none clears the stamp.
void hold_group_name(mls::GroupMetadata& metadata, std::string name, const std::optional<RenameStamp>& stamp);

}  // namespace velkor::group_mesh
