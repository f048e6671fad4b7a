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

}  // namespace

bool rename_outranks(const RenameStamp& stamp, std::string_view name, const RenameStamp& held,
                     std::string_view held_name) {
  return std::tie(stamp, name) > std::tie(held, held_name);
}

std::uint64_t next_rename_time(const std::optional<RenameStamp>& held, std::uint64_t now_ms) {
  if (!held || held->renamed_at_ms < now_ms) return now_ms;
  return saturating_add<std::uint64_t>(held->renamed_at_ms, 1);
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

void hold_rename_stamp(mls::GroupMetadata& metadata, const std::optional<RenameStamp>& stamp) {
  if (!stamp) {
    metadata.custom.erase(std::string(kRenamedAtKey));
    metadata.custom.erase(std::string(kRenamedByKey));
    return;
  }
  metadata.custom.insert_or_assign(std::string(kRenamedAtKey), std::to_string(stamp->renamed_at_ms));
  metadata.custom.insert_or_assign(std::string(kRenamedByKey), stamp->renamed_by);
}

}  // namespace velkor::group_mesh
