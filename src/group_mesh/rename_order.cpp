#include "group_mesh/rename_order.h"

#include <charconv>
#include <tuple>

#include "platform/base/arith.h"

namespace velkor::group_mesh {

namespace {

// Entries of the record's free-form map: older versions keep them as they
// are, and nothing else reads them.
constexpr std::string_view kRenamedAtKey = "renamed_at_ms";
constexpr std::string_view kRenamedByKey = "renamed_by";

// Whether `time` comes after `other` on the circle; of two times exactly
// half the range apart the greater number is the later, so the order of
// any two times is the same on every member.
bool later_rename_time(std::uint64_t time, std::uint64_t other) {
  constexpr std::uint64_t kHalfRange = std::uint64_t{1} << 63;
  const std::uint64_t ahead = wrapping_sub(time, other);
  return ahead != 0 && (ahead < kHalfRange || (ahead == kHalfRange && time > other));
}

}  // namespace

bool rename_outranks(const RenameStamp& stamp, std::string_view name, const RenameStamp& held,
                     std::string_view held_name) {
  if (stamp.renamed_at_ms != held.renamed_at_ms) return later_rename_time(stamp.renamed_at_ms, held.renamed_at_ms);
  return std::tie(stamp.renamed_by, name) > std::tie(held.renamed_by, held_name);
}

std::uint64_t next_rename_time(const std::optional<RenameStamp>& held, std::uint64_t now_ms) {
  if (!held || later_rename_time(now_ms, held->renamed_at_ms)) return now_ms;
  return wrapping_add<std::uint64_t>(held->renamed_at_ms, 1);
}

std::optional<RenameStamp> held_rename_stamp(const mls::GroupMetadata& metadata) {
  const auto at = metadata.custom.find(std::string(kRenamedAtKey));
  const auto by = metadata.custom.find(std::string(kRenamedByKey));
  if (at == metadata.custom.end() || by == metadata.custom.end()) return std::nullopt;
  RenameStamp stamp{.renamed_at_ms = 0, .renamed_by = by->second};
  const std::string& text = at->second;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), stamp.renamed_at_ms);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return stamp;
}

void hold_group_name(mls::GroupMetadata& metadata, std::string name, const std::optional<RenameStamp>& stamp) {
  metadata.name = std::move(name);
  if (!stamp) {
    metadata.custom.erase(std::string(kRenamedAtKey));
    metadata.custom.erase(std::string(kRenamedByKey));
    return;
  }
  metadata.custom.insert_or_assign(std::string(kRenamedAtKey), std::to_string(stamp->renamed_at_ms));
  metadata.custom.insert_or_assign(std::string(kRenamedByKey), stamp->renamed_by);
}

}  // namespace velkor::group_mesh
